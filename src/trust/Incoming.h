#pragma once
// The gate every inbound connection passes. It wraps the connection (responder,
// label "in"), waits for the sender's hello and then admits a trusted sender at
// once, refuses one, or pairs with it first while the pairing panel is shown.
//
//   accepted ──hello──▶ known and trusted ─────────────────▶ onHello
//      │                otherwise: the owner's refusal rule ─▶ reject, close
//      │                no pairing running, no quiet period ─▶ pairing ─ok─▶ onHello
//      │                otherwise ──────────────────────────▶ reject(busyText), close
//      └─ no hello within helloTimeout ─▶ close
//
// At most maxWaiting connections wait for their hello. A place is for a
// connection on its way to a hello, and an honest sender says hello as soon
// as its handshake is done, so when every place is taken the newcomer takes
// the place of the oldest connection still without a hello, handshaken or
// not; one remote address holds at most maxWaitingPerAddress places, and a
// newcomer from a full address takes the oldest place of that address. So
// neither silent sockets nor silent handshaken peers, however quickly they
// come back, can lock a sender out. A connection the gate has closed is not
// listened to any more. One pairing runs at a time, and after a failed one
// no new pairing starts for quietPeriod, so that a sender cannot keep a panel
// on screen by reconnecting. Every refusal is a translated reject followed by
// closing the connection.
//
// Main queue only: the connections' callbacks hop there before they touch the
// gate, its per-connection state or the pairing.

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Time.h"
#include "protocol/Control.h"
#include "trust/PairingPanel.h"

namespace quorvel {

class PeerConnection;
class Pairing;
class TcpConnection;

class Incoming : public std::enable_shared_from_this<Incoming> {
public:
    static constexpr int maxWaiting = 8;
    static constexpr int maxWaitingPerAddress = 3;
    static constexpr Seconds helloTimeout = 6.0;
    static constexpr Seconds quietPeriod = 15.0;

    using Refuse = std::function<std::optional<std::string>(const DeviceInfo& info, Intent intent)>;
    using Hello =
        std::function<void(const std::shared_ptr<PeerConnection>& connection, const DeviceInfo& info, Intent intent)>;

    // `busyText` is the refusal while a pairing runs or the quiet period lasts.
    static std::shared_ptr<Incoming> make(std::function<std::string()> busyText);
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    // A new inbound connection, not started yet.
    void accept(std::shared_ptr<TcpConnection> connection);

    // Set once by the owner before the first connection.
    // A reason to refuse a sender that would have to pair; none: no objection.
    Refuse refuse;
    // Every admitted sender, its connection authorized and its hello read.
    // The connection is running: its new owner takes it over with
    // PeerConnection::handOver, which also reports an end that came first.
    Hello onHello;
    // Builds the panel of each pairing; without one the pairing runs unseen.
    PairingPanelFactory makeWindow;

    // The one pairing in progress.
    const std::shared_ptr<Pairing>& pairing() const { return pairing_; }
    void setPairing(std::shared_ptr<Pairing> pairing) { pairing_ = std::move(pairing); }
    // Connections whose hello has not arrived yet.
    int waiting() const { return waiting_; }
    // Of those, the ones whose handshake has not completed yet.
    int handshaking() const;

private:
    struct Cells;
    struct Waiter;

    explicit Incoming(std::function<std::string()> busyText);

    static void controlArrived(const std::weak_ptr<Incoming>& gate, Cells& cells,
                               const std::shared_ptr<PeerConnection>& connection, const Control& message);
    static void connectionClosed(const std::weak_ptr<Incoming>& gate, Cells& cells);
    // Frees a place for a newcomer from `host`; false when none can be freed.
    bool makeRoom(const std::string& host);
    static void stopWaiting(Incoming* gate, Cells& cells);
    static void closeQuietly(Cells& cells, PeerConnection& connection);
    std::shared_ptr<Pairing> received(const std::shared_ptr<PeerConnection>& connection, const DeviceInfo& info,
                                      Intent intent, bool known);
    void pairingFinished(bool success, const std::shared_ptr<PeerConnection>& connection, const DeviceInfo& info,
                         Intent intent);
    void closeWindow();
    static void refuseWith(PeerConnection& connection, const std::string& reason);

    const std::function<std::string()> busyText_;
    std::shared_ptr<Pairing> pairing_;
    std::shared_ptr<PairingPanel> window_;
    int waiting_ = 0;
    std::list<Waiter> waiters_;  // oldest first
    Seconds quietUntil_;  // on the media clock
};

}  // namespace quorvel
