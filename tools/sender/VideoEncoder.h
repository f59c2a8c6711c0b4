#pragma once
// Encodes pictures with libx264 or libx265 for a receiver that shows each one
// as soon as it arrives: zero-latency tuning (no lookahead, no frame threads),
// no B-frames, and the parameter sets in front of every keyframe, so that a
// receiver can start at any keyframe. A keyframe asked for is an IDR picture.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "NalUnits.h"
#include "protocol/VideoPacket.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace quorvel {

// The shape of an encoded stream.
struct VideoSettings {
    VideoCodec codec = VideoCodec::h264;
    int width = 1280;
    int height = 720;
    int fps = 30;
    bool tenBit = false;
};

class VideoEncoder {
public:
    using Settings = VideoSettings;
    // Without a request, a keyframe comes this often anyway.
    static constexpr int keyframeIntervalSeconds = 5;

    // The encoder, or why it could not be opened.
    static std::variant<std::unique_ptr<VideoEncoder>, std::string> open(const Settings& settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const Settings& settings() const { return settings_; }
    // The picture to paint the next frame into: the stream's size, 8-bit or
    // 10-bit 4:2:0 planes, writable.
    AVFrame& frame();

    // Encodes the picture in frame(); `keyframe` makes it an IDR picture.
    // With zero latency the packet of this very picture comes out at once.
    // Empty when the encoder failed.
    std::vector<VideoPacket> encode(double timestamp, bool keyframe);

private:
    explicit VideoEncoder(const Settings& settings);
    void collect(std::vector<VideoPacket>& out);

    Settings settings_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::int64_t nextPts_ = 0;
    std::map<std::int64_t, double> timestamps_;  // pts → the caller's timestamp
    NalUnits::ParameterSets parameterSets_;      // the latest seen
};

}  // namespace quorvel
