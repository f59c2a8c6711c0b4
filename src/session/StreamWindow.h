#pragma once
// Shows the video view full screen on the display the desktop names for the
// picture, and moves there when that display changes. Presenting puts the
// view's window above the desktop's panels (a full-screen window, which
// window managers stack over docks and bars), on every workspace, and gives
// it the keyboard; dismissing hides it, which brings the panels back. On
// Wayland, which has no global hot key to present it again, dismissing
// minimizes it instead: it keeps its entry in the task bar or overview, and
// the user activating it there is reported as onBroughtBack.
//
// The stream window owns the view: destroying it destroys the view. All
// calls happen on the main thread.

#include <QPointer>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "session/VideoView.h"

class QScreen;

namespace quorvel {

// What the toolkit says about one of its screens.
struct ScreenFacts {
    std::string name;  // the output's name on X ("eDP-1", "HDMI-2")
    int x = 0, y = 0, width = 0, height = 0;
};

class StreamWindow {
public:
    StreamWindow(VideoView* view, std::shared_ptr<const Desktop> desktop);
    ~StreamWindow();
    StreamWindow(const StreamWindow&) = delete;
    StreamWindow& operator=(const StreamWindow&) = delete;

    void present();
    void dismiss();
    std::function<void()> onBroughtBack;
    // The view, which is the window itself; null once it has gone.
    VideoView* view() const { return view_; }

    // The screen that shows `display`: the one of the same output name,
    // else the one covering the same area; absent when none does.
    static std::optional<std::size_t> screenShowing(const DisplayOutput& display,
                                                    const std::vector<ScreenFacts>& screens);

private:
    QScreen* pictureScreen() const;
    // Onto the picture's screen, and filling it where shown.
    void place();

    QPointer<VideoView> view_;
    const std::shared_ptr<const Desktop> desktop_;
    bool dismissed_ = false;
    std::shared_ptr<void> watch_;  // the picture's display changes
};

}  // namespace quorvel
