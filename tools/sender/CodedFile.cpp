#include "CodedFile.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "FfmpegError.h"
#include "VideoFile.h"

namespace quorvel {

std::variant<std::unique_ptr<CodedFile>, std::string> CodedFile::open(const std::filesystem::path& file) {
    std::unique_ptr<CodedFile> f(new CodedFile());
    auto opened = VideoFile::open(file);
    if (auto* why = std::get_if<std::string>(&opened)) return *why;
    f->format_ = std::get<VideoFile::Opened>(opened).format;
    f->stream_ = std::get<VideoFile::Opened>(opened).stream;
    AVStream* stream = f->format_->streams[f->stream_];
    const AVCodecParameters* par = stream->codecpar;
    const char* filterName = nullptr;
    if (par->codec_id == AV_CODEC_ID_H264) {
        f->settings_.codec = VideoCodec::h264;
        filterName = "h264_mp4toannexb";
    } else if (par->codec_id == AV_CODEC_ID_HEVC) {
        f->settings_.codec = VideoCodec::hevc;
        filterName = "hevc_mp4toannexb";
    } else {
        return file.string() + " enthält weder H.264 noch HEVC";
    }
    f->settings_.width = par->width;
    f->settings_.height = par->height;
    const AVPixFmtDescriptor* pixels = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    f->settings_.tenBit = pixels && pixels->comp[0].depth > 8;
    const AVRational rate = av_guess_frame_rate(f->format_, stream, nullptr);
    const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30;
    f->settings_.fps = std::clamp(static_cast<int>(std::lround(fps)), 1, 240);

    // Packets of MP4 and Matroska carry lengths and keep the parameter sets
    // beside the stream; the filter gives Annex B with the sets in front of
    // keyframes, and leaves a stream that is Annex B already as it is.
    const AVBitStreamFilter* bsf = av_bsf_get_by_name(filterName);
    if (!bsf || av_bsf_alloc(bsf, &f->filter_) < 0) return std::string("Kein Filter ") + filterName;
    avcodec_parameters_copy(f->filter_->par_in, par);
    f->filter_->time_base_in = stream->time_base;
    if (int rc = av_bsf_init(f->filter_); rc < 0) return file.string() + ": " + ffmpegError(rc);
    f->packet_ = av_packet_alloc();
    if (!f->packet_) return std::string("Kein Speicher für die Datei");
    // The file's own sets, for a first keyframe that repeats none.
    const AVCodecParameters* out = f->filter_->par_out;
    if (out->extradata_size > 0) {
        VideoPacket sets;
        sets.codec = f->settings_.codec;
        NalUnits::cut({out->extradata, static_cast<std::size_t>(out->extradata_size)}, sets);
        f->latest_ = std::move(sets.parameterSets);
    }
    return f;
}

CodedFile::~CodedFile() {
    av_packet_free(&packet_);
    av_bsf_free(&filter_);
    avformat_close_input(&format_);
}

bool CodedFile::rewind() {
    if (!VideoFile::rewind(format_, stream_)) return false;
    av_bsf_flush(filter_);
    // The next round follows one frame interval after this one's last picture.
    roundStart_ = last_ + 1.0 / settings_.fps;
    first_.reset();
    position_ = 0;
    readInRound_ = false;
    return true;
}

bool CodedFile::read() {
    for (;;) {
        const int rc = av_bsf_receive_packet(filter_, packet_);
        if (rc == 0) return true;
        if (rc != AVERROR(EAGAIN)) return false;
        for (;;) {
            if (av_read_frame(format_, packet_) < 0) {
                // A round without a single picture would go round for ever.
                if (!readInRound_ || !rewind()) return false;
                continue;
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_);
                continue;
            }
            readInRound_ = true;
            if (av_bsf_send_packet(filter_, packet_) < 0) {
                av_packet_unref(packet_);
                return false;
            }
            break;
        }
    }
}

std::optional<CodedFile::Frame> CodedFile::next() {
    if (!read()) return std::nullopt;
    Frame frame;
    frame.position = position_++;
    // Decoding order is sending order: the decoding time first.
    const std::int64_t stamp = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    if (stamp != AV_NOPTS_VALUE) {
        const Seconds t = static_cast<double>(stamp) * av_q2d(format_->streams[stream_]->time_base);
        if (!first_) first_ = t;
        frame.at = roundStart_ + std::max(0.0, t - *first_);
    } else {
        frame.at = roundStart_ + static_cast<double>(frame.position) / settings_.fps;
    }
    last_ = frame.at;
    frame.packet = NalUnits::packet({packet_->data, static_cast<std::size_t>(packet_->size)}, settings_.codec,
                                    (packet_->flags & AV_PKT_FLAG_KEY) != 0, 0, latest_);
    av_packet_unref(packet_);
    return frame;
}

std::optional<CodedFile::Frame> CodedFile::nextKeyframe() {
    // Bounded, so that a file without any keyframe ends instead of spinning.
    for (long passed = 0; passed < 100'000; ++passed) {
        auto frame = next();
        if (!frame || frame->packet.keyframe) return frame;
    }
    return std::nullopt;
}

}  // namespace quorvel
