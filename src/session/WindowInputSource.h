#pragma once
// Input from the stream window alone, for sessions where session-wide
// capture is not possible (Wayland, or an X server without XInput2 or
// XTest): the toolkit's key, mouse and wheel events of that window, seen
// only while they are addressed to it. No edge switching; the hot key works
// while the window has the focus. Where the desktop would act on its own
// shortcuts first (Super, Alt+Tab on Wayland), it is asked to pass them to
// the window exactly while keys are forwarded and the window has the
// keyboard, and given them back as soon as either ends.

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>

#include "platform/InputSource.h"

namespace quorvel {

class WindowInputSource final : public QObject, public InputSource {
public:
    // Asks the desktop for its shortcuts; the token held gives them back.
    using ShortcutRequest = std::function<std::shared_ptr<void>(QWindow&)>;
    // `keyboard` tells the keyboard's shape; ANSI without it. Without
    // `passShortcuts` the desktop is not asked.
    explicit WindowInputSource(KeyboardWatch keyboard = {}, ShortcutRequest passShortcuts = {});
    ~WindowInputSource() override;

    bool sessionWide() const override { return false; }
    bool start(Sink sink) override;
    void stop() override;
    void setWindow(QWindow* window) override;
    void setForwarding(bool on) override;
    std::optional<Rect> desktop() const override { return std::nullopt; }
    std::optional<Rect> primaryBounds() const override;
    bool capsLocked() const override { return false; }
    KeyboardShape keyboardShape() const override;

    // Whether the desktop's shortcuts are asked for now.
    bool holdsShortcuts() const { return shortcuts_ != nullptr; }

    // The toolkit's event as a local input; absent for events that are none.
    static std::optional<LocalInput> translate(QEvent* event, double pixelRatio);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch();
    void unwatch();
    void updateShortcuts();

    Sink sink_;
    QPointer<QWindow> window_;
    QPointer<QWindow> watched_;
    KeyboardWatch keyboard_;  // as the desktop describes it
    ShortcutRequest passShortcuts_;
    bool forwarding_ = false;
    bool focused_ = false;  // the watched window has the keyboard
    std::shared_ptr<void> shortcuts_;
};

}  // namespace quorvel
