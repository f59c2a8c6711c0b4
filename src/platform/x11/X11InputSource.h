#pragma once
// Session-wide input from the X server: XInput2 raw events on the root
// window (they keep coming when the pointer is pinned at the desktop's edge
// and whoever holds a grab), the pointer position, the monitors' layout
// from XRandR, the receiver's key chords as passive grabs on the root
// window, and a keyboard grab by the stream window while forwarding. Events
// are read on the main thread from Qt's event loop.

#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/Desktop.h"
#include "platform/DisplayOutput.h"
#include "platform/InputSource.h"
#include "platform/KeyChords.h"
#include "platform/x11/X11Keyboard.h"

class QSocketNotifier;
class QWindow;
typedef struct _XDisplay Display;

namespace quorvel {

struct X11PointerDevice;

class X11InputSource final : public InputSource {
public:
    // `primaryDisplayID` names the display the stream window takes; it is
    // asked again whenever the X server's layout changes. `display` null
    // means $DISPLAY.
    explicit X11InputSource(PrimaryDisplayID primaryDisplayID, const char* display = nullptr);
    ~X11InputSource() override;

    // Moves the pointer on the root window; nothing without a display.
    static void warp(Point global);

    bool sessionWide() const override { return true; }
    bool start(Sink sink) override;
    void stop() override;
    void setWindow(QWindow* window) override;
    void setForwarding(bool on) override;
    std::optional<Rect> desktop() const override { return desktop_; }
    std::optional<Rect> primaryBounds() const override { return primary_; }
    bool capsLocked() const override;
    std::optional<ModifierState> modifiersNow() const override;
    KeyboardShape keyboardShape() const override;

    // Asks for the displays again whenever `changes` says the picture's
    // display may have changed (the user's choice, which the server does not
    // announce), for as long as this source lives.
    void follow(const std::shared_ptr<PictureChanges>& changes);

    // Whether every variant of every chord is grabbed on the root window.
    bool hotKeyGrabbed() const { return hotKeyGrabbed_; }

private:
    void readEvents();
    void readSoon();
    void rawEvent(void* data);
    void coreKeyPress(unsigned keycode);
    // A key event as capture gets it, with the keys held kept up to date
    // for the user's own.
    LocalInput keyInput(unsigned keycode, bool down, bool injected);
    // Whether a chord's grab took the press of `keycode` whose raw event has `time`.
    std::optional<bool> grabTookHotKey(unsigned keycode, unsigned long time);
    void refreshDevices();
    bool hasTouchpadDriver(int device);
    void refreshDisplays();
    void refreshButtonMap();
    void grabHotKey();
    void ungrabHotKey();
    void grabKeyboard();
    void ungrabKeyboard();
    Point pointer();
    void deliver(const LocalInput& in);

    Display* display_ = nullptr;
    std::string displayName_;
    int xiOpcode_ = -1;
    int randrEvent_ = -1;
    bool started_ = false;
    Sink sink_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QPointer<QWindow> window_;
    bool forwarding_ = false;
    bool keyboardGrabbed_ = false;
    bool hotKeyGrabbed_ = false;
    std::vector<std::pair<unsigned, unsigned>> hotKeyGrabs_;  // key code and modifier mask of each grab
    X11Keyboard::Description keyboard_;  // as of the keymap's last change

    std::map<int, std::unique_ptr<X11PointerDevice>> devices_;
    std::vector<unsigned char> buttonMap_;
    std::set<unsigned> keysDown_;               // key codes the user holds
    std::map<unsigned, int> corePresses_;       // key presses seen through our grabs since the key went down
    // The hot key's passive grab holds the keyboard: keys come as core
    // events only, until the chord's key goes up.
    bool hotKeyGrabActive_ = false;
    PrimaryDisplayID primaryDisplayID_;
    std::optional<Rect> desktop_, primary_;
    std::optional<Point> lastPosition_;
    std::shared_ptr<void> follow_;  // the picture's display changes
};

}  // namespace quorvel
