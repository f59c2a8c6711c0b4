#pragma once
// Input from the stream window alone, for sessions where session-wide
// capture is not possible (Wayland, or an X server without XInput2 or
// XTest): the toolkit's key, mouse and wheel events of that window, seen
// only while they are addressed to it. No edge switching; the hot key works
// while the window has the focus.

#include <QObject>
#include <QPointer>
#include <QWindow>

#include "platform/InputSource.h"

namespace quorvel {

class WindowInputSource final : public QObject, public InputSource {
public:
    // `keyboard` tells the keyboard's shape; ANSI without it.
    explicit WindowInputSource(KeyboardWatch keyboard = {});
    ~WindowInputSource() override;

    bool sessionWide() const override { return false; }
    bool start(Sink sink) override;
    void stop() override;
    void setWindow(QWindow* window) override;
    void setForwarding(bool) override {}
    std::optional<Rect> desktop() const override { return std::nullopt; }
    std::optional<Rect> primaryBounds() const override;
    bool capsLocked() const override { return false; }
    KeyboardShape keyboardShape() const override;

    // The toolkit's event as a local input; absent for events that are none.
    static std::optional<LocalInput> translate(QEvent* event, double pixelRatio);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch();
    void unwatch();

    Sink sink_;
    QPointer<QWindow> window_;
    QPointer<QWindow> watched_;
    KeyboardWatch keyboard_;  // as the desktop describes it
};

}  // namespace quorvel
