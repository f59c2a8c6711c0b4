#pragma once
// The coded pictures of an H.264 or HEVC video file, sent as they are: no
// decoding and no encoding, so that a receiver gets exactly the bitstream a
// player of the same file reads. Each packet the file holds becomes one
// access unit of the wire (4-byte lengths, parameter sets on keyframes, as
// the encoder's pictures are), with its time in the file for pacing; at
// its end the file starts again.
//
// The receiver shows pictures in the order they arrive, so the file should
// be coded as a sender codes its screen: no B-frames, and keyframes a
// decoder can start at (IDR, or closed GOPs in HEVC).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "NalUnits.h"
#include "VideoEncoder.h"
#include "platform/dispatch/Time.h"

extern "C" {
struct AVBSFContext;
struct AVFormatContext;
struct AVPacket;
}

namespace quorvel {

class CodedFile {
public:
    struct Frame {
        VideoPacket packet;  // its timestamp is 0: the sender sets it when it sends
        Seconds at = 0;      // from the file's first picture, growing on over every round
        long position = 0;   // the picture's number in the file, from 0
    };

    // The file, or why it cannot be sent as it is.
    static std::variant<std::unique_ptr<CodedFile>, std::string> open(const std::filesystem::path& file);
    ~CodedFile();
    CodedFile(const CodedFile&) = delete;
    CodedFile& operator=(const CodedFile&) = delete;

    // The stream's shape as the file has it.
    const VideoSettings& settings() const { return settings_; }

    // The next picture; none when the file holds no picture (any more).
    std::optional<Frame> next();
    // The next keyframe, passing over the pictures before it.
    std::optional<Frame> nextKeyframe();

private:
    CodedFile() = default;
    // The next packet of the video stream out of the filter into packet_,
    // starting the file again at its end; false when there is none.
    bool read();
    bool rewind();

    VideoSettings settings_;
    AVFormatContext* format_ = nullptr;
    AVBSFContext* filter_ = nullptr;  // the file's packets to Annex B, with parameter sets on keyframes
    AVPacket* packet_ = nullptr;
    int stream_ = -1;
    NalUnits::ParameterSets latest_;
    long position_ = 0;
    Seconds roundStart_ = 0;       // `at` of this round's first picture
    std::optional<Seconds> first_;  // this round's first packet time, in the file's clock
    Seconds last_ = 0;              // `at` of the latest picture
    bool readInRound_ = false;      // a picture came in this round
};

}  // namespace quorvel
