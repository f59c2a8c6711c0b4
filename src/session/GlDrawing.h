#pragma once
// The video view's drawing on the graphics card, in one pass straight into
// the window's back buffer: the picture's planes uploaded from the
// decoder's buffers as textures, one draw of the letterboxed picture with
// the colour conversion in the shader, the borders cleared with a scissor,
// the cursor and the status text as blended quads above it, and the swap.

#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/ColorConversion.h"
#include "session/PictureDrawing.h"

class QOpenGLBuffer;
class QOpenGLContext;
class QOpenGLShaderProgram;
class QOpenGLVertexArrayObject;
class QWindow;

namespace quorvel {

class GlDrawing final : public PictureDrawing, protected QOpenGLExtraFunctions {
public:
    // `window` must be an OpenGL surface. The context is made at the first
    // drawing, on the thread that draws from then on; a window whose context
    // cannot be made or used draws nothing and says why.
    explicit GlDrawing(QWindow* window);
    ~GlDrawing() override;

    bool take(const VideoFrame& frame) override;
    std::optional<std::string> draw(const Overlay& overlay) override;

    // Tests: every drawing from now on fails with `why` (none: works again),
    // as on a driver that breaks while the program runs.
    static void failForTesting(std::optional<std::string> why);

private:
    struct PictureState {
        VideoFrame::PixelFormat format = VideoFrame::PixelFormat::yuv420p;
        int width = 0, height = 0;
        ColorConversion colour;
    };
    // A texture with the image it was last given.
    struct ImageTexture {
        unsigned id = 0;
        qint64 key = 0;
        QSize size;
    };

    std::optional<std::string> makeCurrent();
    std::optional<std::string> setUp();
    void tearDown();
    bool upload(const VideoFrame& frame);
    template <class Sample>
    void interleave(const VideoFrame::Plane& cb, const VideoFrame::Plane& cr, int width, int height, int channels);
    // Linear filtering, clamped at the edges; leaves the texture bound.
    void setFilters(unsigned texture);
    void uploadImage(ImageTexture& texture, const QImage& image);
    void drawImage(const ImageTexture& texture, const QRectF& rect, QSize size);

    QWindow* const window_;
    const QSurfaceFormat format_;  // asked of the window on its own thread
    std::unique_ptr<QOpenGLContext> context_;
    bool ready_ = false;
    std::unique_ptr<QOpenGLShaderProgram> pictureProgram_, imageProgram_;
    std::unique_ptr<QOpenGLVertexArrayObject> vao_;
    std::unique_ptr<QOpenGLBuffer> quad_;
    std::array<unsigned, 2> planes_{};  // luma, and Cb with Cr interleaved
    std::vector<std::uint16_t> chroma_;  // Cb and Cr interleaved, for pictures that keep them apart
    std::vector<ImageTexture> layers_;  // one for each overlay layer drawn so far
    std::optional<PictureState> picture_;
    bool lumaNearest_ = false;  // the luma texture's filter
    bool warnedBadFrame_ = false;
};

}  // namespace quorvel
