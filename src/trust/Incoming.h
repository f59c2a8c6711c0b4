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
// Connections wait for their hello in a WaitingRoom with many places, as
// many as the process can open descriptors for (placesFor). When every place
// is taken, a newcomer costs one of them, picked at random where the most
// places are held (see WaitingRoom), so that neither silent sockets nor
// peers that stop inside the handshake, however quickly they come back, can
// cut short the round trip an honest sender needs to its hello; one that
// has said hello is never dropped for a newcomer. A dropped connection is
// closed at once and is not listened to any more. One pairing runs at a
// time, and after a failed one no new pairing starts for quietPeriod, so
// that a sender cannot keep a panel on screen by reconnecting. Every refusal
// is a translated reject followed by closing the connection.
//
// Main queue only: the connections' callbacks hop there before they touch the
// gate, its per-connection state or the pairing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/dispatch/Time.h"
#include "protocol/Control.h"
#include "trust/PairingPanel.h"
#include "trust/WaitingRoom.h"

namespace quorvel {

class PeerConnection;
class Pairing;
class TcpConnection;

class Incoming : public std::enable_shared_from_this<Incoming> {
public:
    // Places are never fewer than this, nor more than maxPlaces: each holds
    // a connection's state, a few KB.
    static constexpr std::size_t minPlaces = 8;
    static constexpr std::size_t maxPlaces = 4096;
    // Descriptors kept back for everything else the program opens.
    static constexpr std::size_t descriptorReserve = 128;
    static constexpr Seconds helloTimeout = 6.0;
    static constexpr Seconds quietPeriod = 15.0;

    using Refuse = std::function<std::optional<std::string>(const DeviceInfo& info, Intent intent)>;
    using Hello =
        std::function<void(const std::shared_ptr<PeerConnection>& connection, const DeviceInfo& info, Intent intent)>;

    // Places for a process that may open `descriptors` at once: half of what
    // is left beside the reserve, for what still holds a descriptor after it
    // has left its place (a connection closing, one admitted, one on its way
    // from the listener to the gate).
    static std::size_t placesFor(std::size_t descriptors);

    // `busyText` is the refusal while a pairing runs or the quiet period
    // lasts; `places` those for connections without a hello (by default
    // placesFor the current descriptor limit); `seed` fixes whom a full room
    // drops, for tests.
    static std::shared_ptr<Incoming> make(std::function<std::string()> busyText,
                                          std::optional<std::size_t> places = std::nullopt,
                                          std::optional<std::uint32_t> seed = std::nullopt);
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
    int waiting() const { return static_cast<int>(room_.size()); }
    std::size_t places() const { return room_.places(); }
    // Of those, the ones whose handshake has not completed yet.
    int handshaking() const;

private:
    struct Cells;
    struct Waiter;

    Incoming(std::function<std::string()> busyText, std::size_t places, std::optional<std::uint32_t> seed);

    static void controlArrived(const std::weak_ptr<Incoming>& gate, Cells& cells,
                               const std::shared_ptr<PeerConnection>& connection, const Control& message);
    static void connectionClosed(const std::weak_ptr<Incoming>& gate, Cells& cells);
    // Gives the waiter `id` up: it leaves its place and is closed at once.
    void drop(WaitingRoom::Id id);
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
    WaitingRoom room_;
    WaitingRoom::Id nextId_ = 0;
    std::unordered_map<WaitingRoom::Id, Waiter> waiters_;  // those in the room
    Seconds quietUntil_;  // on the media clock
};

}  // namespace quorvel
