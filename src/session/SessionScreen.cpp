#include "session/SessionScreen.h"

#include <QPointer>

#include "session/StreamWindow.h"
#include "session/VideoSink.h"
#include "session/VideoView.h"

namespace quorvel {

namespace {

class StreamScreen final : public SessionScreen {
public:
    explicit StreamScreen(const std::shared_ptr<VideoSink>& sink)
        : view_(new VideoView(sink->frames())), window_(new StreamWindow(view_)) {}
    ~StreamScreen() override {
        // The window owns the view; both go with it.
        if (window_) {
            window_->hide();
            delete window_.data();
        }
    }

    void setStatus(const std::optional<std::string>& text) override {
        if (view_) view_->setStatus(text);
    }
    void setStreamSize(std::int64_t width, std::int64_t height) override {
        if (view_) view_->setStreamSize(width, height);
    }
    Rect videoRect() const override { return view_ ? view_->videoRect() : Rect{}; }
    double boundsHeight() const override { return view_ ? view_->height() : 0; }
    void moveCursor(double x, double y, bool visible) override {
        if (view_) view_->moveCursor(x, y, visible);
    }
    void setRemoteCursor(const Bytes& png, double hotX, double hotY, double width, double height,
                         double displayWidth) override {
        if (view_) view_->setRemoteCursor(png, hotX, hotY, width, height, displayWidth);
    }
    void present() override {
        if (window_) window_->present();
    }
    void dismiss() override {
        if (window_) window_->dismiss();
    }
    std::optional<PictureCounts> pictureCounts() const override {
        if (!view_) return std::nullopt;
        return PictureCounts{view_->picturesShown(), view_->picturesReplaced()};
    }
    QWidget* window() const override { return window_.data(); }

private:
    QPointer<VideoView> view_;
    QPointer<StreamWindow> window_;
};

}  // namespace

std::unique_ptr<SessionScreen> SessionScreen::streamWindow(const std::shared_ptr<VideoSink>& sink) {
    return std::make_unique<StreamScreen>(sink);
}

}  // namespace quorvel
