#pragma once
// A moving test picture: colour bars that drift sideways, a bright box that
// travels across them and a ticking bar along the bottom, so that a frozen or
// torn picture is seen at once.

#include "FrameSource.h"

namespace quorvel {

class TestPattern final : public FrameSource {
public:
    bool paint(AVFrame& frame, long index) override;
};

}  // namespace quorvel
