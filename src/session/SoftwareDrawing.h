#pragma once
// The video view's drawing without 3D: libswscale converts the newest
// picture from YUV and scales it in one step, on several cores, straight
// into the window's backing store (a shared-memory image on X11), the
// cursor and the status text are blended in with a painter, and the image
// goes to the screen. For machines whose OpenGL is itself software
// (llvmpipe, softpipe) or missing: there a GL drawing costs several
// full-screen passes on the processor, this one conversion pass.
//
// The backing store keeps its pixels from one drawing to the next, and the
// drawing keeps the picture's own pixels under the cursor and the status
// text: a drawing without a new picture converts nothing and puts only the
// places they leave and take on the screen again.
//
// begin and draw run on the window's thread; take and prepare may run on
// another, never at the same time (see DrawingLoop): prepare converts into
// the image that begin opened.

#include <QBackingStore>
#include <QImage>
#include <QRegion>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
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
    // Opens the window's image for a new picture, or for the picture at a
    // new window size; prepare then converts into it.
    void begin(const Overlay& overlay) override;
    void prepare(const Overlay& overlay) override;
    std::optional<std::string> draw(const Overlay& overlay) override;

    // Pictures converted so far; safe from any thread.
    std::uint64_t conversions() const { return conversions_; }
    // What the last drawing put on the screen, in window coordinates.
    QRegion lastDrawn() const { return lastDrawn_; }

    // Conversion threads for this process: one an allowed core, at most four (more
    // gain little on a 1080p window and take cores from the decoder).
    static int defaultThreads();

private:
    struct ScalerFree {
        void operator()(SwsContext* s) const;
    };

    // Converts the picture into `rect` of `image`; false when libswscale refuses it.
    bool convertInto(QImage& image, const QRect& rect);
    // The picture letterboxed on black into all of `image`.
    void paintPicture(QImage& image);
    void openImage(const QRegion& region);
    // Copies the logical `region`'s pixels of the open image's size.
    void copyPixels(const QRegion& region, const QImage& from, QImage& to);
    // The window's places whose drawing differs from the last one's, when
    // only the overlay changed.
    QRegion changedSince(const Overlay& overlay) const;
    static std::vector<std::pair<QRectF, qint64>> placesOf(const Overlay& overlay);

    QWindow* const window_;
    const int threads_;
    QBackingStore store_;
    std::optional<VideoFrame> picture_;
    bool pictureNew_ = false;  // not in the window's image yet
    // The backing store's image between begin (or draw) and the end of
    // draw; none otherwise.
    QImage* open_ = nullptr;
    bool painted_ = false;  // the picture went into the open image
    std::optional<std::string> failure_;
    std::atomic<std::uint64_t> conversions_ = 0;

    // The picture's own pixels where the overlay was last drawn
    // (`overlaid_`, in window coordinates), in the image's pixels.
    QImage under_;
    QRegion overlaid_;
    // What the last drawing put above the picture, to draw only what changes.
    struct Drawn {
        std::uint64_t exposure = 0;
        std::vector<std::pair<QRectF, qint64>> layers;  // where each went, and its image's key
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
