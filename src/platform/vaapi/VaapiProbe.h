#pragma once
// Asks the VAAPI driver, through FFmpeg's hardware device layer, which codecs
// it decodes and up to which picture size. No GPU or no driver simply
// answers that nothing is decoded.

#include <string>

namespace quorvel::VaapiProbe {

// What the driver says about decoding one codec.
struct Support {
    bool decodes = false;
    // The largest picture it decodes; 0 where the driver does not say.
    int maxWidth = 0, maxHeight = 0;

    bool fits(int width, int height) const {
        return decodes && (maxWidth <= 0 || width <= maxWidth) && (maxHeight <= 0 || height <= maxHeight);
    }
};

Support hevc();
Support h264();
bool decodesHevc();
bool decodesH264();

}  // namespace quorvel::VaapiProbe
