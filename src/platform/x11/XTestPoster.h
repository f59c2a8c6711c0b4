#pragma once
// Posts keys, buttons, moves and wheel steps through XTest, on its own
// connection to the X display. X events carry no user data to mark them
// with, and XTest events of every client come from the same devices, so the
// poster records what it posted and capture claims those events by
// matching them.

#include <memory>
#include <vector>

#include "platform/x11/Displays.h"
#include "platform/InputPoster.h"
#include "platform/x11/X11Keyboard.h"

typedef struct _XDisplay Display;

namespace quorvel {

class XTestPoster final : public InputPoster {
public:
    // What a posted event looks like when capture sees it come back.
    enum class Posted { key, button, motion };
    // A record older than this is no longer waited for.
    static constexpr double postedLifetime = 2;  // seconds

    // `primaryDisplayID` names the display that events without one go to
    // (asked once). `display` null means $DISPLAY; nothing is posted without one.
    explicit XTestPoster(PrimaryDisplayID primaryDisplayID, const char* display = nullptr);
    ~XTestPoster() override;

    bool key(std::uint32_t evdev, bool down) override;
    bool button(std::int64_t button, bool down, Point at) override;
    bool move(Point at) override;
    bool wheel(int vertical, int horizontal) override;
    std::optional<Rect> bounds(std::uint32_t display) override;
    bool capsLocked() override;
    KeyboardShape keyboardShape() override;

    // True (and the record consumed) when an event with this X detail
    // (key code, button number, or the x of a move) and direction was
    // posted by this program and not yet claimed.
    static bool claim(Posted kind, unsigned detail, bool down);

    // The X button of the sender's button number; 0 for none.
    static unsigned xButton(std::int64_t button);

private:
    bool click(unsigned xbutton, bool down);

    Display* display_ = nullptr;
    unsigned buttons_ = 0;  // buttons the XTest pointer has
    std::vector<DisplayOutput> outputs_;
    PrimaryDisplayID primaryDisplayID_;
    std::optional<std::uint32_t> primary_;
    X11Keyboard::Description keyboard_;  // asked once
};

}  // namespace quorvel
