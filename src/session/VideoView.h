#pragma once
// The view that shows the sender's picture: the newest decoded frame,
// letterboxed to the stream's aspect ratio on black, converted from YUV to
// RGB on the graphics card; the sender's cursor as an image above it; a
// centred status text; and no local pointer of its own.
//
// Every call happens on the main thread. Frames arrive in a FrameSlot from
// the decoder's thread; the view takes the newest one whenever it paints. A
// blank frame (one without planes) turns the picture black.

#include <QImage>
#include <QOpenGLExtraFunctions>
#include <QOpenGLWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Bytes.h"
#include "session/ColorConversion.h"
#include "session/FrameSlot.h"
#include "session/VideoGeometry.h"

class QLabel;
class QOpenGLShaderProgram;
class QOpenGLVertexArrayObject;
class QOpenGLBuffer;

namespace quorvel {

class VideoView : public QOpenGLWidget, protected QOpenGLExtraFunctions {
public:
    // Takes over the slot's onFrame: every picture that lands in the empty
    // slot schedules one redraw.
    explicit VideoView(std::shared_ptr<FrameSlot> frames, QWidget* parent = nullptr);
    ~VideoView() override;

    // With a text, shows it centred; with none (or an empty one), hides it.
    void setStatus(const std::optional<std::string>& text);
    void setStreamSize(std::int64_t width, std::int64_t height);
    // The picture's rectangle for the configured stream size, origin at the
    // bottom left of the view. The picture itself is drawn in the
    // proportions it was decoded with, which agree once the configured
    // stream arrives.
    Rect videoRect() const;
    void setRemoteCursor(const Bytes& png, double hotX, double hotY, double width, double height,
                         double displayWidth);
    void moveCursor(double x, double y, bool visible);

    // What the cursor layer shows now: its frame and whether it is hidden.
    CursorPlacement cursorLayer() const { return layer_; }
    // Frames taken from the slot and drawn so far, blank ones included.
    std::uint64_t picturesShown() const { return picturesShown_; }
    // Frames the decoder replaced in the slot before the view took them.
    std::uint64_t picturesReplaced() const { return frames_->replaced(); }

protected:
    void initializeGL() override;
    void paintGL() override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Waker;
    struct PictureState {
        VideoFrame::PixelFormat format = VideoFrame::PixelFormat::yuv420p;
        int width = 0, height = 0;
        ColorConversion colour;
    };

    Size boundsSize() const;
    void updateCursorLayer();
    void placeStatus();
    bool upload(const VideoFrame& frame);
    void uploadCursor();
    void releaseGL();

    const std::shared_ptr<FrameSlot> frames_;
    const std::shared_ptr<Waker> waker_;
    QLabel* status_ = nullptr;

    VideoGeometry geometry_;
    QImage cursorImage_;           // the sender's newest cursor picture
    QImage layerImage_;            // the picture the cursor layer shows since its last update
    bool layerImageChanged_ = false;
    CursorPlacement layer_;

    // Graphics state, valid while the context lives.
    QMetaObject::Connection contextGone_;
    bool glReady_ = false;
    std::unique_ptr<QOpenGLShaderProgram> pictureProgram_, cursorProgram_;
    std::unique_ptr<QOpenGLVertexArrayObject> vao_;
    std::unique_ptr<QOpenGLBuffer> quad_;
    std::array<unsigned, 3> planes_{};
    unsigned cursorTexture_ = 0;
    Size cursorTextureSize_;
    std::optional<PictureState> picture_;
    std::uint64_t picturesShown_ = 0;
    bool warnedBadFrame_ = false;
};

}  // namespace quorvel
