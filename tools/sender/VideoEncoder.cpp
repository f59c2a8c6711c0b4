/*
 * Wraps one libavcodec encoder, with one frame and one packet that are reused for every picture.
 * After open(), the caller paints into frame() and calls encode(), which numbers the picture,
 * notes the caller's timestamp under that number and sends it; collect() then drains the finished
 * packets and gives each its timestamp back.
 */
#include "VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "FfmpegError.h"
#include "NalUnits.h"

namespace quorvel {

std::variant<std::unique_ptr<VideoEncoder>, std::string> VideoEncoder::open(const Settings& settings) {
    const bool h264 = settings.codec == VideoCodec::h264;
    const char* name = h264 ? "libx264" : "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return std::string("Kodierer fehlt: ") + name;

    // From here on the unique_ptr owns whatever has been allocated, so each early return frees it
    // through the destructor, whose libav calls accept null pointers.
    std::unique_ptr<VideoEncoder> encoder(new VideoEncoder(settings));
    AVCodecContext* c = encoder->context_ = avcodec_alloc_context3(codec);
    if (!c) return std::string("Kein Speicher für den Kodierer");
    c->width = settings.width;
    c->height = settings.height;
    c->pix_fmt = settings.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // One tick is one frame, which is why encode() can simply count pts up by one.
    c->time_base = {1, settings.fps};
    c->framerate = {settings.fps, 1};
    // Counted in frames: 30 fps and 5 seconds give 150.
    c->gop_size = settings.fps * keyframeIntervalSeconds;
    c->max_b_frames = 0;
    // Limited range BT.709, as a screen picture is usually sent.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // Options in priv_data belong to the chosen encoder and must be set before avcodec_open2,
    // which reads them.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // A keyframe that was asked for must be one a decoder can start at.
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    if (h264) {
        if (settings.tenBit) av_opt_set(c->priv_data, "profile", "high10", 0);
    } else {
        // Without an open GOP a keyframe is an IDR picture, not a CRA one.
        av_opt_set(c->priv_data, "x265-params", "log-level=none:repeat-headers=1:open-gop=0", 0);
        if (settings.tenBit) av_opt_set(c->priv_data, "profile", "main10", 0);
    }
    // Without global headers the parameter sets travel in the stream, in
    // front of every keyframe.
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
        return std::string(name) + " lässt sich nicht öffnen: " + ffmpegError(rc);

    AVFrame* f = encoder->frame_ = av_frame_alloc();
    encoder->packet_ = av_packet_alloc();
    if (!f || !encoder->packet_) return std::string("Kein Speicher für den Kodierer");
    // av_frame_get_buffer sizes the planes from format, width and height, so these come first.
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    if (av_frame_get_buffer(f, 0) < 0) return std::string("Kein Speicher für das Bild");
    return encoder;
}

VideoEncoder::VideoEncoder(const Settings& settings) : settings_(settings) {}

VideoEncoder::~VideoEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

// Call this anew for each picture: making the frame writable can move it to another buffer, which
// leaves earlier plane pointers stale.
AVFrame& VideoEncoder::frame() {
    // The encoder may still hold the previous buffer.
    av_frame_make_writable(frame_);
    return *frame_;
}

std::vector<VideoPacket> VideoEncoder::encode(double timestamp, bool keyframe) {
    std::vector<VideoPacket> out;
    frame_->pts = nextPts_++;
    // The frame is reused, so the type is set every time; otherwise one requested keyframe would
    // make all later pictures keyframes too.
    frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Stored before sending, because collect() looks it up during this same call.
    timestamps_[frame_->pts] = timestamp;
    if (avcodec_send_frame(context_, frame_) < 0) return out;
    collect(out);
    return out;
}

void VideoEncoder::collect(std::vector<VideoPacket>& out) {
    // Ends when the encoder wants another picture, and likewise on an error.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        double timestamp = 0;
        if (auto t = timestamps_.find(packet_->pts); t != timestamps_.end()) {
            timestamp = t->second;
            // Drops older entries as well, such as those of pictures that gave no packet: with 4
            // and 5 stored, packet 5 removes both. Without B-frames packets come in pts order, so
            // no later packet needs them.
            timestamps_.erase(timestamps_.begin(), std::next(t));
        }
        VideoPacket p = NalUnits::packet({packet_->data, static_cast<std::size_t>(packet_->size)}, settings_.codec,
                                         (packet_->flags & AV_PKT_FLAG_KEY) != 0, timestamp, parameterSets_);
        out.push_back(std::move(p));
        av_packet_unref(packet_);
    }
}

}  // namespace quorvel
