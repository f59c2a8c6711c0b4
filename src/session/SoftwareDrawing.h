#pragma once
// The video view's drawing without 3D: libswscale converts the newest
// picture from YUV and scales it in one step, on several cores, into a kept
// picture of the window's size (letterboxed on black); the main thread
// copies that into the window's backing store (a shared-memory image on
// X11), blends in the cursor and the status text with a painter, and puts
// the image on the screen. For machines whose OpenGL is itself software
// (llvmpipe, softpipe) or missing: there a GL drawing costs several
// full-screen passes on the processor, this one conversion pass.
//
// The kept picture is what makes a cursor move cheap: without a new
// picture only the places the cursor or the status text leave and take are
// copied again and put on the screen.
//
// take and prepare may run on another thread than draw, never at the same
// time (see DrawingLoop); draw runs on the window's thread.

#include <QBackingStore>
#include <QImage>
#include <QRegion>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session/PictureDrawing.h"

class QWindow;
struct SwsContext;

namespace quorvel {

class SoftwareDrawing final : public PictureDrawing {
public:
    // `window` must be a raster surface. The conversion runs on `threads`
    // threads, the calling one among them.
    explicit SoftwareDrawing(QWindow* window, int threads = defaultThreads());
    ~SoftwareDrawing() override;

    bool take(const VideoFrame& frame) override;
    // Converts a new picture, or the picture for a new window size.
    void prepare(const Overlay& overlay) override;
    std::optional<std::string> draw(const Overlay& overlay) override;

    // Pictures converted so far; safe from any thread.
    std::uint64_t conversions() const { return conversions_; }
    // What the last drawing put on the screen, in window coordinates.
    QRegion lastDrawn() const { return lastDrawn_; }

    // Conversion threads for this machine: one a core, at most four (more
    // gain little on a 1080p window and take cores from the decoder).
    static int defaultThreads();

private:
    struct ScalerFree {
        void operator()(SwsContext* s) const;
    };

    // Converts the picture into `rect` of `image`; false when libswscale refuses it.
    bool convertInto(QImage& image, const QRect& rect);
    // Makes the kept picture anew at `size` device pixels.
    void paintKept(QSize size);
    // The window's places whose drawing differs from the last one's, when
    // only the overlay changed.
    QRegion changedSince(const Overlay& overlay) const;

    QWindow* const window_;
    const int threads_;
    QBackingStore store_;
    std::optional<VideoFrame> picture_;
    bool pictureNew_ = false;  // taken since the kept picture was made
    // The converted picture letterboxed on black, without the overlay.
    QImage kept_;
    bool keptNew_ = false;  // made since the last drawing
    std::atomic<std::uint64_t> conversions_ = 0;

    // What the last drawing put above the picture, to draw only what changes.
    struct Drawn {
        QSize size;
        double pixelRatio = 1;
        std::uint64_t exposure = 0;
        std::optional<QRectF> cursor, status;
        qint64 cursorKey = 0, statusKey = 0;
    };
    std::optional<Drawn> drawn_;
    QRegion lastDrawn_;

    std::unique_ptr<SwsContext, ScalerFree> scaler_;
    // What the scaler was set up for: a new one (which may well reuse the
    // old one's address) starts with the default colour tables.
    struct Setup {
        int width = 0, height = 0, targetWidth = 0, targetHeight = 0;
        VideoFrame::PixelFormat format = VideoFrame::PixelFormat::yuv420p;
        VideoFrame::Matrix matrix = VideoFrame::Matrix::bt709;
        bool fullRange = false;
        bool operator==(const Setup&) const = default;
    };
    std::optional<Setup> setup_;
};

}  // namespace quorvel
