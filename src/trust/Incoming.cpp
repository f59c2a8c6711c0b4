#include "trust/Incoming.h"

#include <algorithm>
#include <limits>

#include "platform/dispatch/MainQueue.h"
#include "platform/net/DescriptorLimit.h"
#include "platform/net/TcpConnection.h"
#include "secure/PeerConnection.h"
#include "settings/Loc.h"
#include "base/Log.h"
#include "system/SystemInfo.h"
#include "trust/Pairing.h"
#include "trust/Trust.h"

namespace quorvel {

// What the callbacks of one connection share.
struct Incoming::Cells {
    WaitingRoom::Id id = 0;  // its place while it waits
    bool helloSeen = false;
    bool counted = true;   // still counts in `waiting`
    bool secured = false;  // the handshake has completed
    bool closing = false;  // closed by the gate: nothing more it sends counts
    std::shared_ptr<Pairing> pairingSlot;
};

// One connection that holds a place while it waits for its hello.
struct Incoming::Waiter {
    std::weak_ptr<Cells> cells;
    std::weak_ptr<PeerConnection> connection;
};

std::size_t Incoming::placesFor(std::size_t descriptors) {
    const std::size_t spare = descriptors > descriptorReserve ? descriptors - descriptorReserve : 0;
    return std::clamp(spare / 2, minPlaces, maxPlaces);
}

std::shared_ptr<Incoming> Incoming::make(std::function<std::string()> busyText, std::optional<std::size_t> places,
                                         std::optional<std::uint32_t> seed) {
    const std::size_t count = places ? *places : placesFor(DescriptorLimit::current());
    return std::shared_ptr<Incoming>(new Incoming(std::move(busyText), count, seed));
}

Incoming::Incoming(std::function<std::string()> busyText, std::size_t places, std::optional<std::uint32_t> seed)
    : busyText_(std::move(busyText)), room_(places, seed), quietUntil_(-std::numeric_limits<Seconds>::infinity()) {}

void Incoming::accept(std::shared_ptr<TcpConnection> connection) {
    const WaitingRoom::Id id = nextId_++;
    if (const auto victim = room_.enter(id, connection->endpoint().host)) {
        if (*victim == id) {
            connection->cancel();
            return;
        }
        drop(*victim);
    }
    auto pc = PeerConnection::make(std::move(connection), "in", false, Trust::shared()->identity());
    auto cells = std::make_shared<Cells>();
    cells->id = id;
    waiters_[id] = {cells, pc};
    const std::weak_ptr<Incoming> gate = weak_from_this();
    const std::weak_ptr<PeerConnection> weakPc = pc;

    // The transport holds the connection only weakly. Until it ends, its
    // onClose keeps it and the cells alive; the connection drops onClose once
    // it has run, or whoever admits the sender takes it over (handOver).
    // Everything else holds both weakly, so no circle outlives the connection.
    pc->onClose = [gate, cells, pc](std::error_code) {
        MainQueue::get()->async([gate, cells, pc] { connectionClosed(gate, *cells); });
    };
    const std::weak_ptr<Cells> weakCells = cells;
    pc->onReady = [weakCells] {
        MainQueue::get()->async([weakCells] {
            if (auto cells = weakCells.lock()) cells->secured = true;
        });
    };
    pc->onControl = [gate, weakCells, weakPc](const Control& message) {
        MainQueue::get()->async([gate, weakCells, weakPc, message] {
            auto cells = weakCells.lock();
            auto pc = weakPc.lock();
            if (cells && pc) controlArrived(gate, *cells, pc, message);
        });
    };
    pc->start();
    MainQueue::get()->after(helloTimeout, [weakCells, weakPc] {
        auto cells = weakCells.lock();
        auto pc = weakPc.lock();
        if (cells && pc && !cells->helloSeen) closeQuietly(*cells, *pc);
    });
}

void Incoming::drop(WaitingRoom::Id id) {
    const auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    auto cells = it->second.cells.lock();
    auto pc = it->second.connection.lock();
    waiters_.erase(it);
    if (!cells || !pc) return;
    // Its place goes to the newcomer, and its descriptor with it: no bye,
    // nothing it sends from now on counts.
    stopWaiting(this, *cells);
    cells->closing = true;
    pc->drop();
}

int Incoming::handshaking() const {
    return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(), [](const auto& entry) {
        auto cells = entry.second.cells.lock();
        return cells && cells->counted && !cells->secured && !entry.second.connection.expired();
    }));
}

void Incoming::stopWaiting(Incoming* gate, Cells& cells) {
    if (!cells.counted) return;
    cells.counted = false;
    if (!gate) return;
    gate->room_.leave(cells.id);
    gate->waiters_.erase(cells.id);
}

void Incoming::closeQuietly(Cells& cells, PeerConnection& connection) {
    // Before close(): what arrives during its grace must not start anything,
    // least of all a pairing that the close would then fail.
    cells.closing = true;
    connection.close();
}

void Incoming::controlArrived(const std::weak_ptr<Incoming>& gate, Cells& cells,
                              const std::shared_ptr<PeerConnection>& connection, const Control& message) {
    auto self = gate.lock();
    if (!self || cells.closing) return;
    if (cells.pairingSlot) {
        cells.pairingSlot->handle(message);
        return;
    }
    // Before the hello only a hello counts; after it, with no pairing
    // started, the connection belongs to whoever admitted it.
    const auto* hello = message.as<Control::Hello>();
    if (cells.helloSeen || !hello) return;
    cells.helloSeen = true;
    stopWaiting(self.get(), cells);
    cells.pairingSlot = self->received(connection, hello->info.cleaned(), hello->intent, hello->known);
}

std::shared_ptr<Pairing> Incoming::received(const std::shared_ptr<PeerConnection>& connection, const DeviceInfo& info,
                                            Intent intent, bool known) {
    // A sender that does not claim to be paired pairs, whatever the list says:
    // it may have forgotten us, and its user should see why it is asked.
    if (known && Trust::shared()->isTrusted(connection->remoteKey(), info.id)) {
        connection->setAuthorized(true);
        if (onHello) onHello(connection, info, intent);
        return nullptr;
    }
    if (refuse) {
        if (auto reason = refuse(info, intent)) {
            refuseWith(*connection, *reason);
            return nullptr;
        }
    }
    if (pairing_ || Time::media() <= quietUntil_) {
        refuseWith(*connection, busyText_ ? busyText_() : std::string());
        return nullptr;
    }
    Log::info("Kopplung angefragt von " + info.name);
    auto pairing = Pairing::make(connection, info, false, Trust::shared(),
                                 [gate = weak_from_this(), connection, info, intent](bool success) {
                                     if (auto self = gate.lock())
                                         self->pairingFinished(success, connection, info, intent);
                                 });
    pairing_ = pairing;
    window_ = makeWindow ? makeWindow(pairing, true) : nullptr;
    return pairing;
}

void Incoming::pairingFinished(bool success, const std::shared_ptr<PeerConnection>& connection,
                               const DeviceInfo& info, Intent intent) {
    closeWindow();
    pairing_.reset();
    if (success) {
        connection->setAuthorized(true);
        if (onHello) onHello(connection, info, intent);
        return;
    }
    quietUntil_ = Time::media() + quietPeriod;
    refuseWith(*connection, L("%@ hat die Kopplung abgelehnt.", SystemInfo::computerName()));
}

void Incoming::connectionClosed(const std::weak_ptr<Incoming>& gate, Cells& cells) {
    auto self = gate.lock();
    stopWaiting(self.get(), cells);
    auto slot = cells.pairingSlot;
    if (slot) slot->cancel();
    if (!self || self->pairing_ != slot) return;
    self->closeWindow();
    self->pairing_.reset();
}

void Incoming::closeWindow() {
    // Moved out first: closing may run code that looks at the gate again.
    auto window = std::move(window_);
    window_ = nullptr;
    if (window) window->close();
}

void Incoming::refuseWith(PeerConnection& connection, const std::string& reason) {
    connection.send(Control::Reject{reason});
    connection.close();
}

}  // namespace quorvel
