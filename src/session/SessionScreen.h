#pragma once
// What the display session needs of the picture on screen: the video view's
// status text, stream size, picture rectangle and cursor, and the full-screen
// window around it. The real one is a VideoView in a StreamWindow; tests of
// the session put a recording fake in its place, so that the session's logic
// runs without a display.
//
// Every call happens on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Bytes.h"
#include "session/VideoGeometry.h"

class QWindow;

namespace quorvel {

class VideoSink;
struct Desktop;

class SessionScreen {
public:
    virtual ~SessionScreen() = default;

    // The view's centred text; none hides it.
    virtual void setStatus(const std::optional<std::string>& text) = 0;
    virtual void setStreamSize(std::int64_t width, std::int64_t height) = 0;
    // The picture's rectangle in the view, origin at the bottom left.
    virtual Rect videoRect() const = 0;
    // The view's height, for turning the picture rectangle top-down.
    virtual double boundsHeight() const = 0;
    // Physical pixels per logical pixel of the view (2 on a screen scaled to
    // 200 %): the rectangle and the height are in logical ones.
    virtual double pixelRatio() const { return 1; }
    virtual void moveCursor(double x, double y, bool visible) = 0;
    virtual void setRemoteCursor(const Bytes& png, double hotX, double hotY, double width, double height,
                                 double displayWidth) = 0;
    // The statistics overlay's lines; none hides it.
    virtual void setStatistics(const std::vector<std::string>&) {}

    virtual void present() = 0;
    virtual void dismiss() = 0;
    // The user brought a dismissed picture back by the desktop's own means
    // (its task bar or overview, where Wayland keeps it minimized).
    std::function<void()> onBroughtBack;

    // Pictures the view has drawn and pictures the decoder replaced before
    // the view took them, each since the view was made; none from a screen
    // that draws nothing of its own.
    struct PictureCounts {
        std::uint64_t drawn = 0;
        std::uint64_t replaced = 0;
    };
    virtual std::optional<PictureCounts> pictureCounts() const { return std::nullopt; }

    // The window, for the input capture's keyboard grab; null without one.
    virtual QWindow* window() const { return nullptr; }

    // A video view on the sink's pictures in a full-screen stream window.
    // Needs a QApplication.
    static std::unique_ptr<SessionScreen> streamWindow(const std::shared_ptr<VideoSink>& sink,
                                                       std::shared_ptr<const Desktop> desktop);
};

}  // namespace quorvel
