#pragma once
// Shows the video view full screen on the primary display: the built-in
// panel when there is one, else the X server's primary output. Presenting
// puts the view's window above the desktop's panels (a full-screen window,
// which window managers stack over docks and bars), on every workspace, and
// gives it the keyboard; dismissing hides it, which brings the panels back.
// On Wayland, which has no global hot key to present it again, dismissing
// minimizes it instead: it keeps its entry in the task bar or overview, and
// the user activating it there is reported as onBroughtBack.
//
// The stream window owns the view: destroying it destroys the view. All
// calls happen on the main thread.

#include <QPointer>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/Displays.h"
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
    explicit StreamWindow(VideoView* view);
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
    static QScreen* primaryScreen();

    QPointer<VideoView> view_;
    bool dismissed_ = false;
};

}  // namespace quorvel
