#pragma once
// Input from the stream window alone, for sessions where session-wide
// capture is not possible (Wayland, or an X server without XInput2 or
// XTest): the toolkit's key, mouse and wheel events of that window, seen
// only while they are addressed to it. No edge switching; the hot key works
// while the window has the focus.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "session/InputSource.h"

namespace quorvel {

class WindowInputSource final : public QObject, public InputSource {
public:
    WindowInputSource();
    ~WindowInputSource() override;

    bool sessionWide() const override { return false; }
    bool start(Sink sink) override;
    void stop() override;
    void setWindow(QWidget* window) override { window_ = window; }
    void setForwarding(bool) override {}
    std::optional<Rect> desktop() const override { return std::nullopt; }
    std::optional<Rect> primaryBounds() const override;
    bool capsLocked() const override { return false; }

    // The toolkit's event as a local input; absent for events that are none.
    static std::optional<LocalInput> translate(QEvent* event, double pixelRatio);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Sink sink_;
    QPointer<QWidget> window_;
    bool installed_ = false;
    // The toolkit hands an event that a widget ignores on to its parent:
    // the same event again, which is seen once.
    const QEvent* lastEvent_ = nullptr;
    quint64 lastStamp_ = 0;
};

}  // namespace quorvel
