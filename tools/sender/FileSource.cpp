#include "FileSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "FfmpegError.h"

namespace quorvel {

std::variant<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::filesystem::path& file) {
    std::unique_ptr<FileSource> s(new FileSource());
    if (int rc = avformat_open_input(&s->format_, file.c_str(), nullptr, nullptr); rc < 0)
        return file.string() + " lässt sich nicht öffnen: " + ffmpegError(rc);
    if (int rc = avformat_find_stream_info(s->format_, nullptr); rc < 0)
        return file.string() + ": " + ffmpegError(rc);
    const AVCodec* codec = nullptr;
    s->stream_ = av_find_best_stream(s->format_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (s->stream_ < 0 || !codec) return file.string() + " enthält kein Video";
    s->decoder_ = avcodec_alloc_context3(codec);
    s->packet_ = av_packet_alloc();
    s->decoded_ = av_frame_alloc();
    if (!s->decoder_ || !s->packet_ || !s->decoded_) return std::string("Kein Speicher für den Dekoder");
    avcodec_parameters_to_context(s->decoder_, s->format_->streams[s->stream_]->codecpar);
    if (int rc = avcodec_open2(s->decoder_, codec, nullptr); rc < 0)
        return file.string() + ": Dekoder lässt sich nicht öffnen: " + ffmpegError(rc);
    return s;
}

FileSource::~FileSource() {
    sws_freeContext(scaler_);
    av_frame_free(&decoded_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
}

bool FileSource::decodeNext() {
    for (;;) {
        int rc = avcodec_receive_frame(decoder_, decoded_);
        if (rc == 0) return true;
        if (rc == AVERROR_EOF) return false;
        if (rc != AVERROR(EAGAIN)) return false;
        if (draining_) return false;
        // Feed the decoder the next packet of the video stream.
        for (;;) {
            rc = av_read_frame(format_, packet_);
            if (rc < 0) {
                draining_ = true;
                avcodec_send_packet(decoder_, nullptr);
                break;
            }
            const bool ours = packet_->stream_index == stream_;
            if (ours) avcodec_send_packet(decoder_, packet_);
            av_packet_unref(packet_);
            if (ours) break;
        }
    }
}

bool FileSource::rewind() {
    // Raw streams (an .h264 file) know no timestamps to seek to; their start
    // is byte 0.
    if (av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE) < 0)
        return false;
    avcodec_flush_buffers(decoder_);
    draining_ = false;
    return true;
}

bool FileSource::paint(AVFrame& frame, long) {
    if (!decodeNext()) {
        // At the end: from the start again. A file with no picture at all
        // ends the stream.
        if (!rewind() || !decodeNext()) return false;
    }
    scaler_ = sws_getCachedContext(scaler_, decoded_->width, decoded_->height,
                                   static_cast<AVPixelFormat>(decoded_->format), frame.width, frame.height,
                                   static_cast<AVPixelFormat>(frame.format), SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
    if (!scaler_) return false;
    sws_scale(scaler_, decoded_->data, decoded_->linesize, 0, decoded_->height, frame.data, frame.linesize);
    return true;
}

}  // namespace quorvel
