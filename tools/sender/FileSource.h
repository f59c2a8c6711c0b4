#pragma once
// The pictures of a video file, decoded with FFmpeg and scaled to the
// stream's size and format; at its end the file starts again.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "FrameSource.h"

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct SwsContext;
}

namespace quorvel {

class FileSource final : public FrameSource {
public:
    // The source, or why the file cannot be played.
    static std::variant<std::unique_ptr<FileSource>, std::string> open(const std::filesystem::path& file);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool paint(AVFrame& frame, long index) override;

private:
    FileSource() = default;
    // The next decoded picture into decoded_; false at the end of the file.
    bool decodeNext();
    bool rewind();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int stream_ = -1;
    bool draining_ = false;
};

}  // namespace quorvel
