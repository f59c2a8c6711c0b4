/*
 * Opens a media file with libavformat and picks its video stream, or returns the reason as text.
 */
#include "VideoFile.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "FfmpegError.h"

namespace quorvel::VideoFile {

std::variant<Opened, std::string> open(const std::filesystem::path& file, const AVCodec** decoder) {
    AVFormatContext* format = nullptr;
    // On failure avformat_open_input frees the context itself, so there is nothing to close here;
    // every later failure has to close it.
    if (int rc = avformat_open_input(&format, file.c_str(), nullptr, nullptr); rc < 0)
        return file.string() + " lässt sich nicht öffnen: " + ffmpegError(rc);
    std::string why;
    int stream = -1;
    if (int rc = avformat_find_stream_info(format, nullptr); rc < 0) {
        why = file.string() + ": " + ffmpegError(rc);
    } else {
        // When a decoder is asked for, a video stream without one available also counts as a
        // failure.
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, decoder, 0);
        if (stream < 0 || (decoder && !*decoder)) why = file.string() + " enthält kein Video";
    }
    if (!why.empty()) {
        avformat_close_input(&format);
        return why;
    }
    return Opened{format, stream};
}

// Tries timestamp 0 first and byte 0 if that fails. This moves the demuxer; a decoder fed from it
// keeps its own state.
bool rewind(AVFormatContext* format, int stream) {
    // Raw streams (an .h264 file) know no timestamps to seek to; their start
    // is byte 0.
    return av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD) >= 0 ||
           av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

}  // namespace quorvel::VideoFile
