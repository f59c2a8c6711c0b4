/*
 * Puts a full-screen stream window and its video view behind the SessionScreen interface. Calls
 * about the picture ask the window for its view each time and pass through to it; present and
 * dismiss go to the window itself. While there is no view, setters do nothing and getters return a
 * neutral value, so callers need not check first.
 */
#include "session/SessionScreen.h"

#include "session/StreamWindow.h"
#include "session/VideoSink.h"
#include "session/VideoView.h"

namespace quorvel {

namespace {

class StreamScreen final : public SessionScreen {
public:
    StreamScreen(const std::shared_ptr<VideoSink>& sink, std::shared_ptr<const Desktop> desktop)
        : window_(std::make_unique<StreamWindow>(new VideoView(sink->frames()), std::move(desktop))) {
        // Looks up the outer callback when the event comes, so the session may set or replace it
        // after construction. Capturing `this` relies on the window being owned by this object.
        window_->onBroughtBack = [this] {
            if (onBroughtBack) onBroughtBack();
        };
    }
    // The window owns the view; both go with it.
    ~StreamScreen() override { window_->dismiss(); }

    void setStatus(const std::optional<std::string>& text) override {
        if (auto* v = window_->view()) v->setStatus(text);
    }
    void setStreamSize(std::int64_t width, std::int64_t height) override {
        if (auto* v = window_->view()) v->setStreamSize(width, height);
    }
    Rect videoRect() const override {
        auto* v = window_->view();
        return v ? v->videoRect() : Rect{};
    }
    double boundsHeight() const override {
        auto* v = window_->view();
        return v ? v->height() : 0;
    }
    // Without a view the ratio is 1, not 0, so scaling by it leaves lengths as they are.
    double pixelRatio() const override {
        auto* v = window_->view();
        return v ? v->devicePixelRatio() : 1;
    }
    void moveCursor(double x, double y, bool visible) override {
        if (auto* v = window_->view()) v->moveCursor(x, y, visible);
    }
    void setRemoteCursor(const Bytes& png, double hotX, double hotY, double width, double height,
                         double displayWidth) override {
        if (auto* v = window_->view()) v->setRemoteCursor(png, hotX, hotY, width, height, displayWidth);
    }
    void setStatistics(const std::vector<std::string>& lines) override {
        if (auto* v = window_->view()) v->setStatistics(lines);
    }
    void present() override { window_->present(); }
    void dismiss() override { window_->dismiss(); }
    // None, rather than two zeros, tells a missing view from one that has drawn nothing yet.
    std::optional<PictureCounts> pictureCounts() const override {
        auto* v = window_->view();
        if (!v) return std::nullopt;
        return PictureCounts{v->picturesShown(), v->picturesReplaced()};
    }
    // The view is itself the QWindow; the pointer stays owned by the stream window and must not be
    // deleted by the caller.
    QWindow* window() const override { return window_->view(); }

private:
    std::unique_ptr<StreamWindow> window_;
};

}  // namespace

std::unique_ptr<SessionScreen> SessionScreen::streamWindow(const std::shared_ptr<VideoSink>& sink,
                                                           std::shared_ptr<const Desktop> desktop) {
    return std::make_unique<StreamScreen>(sink, std::move(desktop));
}

}  // namespace quorvel
