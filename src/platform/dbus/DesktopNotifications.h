#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus):
// a summary and a body under the program's name and icon. Sent from a queue
// of their own, so that a slow notification server never holds up the
// caller; where no server runs nothing is shown, with one log line. The
// texts are shown as they are: where the server reads markup in the body,
// its "&", "<" and ">" are escaped (the summary never holds markup).

#include <memory>
#include <string>

namespace quorvel {

class SerialQueue;

class DesktopNotifications {
public:
    // The program's name as the notification shows it, and the themed icon.
    DesktopNotifications(std::string appName, std::string iconName);

    void show(const std::string& summary, const std::string& body);

    // Waits until every notification handed over has been sent (tests).
    void drain();

private:
    const std::string appName_;
    const std::string iconName_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace quorvel
