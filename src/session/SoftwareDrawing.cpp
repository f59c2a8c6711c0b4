#include "session/SoftwareDrawing.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cmath>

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

}  // namespace

void SoftwareDrawing::ScalerFree::operator()(SwsContext* s) const { sws_freeContext(s); }

SoftwareDrawing::SoftwareDrawing(QWindow* window) : window_(window), store_(window) {}

SoftwareDrawing::~SoftwareDrawing() = default;

bool SoftwareDrawing::take(const VideoFrame& frame) {
    if (frame.blank()) {
        picture_.reset();
        return true;
    }
    if (frame.width <= 0 || frame.height <= 0) return false;
    for (int i = 0; i < planesOf(frame.format); ++i)
        if (!frame.planes[std::size_t(i)].data || frame.planes[std::size_t(i)].stride <= 0) return false;
    picture_ = frame;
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
    const std::uint8_t* source[4] = {};
    int sourceStride[4] = {};
    for (int i = 0; i < planesOf(f.format); ++i) {
        source[i] = f.planes[std::size_t(i)].data;
        sourceStride[i] = f.planes[std::size_t(i)].stride;
    }
    std::uint8_t* target[4] = {image.scanLine(rect.top()) + std::ptrdiff_t(rect.left()) * 4};
    const int targetStride[4] = {int(image.bytesPerLine())};
    return sws_scale(scaler_.get(), source, sourceStride, 0, f.height, target, targetStride) == rect.height();
}

std::optional<std::string> SoftwareDrawing::draw(const Overlay& overlay) {
    const QSize size = window_->size();
    if (size.isEmpty()) return std::nullopt;
    if (store_.size() != size) store_.resize(size);
    const QRegion whole(QRect(QPoint(0, 0), size));
    store_.beginPaint(whole);
    auto* image = dynamic_cast<QImage*>(store_.paintDevice());
    if (!image || !thirtyTwoBit(image->format())) {
        store_.endPaint();
        return std::string("die Zeichenfläche hat kein 32-Bit-Format");
    }

    // The picture keeps its own proportions, as decoded; the rest is black.
    const int w = image->width(), h = image->height();
    QRect rect;
    if (picture_) {
        const Rect r = aspectFit({double(picture_->width), double(picture_->height)}, {0, 0, double(w), double(h)});
        const PixelEdges e = pixelEdges(r, 1);
        rect = QRect(e.left, h - e.top, e.width(), e.height()) & image->rect();
    }
    if (!rect.isEmpty() && !convertInto(*image, rect)) rect = QRect();
    if (rect.isEmpty()) {
        fillRows(*image, 0, h, 0, w);
    } else {
        fillRows(*image, 0, rect.top(), 0, w);
        fillRows(*image, rect.bottom() + 1, h, 0, w);
        fillRows(*image, rect.top(), rect.bottom() + 1, 0, rect.left());
        fillRows(*image, rect.top(), rect.bottom() + 1, rect.right() + 1, w);
    }

    if (overlay.cursor || overlay.status) {
        QPainter painter(image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (overlay.cursor && !overlay.cursorImage.isNull()) painter.drawImage(*overlay.cursor, overlay.cursorImage);
        if (overlay.status && !overlay.statusImage.isNull()) painter.drawImage(*overlay.status, overlay.statusImage);
    }
    store_.endPaint();
    store_.flush(whole);
    return std::nullopt;
}

}  // namespace quorvel
