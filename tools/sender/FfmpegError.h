#pragma once
// FFmpeg's text for one of its error codes, for the messages the sender prints.

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace quorvel {

inline std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace quorvel
