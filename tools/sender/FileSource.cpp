/*
 * Reads a video file packet by packet, decodes its video stream and scales each picture into the
 * frame the caller passes in. paint() pulls one picture through decodeNext(), which feeds the
 * decoder only when it has nothing ready. When no further picture comes, paint() rewinds and tries
 * once more, so the file loops. All calls share one demuxer, decoder and draining flag, so they
 * must not overlap.
 */
#include "FileSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "FfmpegError.h"
#include "VideoFile.h"

namespace quorvel {

std::variant<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::filesystem::path& file) {
    std::unique_ptr<FileSource> s(new FileSource());
    const AVCodec* codec = nullptr;
    auto opened = VideoFile::open(file, &codec);
    if (auto* why = std::get_if<std::string>(&opened)) return *why;
    // The object takes the format context before the steps that can fail, so an early return lets
    // the destructor close it.
    s->format_ = std::get<VideoFile::Opened>(opened).format;
    s->stream_ = std::get<VideoFile::Opened>(opened).stream;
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
        // Once draining, there is no packet left to feed, so a decoder asking for more means the
        // end.
        if (draining_) return false;
        // Feed the decoder the next packet of the video stream.
        for (;;) {
            rc = av_read_frame(format_, packet_);
            if (rc < 0) {
                draining_ = true;
                // A null packet starts draining: the decoder gives out the pictures it still holds
                // back for reordering, then reports EOF.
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
    if (!VideoFile::rewind(format_, stream_)) return false;
    // A drained decoder takes no packets until it is flushed.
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
    // Reuses the scaler while sizes and formats stay the same and replaces it when the file
    // changes resolution midway.
    scaler_ = sws_getCachedContext(scaler_, decoded_->width, decoded_->height,
                                   static_cast<AVPixelFormat>(decoded_->format), frame.width, frame.height,
                                   static_cast<AVPixelFormat>(frame.format), SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
    if (!scaler_) return false;
    sws_scale(scaler_, decoded_->data, decoded_->linesize, 0, decoded_->height, frame.data, frame.linesize);
    return true;
}

}  // namespace quorvel
