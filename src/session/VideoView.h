#pragma once
// The window that shows the sender's picture: the newest decoded frame,
// letterboxed to the stream's aspect ratio on black; the sender's cursor as
// an image above it; a centred status text; and no local pointer of its
// own. It draws itself, straight into its own window, once for each new
// picture: with OpenGL where a graphics card draws, else converting in
// software (see DrawingChoice); a window whose OpenGL fails goes on in
// software.
//
// Every call happens on the main thread. Frames arrive in a FrameSlot from
// the decoder's thread; the view takes the newest one whenever it draws. A
// blank frame (one without planes) turns the picture black.

#include <QImage>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Bytes.h"
#include "session/DrawingChoice.h"
#include "session/FrameSlot.h"
#include "session/VideoGeometry.h"

namespace quorvel {

class PictureDrawing;

class VideoView : public QWindow {
public:
    // Takes over the slot's onFrame: every picture that lands in the empty
    // slot schedules one drawing.
    explicit VideoView(std::shared_ptr<FrameSlot> frames);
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
    // The status text shown and where, in window coordinates; none while hidden.
    std::optional<std::string> statusText() const { return status_; }
    QRect statusArea() const;
    // Frames taken from the slot and drawn so far, blank ones included.
    std::uint64_t picturesShown() const { return picturesShown_; }
    // Frames the decoder replaced in the slot before the view took them.
    std::uint64_t picturesReplaced() const { return frames_->replaced(); }
    // Drawings put on the screen, for whatever reason.
    std::uint64_t drawings() const { return drawings_; }
    // How this window draws.
    DrawingChoice::Way drawingWay() const { return choice_.way; }

    // The choice for a new window on this machine: asked of the graphics
    // driver once per process, and of QUORVEL_DRAWING each time.
    static DrawingChoice chooseDrawing();

    // Called when the window had to be made anew to go on in software while
    // it was shown, so that its owner can present it again.
    std::function<void()> onShownAgain;

protected:
    bool event(QEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Waker;

    Size boundsSize() const;
    void updateCursorLayer();
    void drawSoon();
    void draw();
    void makeDrawing();
    void renderStatus();
    void fallBackToSoftware(const std::string& why);

    const std::shared_ptr<FrameSlot> frames_;
    const std::shared_ptr<Waker> waker_;
    DrawingChoice choice_;
    std::unique_ptr<PictureDrawing> drawing_;
    bool drawPending_ = false;
    bool dirty_ = true;  // something other than the picture changed since the last drawing
    bool warnedFailure_ = false;

    std::optional<std::string> status_;
    QImage statusImage_;

    VideoGeometry geometry_;
    QImage cursorImage_;  // the sender's newest cursor picture
    QImage layerImage_;   // the picture the cursor layer shows since its last update
    CursorPlacement layer_;

    std::uint64_t picturesShown_ = 0;
    std::uint64_t drawings_ = 0;
};

}  // namespace quorvel
