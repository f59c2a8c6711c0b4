#pragma once
// A video file opened with libavformat, for the sources that read one: its
// streams looked at, its video stream found, and the way back to its start.

#include <filesystem>
#include <string>
#include <variant>

extern "C" {
struct AVCodec;
struct AVFormatContext;
}

namespace quorvel::VideoFile {

struct Opened {
    AVFormatContext* format = nullptr;  // the caller's to close
    int stream = -1;                    // the video stream
};

// The file and its video stream, or why there is none; `decoder` gets the
// stream's decoder when asked for.
std::variant<Opened, std::string> open(const std::filesystem::path& file, const AVCodec** decoder = nullptr);

// Back to the first packet; false when the file cannot go back.
bool rewind(AVFormatContext* format, int stream);

}  // namespace quorvel::VideoFile
