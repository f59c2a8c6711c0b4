#pragma once
// The one controller of the receiver process. It owns this computer's
// DeviceInfo, the discovery that advertises it, the gate every inbound
// connection passes and, while a sender's picture is shown, the one session.
// It decides whether an admitted sender is shown, replaces a stale session of
// the same sender, keeps the status line and tells the user interface about
// every change through onChange. It never opens a connection itself.
//
//   idle ──admitted hello──▶ showing ──session ends──▶ idle ("… hat getrennt",
//    ▲                        │  ▲                           the reason, or
//    │                        │  └─ same sender again:       "Verbindung zu …
//    └──── disconnect() ◀─────┘     the old session goes       getrennt.")
//          ("Getrennt")
//
// Re-advertising (a new TXT map under me().name) follows every change of
// visibility, every session start and end, and every disconnect.
//
// Main queue only; discovery's new connections hop there first.
//
// Layer app, the top: the program and its windows. It may use every layer.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/ShownSession.h"
#include "discovery/DnsSd.h"
#include "platform/dispatch/Queue.h"
#include "protocol/Control.h"
#include "trust/PairingPanel.h"

namespace quorvel {

class Discovery;
class Incoming;
class PeerConnection;

// What the controller works with. Empty members get the program's own: the
// Avahi discovery and the system's brightness and volume. There is no default
// session: the program names its display session, and without one an
// admitted sender is refused.
struct ReceiverParts {
    std::shared_ptr<Discovery> discovery;
    std::function<std::shared_ptr<ShownSession>(std::shared_ptr<PeerConnection>, const DeviceInfo&)> makeSession;
    std::function<float()> brightness;
    std::function<float()> volume;
    // The pairing panel; without one pairings run unseen.
    PairingPanelFactory makeWindow;
    // Whether a sound server would play a sender's sound: answers `done`
    // later, from any thread. The program's own asks PulseAudio off the main
    // thread.
    std::function<void(std::function<void(bool)> done)> checkSound;
};

// Something the user should hear of even while no window of ours is open.
struct ReceiverNotice {
    enum class Kind {
        pairingRequest,  // a sender asks to pair; its panel is on the screen
        sessionFailed,   // the shown session ended with an error
    };
    Kind kind;
    std::string peerName;
    std::string text;  // sessionFailed: the status line it left
};

class LegacyReceiver : public std::enable_shared_from_this<LegacyReceiver> {
public:
    // How often a missing (or returned) sound server is looked for.
    static constexpr Seconds soundCheckInterval = 5.0;

    // `me` is this computer as senders and the network see it.
    static std::shared_ptr<LegacyReceiver> make(DeviceInfo me, ReceiverParts parts);
    // The process's controller: the one installed with useShared, else one
    // made on first use with this computer's DeviceInfo and default parts.
    static std::shared_ptr<LegacyReceiver> shared();
    static void useShared(std::shared_ptr<LegacyReceiver> receiver);

    ~LegacyReceiver();
    LegacyReceiver(const LegacyReceiver&) = delete;
    LegacyReceiver& operator=(const LegacyReceiver&) = delete;

    // Wires the gate and discovery and starts advertising. Once, after
    // onChange has been set.
    void start();
    // The TXT map of this computer, made afresh on each call.
    std::map<std::string, std::string> txt() const;

    // Every sender the gate admitted, trusted or just paired.
    void hello(const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent intent);
    // The gate's question before a sender may pair: a reason to refuse, or none.
    std::optional<std::string> refusal(const DeviceInfo& info, Intent intent) const;

    // The user ends the running session.
    void disconnect();
    // Keyboard and mouse go to the sender, or come back.
    void toggleControl();
    // Forgets a paired computer, ending its session first when it is shown.
    void unpair(const std::string& id);
    // Stops the running session as the program ends.
    void shutdown();

    bool visible() const;
    void setVisible(bool on);
    // The panel the picture is shown on now (its pixels and millimetres):
    // the advertisement and the next sender's acceptance say it from now on.
    // Main thread.
    void setPanel(const DeviceInfo& panel);
    // The status line: what happened last ("Bereit", "Zeigt … an", …) and
    // whatever keeps the receiver from working as it should. A problem takes
    // the place of "Bereit" and follows any other text after " · ".
    std::string status() const;
    double fps() const { return fps_; }
    const std::shared_ptr<ShownSession>& display() const { return display_; }
    const DeviceInfo& me() const { return me_; }
    const std::shared_ptr<Discovery>& discovery() const { return discovery_; }
    const std::shared_ptr<Incoming>& incoming();

    // After every change the user interface shows.
    std::function<void()> onChange;
    // Main queue, for each notice (see ReceiverNotice).
    std::function<void(const ReceiverNotice&)> onNotice;

private:
    LegacyReceiver(DeviceInfo me, ReceiverParts parts);

    void ended(const std::shared_ptr<ShownSession>& session, const DeviceInfo& info,
               const std::optional<std::string>& reason);
    void readvertise();
    void changed();
    void notice(ReceiverNotice notice);
    void advertStateChanged(const DnsSdState& state);
    void checkSound();
    static void refuseWith(PeerConnection& pc, const std::string& reason);

    DeviceInfo me_;  // the panel changes with the picture's display
    const std::shared_ptr<Discovery> discovery_;
    ReceiverParts parts_;
    std::shared_ptr<ShownSession> display_;
    std::shared_ptr<Incoming> incoming_;
    std::string status_;
    std::optional<std::string> unfindable_;  // why the network cannot find us
    bool soundMissing_ = false;
    Timer soundTimer_;
    double fps_ = 0;
    bool started_ = false;
};

}  // namespace quorvel
