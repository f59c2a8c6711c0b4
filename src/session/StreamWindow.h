#pragma once
// The borderless window that shows the video view full screen on the
// primary display: the built-in panel when there is one, else the X
// server's primary output. Presenting it puts it above the desktop's panels
// (a full-screen window, which window managers stack over docks and bars)
// and gives it the keyboard; dismissing it hides it, which brings the
// panels back.
//
// The window owns the view, as a Qt parent does: destroying the window
// destroys the view. All calls happen on the main thread.

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/Displays.h"

class QScreen;

namespace quorvel {

class VideoView;

// What the toolkit says about one of its screens.
struct ScreenFacts {
    std::string name;  // the output's name on X ("eDP-1", "HDMI-2")
    int x = 0, y = 0, width = 0, height = 0;
};

class StreamWindow : public QWidget {
public:
    explicit StreamWindow(VideoView* view);

    void present();
    void dismiss();
    VideoView* view() const { return view_; }

    // The screen that shows `display`: the one of the same output name,
    // else the one covering the same area; absent when none does.
    static std::optional<std::size_t> screenShowing(const DisplayOutput& display,
                                                    const std::vector<ScreenFacts>& screens);

private:
    static QScreen* primaryScreen();

    QPointer<VideoView> view_;
};

}  // namespace quorvel
