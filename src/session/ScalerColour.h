#pragma once
// The colour tables libswscale uses for a picture's matrix: the decoder's
// conversion to 4:2:0 and the software drawing both convert with them.

extern "C" {
#include <libswscale/swscale.h>
}

#include "session/VideoFrame.h"

namespace quorvel {

inline const int* scalerCoefficients(VideoFrame::Matrix m) {
    switch (m) {
        case VideoFrame::Matrix::bt601: return sws_getCoefficients(SWS_CS_ITU601);
        case VideoFrame::Matrix::bt2020: return sws_getCoefficients(SWS_CS_BT2020);
        case VideoFrame::Matrix::bt709: break;
    }
    return sws_getCoefficients(SWS_CS_ITU709);
}

}  // namespace quorvel
