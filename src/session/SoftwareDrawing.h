#pragma once
// The video view's drawing without 3D: libswscale converts the newest
// picture from YUV and scales it in one step straight into the window's
// backing store (a shared-memory image on X11), the cursor and the status
// text are blended in with a painter, and the image goes to the screen. For
// machines whose OpenGL is itself software (llvmpipe, softpipe) or missing:
// there a GL drawing costs several full-screen passes on the processor, this
// one conversion pass.

#include <QBackingStore>

#include <memory>
#include <optional>
#include <string>

#include "session/PictureDrawing.h"

class QWindow;
struct SwsContext;

namespace quorvel {

class SoftwareDrawing final : public PictureDrawing {
public:
    // `window` must be a raster surface.
    explicit SoftwareDrawing(QWindow* window);
    ~SoftwareDrawing() override;

    bool take(const VideoFrame& frame) override;
    std::optional<std::string> draw(const Overlay& overlay) override;

private:
    struct ScalerFree {
        void operator()(SwsContext* s) const;
    };

    // Converts the picture into `rect` of `image`; false when libswscale refuses it.
    bool convertInto(QImage& image, const QRect& rect);

    QWindow* const window_;
    QBackingStore store_;
    std::optional<VideoFrame> picture_;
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
