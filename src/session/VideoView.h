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
// the decoder's thread; the drawing takes the newest one whenever it draws
// (see DrawingLoop: OpenGL draws on a thread of its own, the software
// drawing converts on one). A blank frame
// (one without planes) turns the picture black.

#include <QImage>
#include <QWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Bytes.h"
#include "session/DrawingChoice.h"
#include "session/FrameSlot.h"
#include "session/VideoGeometry.h"

namespace quorvel {

class DrawingLoop;
struct Overlay;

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
    // The statistics overlay's lines in the picture's top right corner; none hides it.
    void setStatistics(const std::vector<std::string>& lines);

    // What the cursor layer shows now: its frame and whether it is hidden.
    CursorPlacement cursorLayer() const { return layer_; }
    // The status text shown and where, in window coordinates; none while hidden.
    std::optional<std::string> statusText() const { return status_; }
    QRect statusArea() const;
    // Where the statistics overlay is, in window coordinates; empty while hidden.
    QRect statisticsArea() const;
    // Frames taken from the slot and drawn so far, blank ones included.
    std::uint64_t picturesShown() const;
    // Frames the decoder replaced in the slot before the view took them.
    std::uint64_t picturesReplaced() const { return frames_->replaced(); }
    // Drawings put on the screen, for whatever reason.
    std::uint64_t drawings() const;
    // How this window draws, and whether on a thread of its own.
    DrawingChoice::Way drawingWay() const { return choice_.way; }
    bool drawsOnItsOwnThread() const;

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
    Size boundsSize() const;
    void updateCursorLayer();
    // Draws again with what goes above the picture now, once exposed.
    void drawSoon();
    // The same for the whole window, when it wants all of its pixels again.
    void drawAllSoon();
    Overlay overlay() const;
    void makeDrawing();
    void renderStatus();
    void fallBackToSoftware(const std::string& why);

    const std::shared_ptr<FrameSlot> frames_;
    DrawingChoice choice_;
    std::unique_ptr<DrawingLoop> loop_;
    // Counts of the drawings this window had before it went on in software.
    std::uint64_t picturesBefore_ = 0, drawingsBefore_ = 0;

    // Counts the times the window wanted all of its pixels again.
    std::uint64_t exposure_ = 0;

    std::optional<std::string> status_;
    QImage statusImage_;
    // Rendered when its lines change (once a second while shown), never per picture.
    std::vector<std::string> statistics_;
    QImage statisticsImage_;

    VideoGeometry geometry_;
    QImage cursorImage_;  // the sender's newest cursor picture
    QImage layerImage_;   // the picture the cursor layer shows since its last update
    CursorPlacement layer_;
};

}  // namespace quorvel
