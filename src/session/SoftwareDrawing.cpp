#include "session/SoftwareDrawing.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include <sched.h>

#include "session/ScalerColour.h"

namespace quorvel {

namespace {

constexpr QRgb black = 0xff000000;

AVPixelFormat avFormat(VideoFrame::PixelFormat format) {
    switch (format) {
        case VideoFrame::PixelFormat::yuv420p: return AV_PIX_FMT_YUV420P;
        case VideoFrame::PixelFormat::yuv420p10: return AV_PIX_FMT_YUV420P10LE;
        case VideoFrame::PixelFormat::nv12: return AV_PIX_FMT_NV12;
        case VideoFrame::PixelFormat::p010: return AV_PIX_FMT_P010LE;
    }
    return AV_PIX_FMT_YUV420P;
}

int planesOf(VideoFrame::PixelFormat format) {
    return format == VideoFrame::PixelFormat::nv12 || format == VideoFrame::PixelFormat::p010 ? 2 : 3;
}

// The 32-bit pixels the backing store hands out on X11 and Wayland; their
// bytes lie in memory as B, G, R, A on this little-endian machine.
bool thirtyTwoBit(QImage::Format f) {
    return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 || f == QImage::Format_ARGB32_Premultiplied;
}

void fillRows(QImage& image, int from, int to, int left, int right) {
    for (int y = from; y < to; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(row + left, row + right, black);
    }
}

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

void keepMemory(void*, std::uint8_t*) {}

// A frame over memory that stays ours, for the span of one conversion:
// libswscale takes references to the frames it is given and would copy a
// source (or allocate a target) that no buffer holds.
Frame borrowedFrame(int width, int height, AVPixelFormat format, std::uint8_t* const data[4], const int stride[4]) {
    Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = data[i];
        frame->linesize[i] = stride[i];
    }
    frame->buf[0] = av_buffer_create(data[0], std::size_t(stride[0]) * std::size_t(height), keepMemory, nullptr, 0);
    if (!frame->buf[0]) return nullptr;
    return frame;
}

// A logical rectangle of the window in the device pixels of `image`.
QRect inPixels(const QRect& r, double ratio, const QImage& image) {
    return QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio).toAlignedRect() & image.rect();
}

// Where an overlay image lands, a pixel wider on each side: a scaled,
// filtered image may reach into the pixels its rectangle only touches.
QRect touched(const QRectF& r) { return r.toAlignedRect().adjusted(-1, -1, 1, 1); }

}  // namespace

int SoftwareDrawing::defaultThreads() {
    // The cores this process may run on: a receiver pinned to two would
    // otherwise wake four threads for every picture on them.
    cpu_set_t allowed;
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : int(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 4);
}

void SoftwareDrawing::ScalerFree::operator()(SwsContext* s) const { sws_freeContext(s); }

SoftwareDrawing::SoftwareDrawing(QWindow* window, int threads)
    : window_(window), threads_(std::max(threads, 1)), store_(window) {}

SoftwareDrawing::~SoftwareDrawing() {
    if (open_) store_.endPaint();
}

bool SoftwareDrawing::take(const VideoFrame& frame) {
    if (frame.blank()) {
        picture_.reset();
        pictureNew_ = true;
        return true;
    }
    if (frame.width <= 0 || frame.height <= 0) return false;
    for (int i = 0; i < planesOf(frame.format); ++i)
        if (!frame.planes[std::size_t(i)].data || frame.planes[std::size_t(i)].stride <= 0) return false;
    picture_ = frame;
    pictureNew_ = true;
    return true;
}

bool SoftwareDrawing::convertInto(QImage& image, const QRect& rect) {
    const VideoFrame& f = *picture_;
    const Setup wanted{f.width, f.height, rect.width(), rect.height(), f.format, f.matrix, f.fullRange};
    if (!scaler_ || setup_ != wanted) {
        setup_.reset();
        scaler_.reset(sws_alloc_context());
        if (!scaler_) return false;
        SwsContext* s = scaler_.get();
        // Slices of the target on several cores (sws_scale_frame only).
        av_opt_set_int(s, "threads", threads_, 0);
        av_opt_set_int(s, "srcw", f.width, 0);
        av_opt_set_int(s, "srch", f.height, 0);
        av_opt_set_int(s, "src_format", avFormat(f.format), 0);
        av_opt_set_int(s, "dstw", rect.width(), 0);
        av_opt_set_int(s, "dsth", rect.height(), 0);
        av_opt_set_int(s, "dst_format", AV_PIX_FMT_BGRA, 0);
        // Bilinear, as the graphics card samples; the more exact modes
        // cost about fifteen times the time (11 ms for a 1080p picture).
        av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0);
        // Chroma samples sit level with every other luma column's left
        // edge (the H.264 and HEVC default) and midway between rows. Scaled
        // pictures are placed so. A picture shown pixel for pixel is only
        // converted, and there libswscale does not honour it: 8-bit planar
        // 4:2:0 takes its unscaled converter, which repeats each chroma
        // sample over two columns and two rows (half a pixel right of where
        // it belongs), the other formats its general path, which puts
        // chroma rows on whole luma rows (half a pixel low). The set-ups
        // that place the columns rightly leave the unscaled converter and
        // cost the whole receiver 1.7 to 3.5 times its CPU per picture
        // (pictureconversion_bench measures the conversion alone).
        av_opt_set_int(s, "src_h_chr_pos", 0, 0);
        av_opt_set_int(s, "src_v_chr_pos", 128, 0);
        if (sws_init_context(s, nullptr, nullptr) < 0) {
            scaler_.reset();
            return false;
        }
        const int* coefficients = scalerCoefficients(f.matrix);
        sws_setColorspaceDetails(scaler_.get(), coefficients, f.fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16,
                                 1 << 16);
        setup_ = wanted;
    }
    std::uint8_t* source[4] = {};
    int sourceStride[4] = {};
    for (int i = 0; i < planesOf(f.format); ++i) {
        source[i] = const_cast<std::uint8_t*>(f.planes[std::size_t(i)].data);
        sourceStride[i] = f.planes[std::size_t(i)].stride;
    }
    std::uint8_t* target[4] = {image.scanLine(rect.top()) + std::ptrdiff_t(rect.left()) * 4};
    const int targetStride[4] = {int(image.bytesPerLine())};
    // libswscale only reads the source.
    Frame from = borrowedFrame(f.width, f.height, avFormat(f.format), source, sourceStride);
    Frame to = borrowedFrame(rect.width(), rect.height(), AV_PIX_FMT_BGRA, target, targetStride);
    return from && to && sws_scale_frame(scaler_.get(), to.get(), from.get()) >= 0;
}

void SoftwareDrawing::paintPicture(QImage& image) {
    // The picture keeps its own proportions, as decoded; the rest is black.
    const int w = image.width(), h = image.height();
    QRect rect;
    if (picture_) {
        const Rect r = aspectFit({double(picture_->width), double(picture_->height)}, {0, 0, double(w), double(h)});
        const PixelEdges e = pixelEdges(r, 1);
        rect = QRect(e.left, h - e.top, e.width(), e.height()) & image.rect();
    }
    if (!rect.isEmpty() && !convertInto(image, rect)) rect = QRect();
    if (rect.isEmpty()) {
        fillRows(image, 0, h, 0, w);
    } else {
        ++conversions_;
        fillRows(image, 0, rect.top(), 0, w);
        fillRows(image, rect.bottom() + 1, h, 0, w);
        fillRows(image, rect.top(), rect.bottom() + 1, 0, rect.left());
        fillRows(image, rect.top(), rect.bottom() + 1, rect.right() + 1, w);
    }
    pictureNew_ = false;
    painted_ = true;
}

void SoftwareDrawing::openImage(const QRegion& region) {
    store_.beginPaint(region);
    open_ = dynamic_cast<QImage*>(store_.paintDevice());
    if (open_ && thirtyTwoBit(open_->format())) return;
    store_.endPaint();
    open_ = nullptr;
    failure_ = "die Zeichenfläche hat kein 32-Bit-Format";
}

void SoftwareDrawing::begin(const Overlay&) {
    const QSize size = window_->size();
    if (size.isEmpty()) return;
    if (open_ && store_.size() != size) {
        open_ = nullptr;
        store_.endPaint();
    }
    if (open_) return;
    if (store_.size() != size) {
        // The new image's pixels are undefined: the picture goes in again.
        store_.resize(size);
        pictureNew_ = true;
        overlaid_ = QRegion();
    }
    if (pictureNew_) openImage(QRegion(QRect(QPoint(0, 0), size)));
}

void SoftwareDrawing::prepare(const Overlay&) {
    if (open_ && pictureNew_) paintPicture(*open_);
}

std::vector<std::pair<QRectF, qint64>> SoftwareDrawing::placesOf(const Overlay& overlay) {
    std::vector<std::pair<QRectF, qint64>> places;
    for (const OverlayLayer& layer : overlay.layers) places.emplace_back(layer.rect, layer.image.cacheKey());
    return places;
}

QRegion SoftwareDrawing::changedSince(const Overlay& overlay) const {
    // A layer that stayed as it was costs nothing; one that moved, changed,
    // came or went redraws its old and its new place.
    QRegion changed;
    const auto now = placesOf(overlay);
    for (const auto& before : drawn_->layers)
        if (std::find(now.begin(), now.end(), before) == now.end()) changed += touched(before.first);
    for (const auto& place : now)
        if (std::find(drawn_->layers.begin(), drawn_->layers.end(), place) == drawn_->layers.end())
            changed += touched(place.first);
    return changed;
}

void SoftwareDrawing::copyPixels(const QRegion& region, const QImage& from, QImage& to) {
    const double ratio = open_->devicePixelRatio();
    for (const QRect& logical : region) {
        const QRect r = inPixels(logical, ratio, *open_);
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::memcpy(to.scanLine(y) + std::ptrdiff_t(r.left()) * 4,
                        from.constScanLine(y) + std::ptrdiff_t(r.left()) * 4, std::size_t(r.width()) * 4);
    }
}

std::optional<std::string> SoftwareDrawing::draw(const Overlay& overlay) {
    if (failure_) {
        drawn_.reset();
        return std::exchange(failure_, std::nullopt);
    }
    const QSize size = window_->size();
    if (size.isEmpty()) return std::nullopt;
    const QRect window(QPoint(0, 0), size);
    // Called without a begin (or the window changed since): all of it here.
    if (!open_ && (store_.size() != size || pictureNew_)) begin(overlay);
    if (!open_ && pictureNew_) {
        if (failure_) return std::exchange(failure_, std::nullopt);
        return std::nullopt;
    }
    prepare(overlay);

    // A new picture fills the whole image; otherwise only what changed
    // above it is drawn again, from the image the last drawing left.
    const bool whole = painted_ || !drawn_ || drawn_->exposure != overlay.exposure;
    const QRegion region = whole ? QRegion(window) : changedSince(overlay) & window;
    if (!open_ && !region.isEmpty()) openImage(region);
    if (failure_) {
        drawn_.reset();
        return std::exchange(failure_, std::nullopt);
    }
    drawn_ = Drawn{overlay.exposure, placesOf(overlay)};
    lastDrawn_ = region;
    if (!open_) return std::nullopt;

    // The overlay's places keep the picture's own pixels in `under_`, so
    // that a later drawing can take the overlay away again.
    if (under_.size() != open_->size()) {
        under_ = QImage(open_->size(), QImage::Format_RGB32);
        // Only a new picture puts the image right again.
        if (!painted_) overlaid_ = QRegion();
    }
    if (!painted_) copyPixels(overlaid_ & region, under_, *open_);
    QRegion overlaid;
    for (const OverlayLayer& layer : overlay.layers) overlaid += touched(layer.rect);
    overlaid &= window;
    copyPixels(overlaid & region, *open_, under_);
    overlaid_ = overlaid;
    painted_ = false;

    if (!overlay.layers.empty()) {
        QPainter painter(open_);
        painter.setClipRegion(region);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (const OverlayLayer& layer : overlay.layers)
            if (!layer.image.isNull()) painter.drawImage(layer.rect, layer.image);
    }
    open_ = nullptr;
    store_.endPaint();
    store_.flush(region);
    return std::nullopt;
}

}  // namespace quorvel
