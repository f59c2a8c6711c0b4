#pragma once
// Real H.264 and HEVC streams for the video tests and benchmarks, encoded on
// the spot with libx264/libx265 (zero latency, no B-frames) and cut into
// packets the way the sender sends them: parameter sets apart, the access
// unit's other NAL units behind 4-byte big-endian lengths.

#include <set>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/Control.h"
#include "protocol/VideoPacket.h"

namespace quorvel::testing {

struct StreamOptions {
    VideoCodec codec = VideoCodec::h264;
    int width = 320, height = 180;
    int frames = 6;
    bool tenBit = false;
    std::set<int> keyframes = {0};  // frame indices encoded as IDR pictures
    int fps = 60;
    const char* preset = "ultrafast";  // slower presets use CABAC, 8x8 transforms, deblocking
    int chroma = 420;                  // 420, 422 or 444
};

// Timestamps are frame index / fps.
std::vector<VideoPacket> encodeStream(const StreamOptions& options);

// The packet as a video frame's payload.
Bytes payload(const VideoPacket& packet);

// The access unit with bits flipped all through its slice data (past the
// first NAL header), which the decoders refuse outright.
Bytes damaged(Bytes accessUnit);

// Quiets FFmpeg's own log (encoder banners, the decoder's complaints about
// data a test damaged on purpose).
void quietFfmpeg();

}  // namespace quorvel::testing
