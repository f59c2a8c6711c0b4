#pragma once
// Makes this computer visible on the local network as a DNS-SD service
// "_qorvexlink._tcp" on a TCP port of its own, and browses for every other
// instance of that type. Each inbound connection is handed on unstarted
// (onIncoming); the other instances become a sorted list of peers (onPeers).
//
// The "listener" is the TCP listener together with its advertisement: when
// either fails, both are started anew 2 s later with the name and TXT map
// last given; the same holds for the browser. There is no stop: advertising
// lasts as long as the object, and being invisible is only a TXT flag.
//
// Without a DNS-SD daemon the listener keeps accepting connections, a log
// line says why this computer cannot be found, and the advertisement goes out
// by itself as soon as the daemon is there.
//
// Threads: start and updateTXT come from the main thread; every callback,
// onIncoming and onPeers run on the serial queue "quorvel.discovery".
//
// connect is the other direction, for a party that connects to a peer found
// by browsing: it opens an authenticated connection (initiator, label "out"),
// trying the peer's addresses one after another, first over the preferred
// interface and then over any, each within a time limit:
//
//   attempts   every endpoint over the preferred interface (when there is
//              one), then every endpoint over any interface
//   limit      attemptTimeLimit, lastAttemptTimeLimit for the last attempt
//   outcome    the first of ready, closed and timed out counts; the others
//              are ignored. Ready ends the chain; the other two go on with
//              the next attempt, carrying the error along.
//
// The completion runs once, on the queue of the connection it reports (or at
// once, in the caller, for a peer without endpoints): with a ready connection
// and no error, or with none and the last error seen (possibly none). A ready
// connection is the caller's from then on; the caller installs its callbacks
// with PeerConnection::handOver (from any thread), which reports an end that
// came before it.
//
// Layer discovery (one level with trust): advertising,
// browsing and connecting. It may use secure and everything below it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "discovery/DiscoveredPeer.h"
#include "discovery/DnsSd.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/net/TcpListener.h"
#include "protocol/Control.h"
#include "secure/X25519Key.h"

namespace quorvel {

class PeerConnection;

// One try of an outgoing connection: an address and the interface the
// connection must run over (absent: any).
struct ConnectAttempt {
    TcpEndpoint endpoint;
    std::optional<NetInterface> interface;

    bool operator==(const ConnectAttempt&) const = default;
};

class Discovery : public std::enable_shared_from_this<Discovery> {
public:
    static constexpr std::string_view serviceType = "_qorvexlink._tcp";
    // Pause before a failed listener or browser is started anew.
    static constexpr Seconds restartDelay = 2.0;
    // A listener that fails again before it was ever advertised waits twice
    // as long each time, up to this: a socket that cannot be made (no
    // address, no descriptors left) will not work two seconds later either.
    static constexpr Seconds maxRestartDelay = 64.0;

    // Over the given DNS-SD service: AvahiDnsSd::make() in the program.
    static std::shared_ptr<Discovery> make(std::shared_ptr<DnsSd> dnsSd);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Set before start.
    std::function<void(std::shared_ptr<TcpConnection>)> onIncoming;
    std::function<void(const std::vector<DiscoveredPeer>&)> onPeers;
    // Whether the network can find this computer: each change of the
    // advertisement's state (waiting for the daemon, ready, failed), on the
    // discovery queue.
    std::function<void(const DnsSdState&)> onAdvertState;

    // Advertises `me` under its name with the TXT map, then browses. Once;
    // later calls do nothing.
    void start(const DeviceInfo& me, const TxtMap& txt);
    // Replaces the advertised name and TXT record; nothing before start.
    void updateTXT(const std::string& name, const TxtMap& txt);

    static Bytes txtData(const TxtMap& txt);

    // A DNS label holds at most 63 bytes, and a longer instance name is
    // refused outright, which would leave this computer unadvertised for
    // good. Longer names are cut there, never inside a UTF-8 sequence; the
    // TXT record still carries the whole name.
    static constexpr std::size_t maxInstanceName = 63;
    static std::string instanceName(const std::string& name);

    // The peer list of one complete result set: one record per id, this
    // computer's own id and results without an id left out, sorted by name.
    static std::vector<DiscoveredPeer> peers(const std::vector<DnsSdResult>& results, const std::string& myID);

    // A ready connection and no error, or no connection and the last error.
    using ConnectCompletion = std::function<void(std::shared_ptr<PeerConnection>, std::error_code)>;
    static constexpr Seconds attemptTimeLimit = 3.0;
    static constexpr Seconds lastAttemptTimeLimit = 6.0;

    // Connects to the peer (see above) as `identity`, this computer's
    // long-term key from the trust store; `sysNet` is where the interfaces
    // are classified.
    static void connect(const DiscoveredPeer& to, ConnectCompletion completion,
                        const std::optional<X25519Key>& identity,
                        const std::filesystem::path& sysNet = LinkInfo::defaultSysNet);
    // The attempts connect makes, in order.
    static std::vector<ConnectAttempt> attempts(const DiscoveredPeer& to,
                                                const std::filesystem::path& sysNet = LinkInfo::defaultSysNet);
    // How long an attempt may take; the last one gets longer.
    static Seconds timeLimit(bool last) { return last ? lastAttemptTimeLimit : attemptTimeLimit; }

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    // The listener's TCP port; 0 while there is none.
    std::uint16_t port() const;

private:
    struct Listener {
        std::uint64_t generation = 0;
        std::shared_ptr<TcpListener> tcp;
        std::shared_ptr<DnsSdAdvertisement> advertisement;
    };
    struct Browser {
        std::uint64_t generation = 0;
        std::shared_ptr<DnsSdBrowser> browser;
    };

    explicit Discovery(std::shared_ptr<DnsSd> dnsSd);

    // Runs the first attempt and, when it fails, the rest.
    static void tryConnect(std::vector<ConnectAttempt> attempts, std::error_code lastError,
                           ConnectCompletion completion, std::optional<X25519Key> identity);

    void startListener();  // lock_ held
    void startBrowser();   // lock_ held
    void listenerFailed(std::uint64_t generation, const std::string& why);
    void advertisementChanged(std::uint64_t generation, const DnsSdState& state);
    void browserChanged(std::uint64_t generation, const DnsSdState& state);
    void handle(std::uint64_t generation, const std::vector<DnsSdResult>& results);

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<DnsSd> dnsSd_;
    std::string myID_;  // written once by start, before anything runs on queue_

    mutable std::mutex lock_;
    bool started_ = false;             // guarded by lock_
    std::optional<Listener> listener_; // guarded by lock_
    std::optional<Browser> browser_;   // guarded by lock_
    std::uint64_t generations_ = 0;    // guarded by lock_
    std::string name_;                 // guarded by lock_: what the listener advertises
    TxtMap txt_;                       // guarded by lock_

    // On queue_ only.
    std::optional<std::uint64_t> restartingListener_;
    std::optional<std::uint64_t> restartingBrowser_;
    Seconds listenerDelay_ = restartDelay;  // before the next listener restart
    bool unreachable_ = false;  // "cannot be found" was logged
};

}  // namespace quorvel
