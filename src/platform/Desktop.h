#pragma once
// The desktop the receiver runs on, as one seam: its displays and the one
// that shows the picture, where input comes from and where it is posted, the
// pointer warp, the kind of session, and what the window manager is asked
// for. The program's start builds it once from the adapters that fit the
// session (X11, Wayland, none) and hands it to whatever needs the desktop;
// nothing above the adapters names a windowing system itself.
//
// Layer platform: the seam the OS adapters fill.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Geometry.h"
#include "platform/DisplayOutput.h"
#include "platform/InputPoster.h"
#include "platform/InputSource.h"

class QWindow;

namespace quorvel {

enum class SessionKind { x11, wayland, none };

// Decided from the environment alone, so that code without a toolkit
// agrees with the toolkit: Wayland where the session or Qt's platform says
// so, or where a Wayland display is set in a session that does not name
// its kind (an Xwayland server answers there too, but sees only its own
// clients), X11 where an X display is named, else none.
SessionKind sessionKind();

// Tells its watchers that the display showing the picture may have
// changed: a monitor plugged or unplugged, a new layout, the user's choice.
// Main thread. A watcher is told while it holds its token.
class PictureChanges {
public:
    [[nodiscard]] std::shared_ptr<void> watch(std::function<void()> changed);
    void notify();

private:
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

struct Desktop {
    SessionKind kind = SessionKind::none;
    // Every display with its place on the desktop; empty where none can be asked.
    std::function<std::vector<DisplayOutput>()> displays;
    // The id of the display that shows the picture.
    PrimaryDisplayID pictureDisplay;
    // Whether session-wide capture and posting are possible here.
    std::function<bool()> globalInput;
    // The session-wide source; null where the session has none.
    std::function<std::unique_ptr<InputSource>()> sessionInput;
    // What the stream window's own input source knows of the keyboard.
    std::function<KeyboardWatch()> windowKeyboard;
    // Where received input is posted; null where nothing can be.
    std::function<std::unique_ptr<InputPoster>()> poster;
    // Moves the local pointer to a global position.
    std::function<void(Point)> warpPointer;
    // Puts a window on every workspace; before each show.
    std::function<void(QWindow&)> stickToEveryWorkspace;
    // After a window went full screen: it fills exactly its screen's monitor,
    // where the manager would stretch it over all monitors of one X screen.
    std::function<void(QWindow&)> fillScreenOf;
    // Asks the desktop to pass its own shortcuts (Super, Alt+Tab, the
    // overview) to a window while that window has the keyboard, instead of
    // acting on them itself; dropping the token gives them back. Empty, or a
    // null token, where nothing can be asked.
    std::function<std::shared_ptr<void>(QWindow&)> passShortcuts;
    // Whether the desktop keeps those shortcuts while keys are forwarded
    // from the picture window; empty: it does not.
    std::function<bool()> keepsShortcuts;

    // The display that shows the picture, from `displays`; none without
    // displays. Everything that depends on it asks here.
    std::optional<DisplayOutput> picture() const;
    // Whoever sees the displays change tells these.
    std::shared_ptr<PictureChanges> changes = std::make_shared<PictureChanges>();
};

}  // namespace quorvel
