/*
 * Advertises this computer through a TCP listener and DNS-SD, turns browse results into a list of
 * peers, and connects to a peer by trying its endpoints in turn. The listener and the browser each
 * carry a generation number; callbacks and restart timers compare it under lock_, so events from a
 * replaced one are dropped. Handlers of the owner are called with lock_ released. Connecting
 * stands apart from this state: each attempt lives in a shared PendingAttempt, and a failure or
 * timeout passes the remaining attempts on to the next call.
 */
#include "discovery/Discovery.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "discovery/TxtRecord.h"
#include "platform/dispatch/Weak.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpParameters.h"
#include "secure/PeerConnection.h"
#include "base/Log.h"

namespace quorvel {

namespace {

// A missing key and an empty value give the same result, so callers cannot tell them apart.
std::string value(const TxtMap& txt, const std::string& key) {
    auto it = txt.find(key);
    return it == txt.end() ? std::string() : it->second;
}

// Flags are exactly "1"; "01", "true" or "1 " are not.
bool flag(const TxtMap& txt, const std::string& key) { return value(txt, key) == "1"; }

// A decimal number with an optional sign and nothing else; 0 otherwise.
std::int64_t number(const TxtMap& txt, const std::string& key) {
    std::string text = value(txt, key);
    // std::from_chars takes a minus sign but no plus, so a leading plus is removed first: "+5"
    // gives 5.
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, n);
    // Trailing text and overflow both count as no number: for "12px" parsing stops at the p, short
    // of the end, and the result is 0.
    return ec == std::errc() && at == end && !text.empty() ? n : 0;
}

// For the connect log lines: the error's text, "nil" when there is none.
std::string describe(std::error_code error) { return error ? error.message() : "nil"; }

}  // namespace

std::shared_ptr<Discovery> Discovery::make(std::shared_ptr<DnsSd> dnsSd) {
    // The object must be owned by a shared_ptr before start() is called, because startListener()
    // and startBrowser() use shared_from_this().
    return std::shared_ptr<Discovery>(new Discovery(std::move(dnsSd)));
}

Discovery::Discovery(std::shared_ptr<DnsSd> dnsSd)
    : queue_(SerialQueue::make("quorvel.discovery")), dnsSd_(std::move(dnsSd)) {}

Discovery::~Discovery() {
    std::lock_guard lock(lock_);
    if (listener_) {
        if (listener_->tcp) listener_->tcp->cancel();
        if (listener_->advertisement) listener_->advertisement->cancel();
    }
    if (browser_ && browser_->browser) browser_->browser->cancel();
}

Bytes Discovery::txtData(const TxtMap& txt) { return TxtRecord::data(txt); }

// The limit counts bytes, not characters. If a two-byte character straddles it, the byte at the
// limit is a continuation byte, so the cut moves back one and the name ends one byte short instead
// of in half a character.
std::string Discovery::instanceName(const std::string& name) {
    if (name.size() <= maxInstanceName) return name;
    std::size_t end = maxInstanceName;
    // Back over continuation bytes (10xxxxxx) to the start of the sequence
    // that does not fit.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

void Discovery::start(const DeviceInfo& me, const TxtMap& txt) {
    std::lock_guard lock(lock_);
    // Only the first call counts; a later one changes neither the name nor the TXT values, which
    // is what updateTXT() is for.
    if (started_) return;
    started_ = true;
    myID_ = me.id;
    name_ = me.name;
    txt_ = txt;
    startListener();
    startBrowser();
}

void Discovery::updateTXT(const std::string& name, const TxtMap& txt) {
    std::lock_guard lock(lock_);
    // Before start() nothing is stored, since start() brings its own name and TXT values.
    if (!listener_) return;
    // Kept for a restart too: a listener started anew must not bring back
    // what was advertised before (visible again, or free while busy).
    name_ = name;
    txt_ = txt;
    // Without an advertisement, as when the listener got no port, the stored values wait for the
    // next startListener().
    if (listener_->advertisement)
        listener_->advertisement->update(
            DnsSdService{instanceName(name), std::string(serviceType), listener_->tcp->port(), txtData(txt)});
}

std::uint16_t Discovery::port() const {
    std::lock_guard lock(lock_);
    return listener_ && listener_->tcp ? listener_->tcp->port() : 0;
}

// Expects lock_ to be held by the caller, as start() and the restart timer do. A callback reaching
// queue_ from another thread meanwhile waits at the lock and then finds listener_ already set to
// its generation.
void Discovery::startListener() {
    if (listener_) {
        if (listener_->tcp) listener_->tcp->cancel();
        if (listener_->advertisement) listener_->advertisement->cancel();
    }
    Listener next;
    // The counter is shared with the browser and only goes up, so no number is used twice.
    next.generation = ++generations_;
    const auto generation = next.generation;
    auto self = shared_from_this();
    next.tcp = TcpListener::make(TcpParameters::interactive());
    next.tcp->start(
        queue_,
        weakly(self,
               [generation](Discovery& d, const TcpState& state) {
                   if (state.kind == TcpState::Kind::failed) d.listenerFailed(generation, state.error.message());
               }),
        weakly(self, [](Discovery& d, std::shared_ptr<TcpConnection> connection) {
            if (d.onIncoming) d.onIncoming(std::move(connection));
        }));
    // The port is known at once unless the socket could not be set up, and
    // then the failure is on its way.
    if (next.tcp->port() != 0)
        next.advertisement = dnsSd_->advertise(
            DnsSdService{instanceName(name_), std::string(serviceType), next.tcp->port(), txtData(txt_)}, queue_,
            weakly(self, [generation](Discovery& d, const DnsSdState& state) {
                d.advertisementChanged(generation, state);
            }));
    listener_ = std::move(next);
}

// Like startListener(), this runs with lock_ held and replaces browser_ as a whole.
void Discovery::startBrowser() {
    if (browser_ && browser_->browser) browser_->browser->cancel();
    Browser next;
    next.generation = ++generations_;
    const auto generation = next.generation;
    auto self = shared_from_this();
    next.browser = dnsSd_->browse(
        std::string(serviceType), queue_,
        weakly(self, [generation](Discovery& d, const DnsSdState& state) { d.browserChanged(generation, state); }),
        weakly(self, [generation](Discovery& d, const std::vector<DnsSdResult>& results) {
            d.handle(generation, results);
        }));
    browser_ = std::move(next);
}

void Discovery::listenerFailed(std::uint64_t generation, const std::string& why) {
    {
        std::lock_guard lock(lock_);
        if (!listener_ || listener_->generation != generation) return;
    }
    // The socket and the advertisement may both report the same breakdown.
    if (restartingListener_ == generation) return;
    restartingListener_ = generation;
    Log::system("listener failed: " + why);
    const Seconds delay = listenerDelay_;
    // The wait doubles with each failure up to maxRestartDelay: d, 2d, 4d and so on. It returns to
    // restartDelay only when an advertisement reports ready, so a socket that opens but cannot be
    // advertised keeps backing off.
    listenerDelay_ = std::min(2 * listenerDelay_, maxRestartDelay);
    queue_->after(delay, weakly(shared_from_this(), [generation](Discovery& d) {
        std::lock_guard lock(d.lock_);
        // Checked again after the wait, so that the timer replaces only the listener that failed.
        if (d.listener_ && d.listener_->generation == generation) d.startListener();
    }));
}

void Discovery::advertisementChanged(std::uint64_t generation, const DnsSdState& state) {
    std::string asked;
    std::uint16_t port = 0;
    {
        std::lock_guard lock(lock_);
        if (!listener_ || listener_->generation != generation) return;
        // Compared with the shortened name, since that is what was registered; otherwise a long
        // name would look as if it had been taken by another computer.
        asked = instanceName(name_);
        port = listener_->tcp->port();
    }
    switch (state.kind) {
        case DnsSdState::Kind::waiting:
            // Logged once per outage; the flag is cleared when ready comes.
            if (!unreachable_)
                Log::info("Im Netzwerk nicht auffindbar: " + state.detail +
                          ". Die Anmeldung folgt von selbst, sobald der Dienst läuft.");
            unreachable_ = true;
            break;
        case DnsSdState::Kind::ready:
            unreachable_ = false;
            listenerDelay_ = restartDelay;
            if (state.detail != asked)
                Log::info("Der Name „" + asked + "“ ist im Netzwerk schon vergeben, angemeldet als „" +
                          state.detail + "“");
            else
                Log::info("Im Netzwerk auffindbar als „" + state.detail + "“ (Port " + std::to_string(port) + ")");
            break;
        case DnsSdState::Kind::failed:
            // The socket is replaced along with the advertisement. listenerFailed() takes lock_
            // itself, which is why the block above has released it.
            listenerFailed(generation, state.detail);
            break;
    }
    // Called without the lock, so the handler may call port() or updateTXT().
    if (onAdvertState) onAdvertState(state);
}

void Discovery::browserChanged(std::uint64_t generation, const DnsSdState& state) {
    {
        std::lock_guard lock(lock_);
        if (!browser_ || browser_->generation != generation) return;
    }
    Log::system("Browser-Status " + state.text());
    // Only a failure leads to a restart, after a fixed delay without doubling, and once per
    // generation.
    if (state.kind != DnsSdState::Kind::failed || restartingBrowser_ == generation) return;
    restartingBrowser_ = generation;
    queue_->after(restartDelay, weakly(shared_from_this(), [generation](Discovery& d) {
        std::lock_guard lock(d.lock_);
        if (d.browser_ && d.browser_->generation == generation) d.startBrowser();
    }));
}

void Discovery::handle(std::uint64_t generation, const std::vector<DnsSdResult>& results) {
    {
        std::lock_guard lock(lock_);
        if (!browser_ || browser_->generation != generation) return;
    }
    // myID_ is read without the lock: start() sets it before the first browser exists, and it does
    // not change afterwards.
    auto list = peers(results, myID_);
    if (onPeers) onPeers(list);
}

std::vector<DiscoveredPeer> Discovery::peers(const std::vector<DnsSdResult>& results, const std::string& myID) {
    std::vector<DiscoveredPeer> list;  // in the order the ids first appear
    std::map<std::string, std::size_t> index;
    for (const auto& result : results) {
        if (!result.txt) continue;
        const TxtMap& txt = *result.txt;
        auto id = txt.find("id");
        if (id == txt.end() || id->second == myID) continue;
        // The map holds positions, not pointers, because push_back may move the records.
        // list.size() is the place the new peer is about to take. Results with ids A, B, A give
        // two peers, the first with two endpoints.
        auto [at, fresh] = index.try_emplace(id->second, list.size());
        if (fresh) {
            DiscoveredPeer peer;
            peer.id = id->second;
            peer.name = value(txt, "name");
            if (peer.name.empty()) peer.name = result.name;
            peer.model = value(txt, "model");
            peer.modelName = value(txt, "mname");
            peer.panelWidth = number(txt, "pw");
            peer.panelHeight = number(txt, "ph");
            peer.displayAvailable = flag(txt, "disp");
            peer.remoteStart = flag(txt, "src");
            peer.busy = flag(txt, "busy");
            list.push_back(std::move(peer));
        }
        DiscoveredPeer& peer = list[at->second];
        // Of these three the last result seen wins.
        peer.version = value(txt, "v");
        peer.encrypted = value(txt, "sec") == "2";
        peer.sending = flag(txt, "sb");
        peer.endpoints.push_back(result.endpoint);
        if (result.interface) peer.addInterface(*result.interface);
    }
    // Names compare byte by byte, so capitals sort before small letters; peers of equal name keep
    // the order in which their ids appeared.
    std::stable_sort(list.begin(), list.end(),
                     [](const DiscoveredPeer& a, const DiscoveredPeer& b) { return a.name < b.name; });
    return list;
}

std::vector<ConnectAttempt> Discovery::attempts(const DiscoveredPeer& to, const std::filesystem::path& sysNet) {
    std::vector<ConnectAttempt> list;
    // Endpoints A and B with a preferred Ethernet interface give four attempts: A and B bound to
    // it, then A and B over any interface. Without a preferred one, only the last two remain.
    if (auto preferred = to.preferredInterface(sysNet))
        for (const auto& endpoint : to.endpoints) list.push_back({endpoint, preferred});
    for (const auto& endpoint : to.endpoints) list.push_back({endpoint, std::nullopt});
    return list;
}

void Discovery::connect(const DiscoveredPeer& to, ConnectCompletion completion, const std::optional<X25519Key>& identity,
                        const std::filesystem::path& sysNet) {
    auto list = attempts(to, sysNet);
    if (list.empty()) {
        // Here the completion runs before connect() returns, with neither a connection nor an
        // error.
        completion(nullptr, {});
        return;
    }
    tryConnect(std::move(list), {}, std::move(completion), identity);
}

namespace {

// One attempt until its first outcome. Its connection's callbacks and its
// time limit share it; the first outcome settles it and lets go of the
// connection, which ends the reference cycle through those callbacks.
struct PendingAttempt {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<TcpConnection> tcp;
    std::vector<ConnectAttempt> rest;
    std::error_code lastError;
    Discovery::ConnectCompletion completion;
    std::optional<X25519Key> identity;
    bool settled = false;

    // False when another outcome came first.
    bool settle() {
        if (settled) return false;
        settled = true;
        return true;
    }
};

}  // namespace

void Discovery::tryConnect(std::vector<ConnectAttempt> attempts, std::error_code lastError,
                           ConnectCompletion completion, std::optional<X25519Key> identity) {
    if (attempts.empty()) {
        // The error can be empty even though every attempt failed, so the caller must test the
        // pointer, not the error.
        completion(nullptr, lastError);
        return;
    }
    const ConnectAttempt attempt = attempts.front();
    attempts.erase(attempts.begin());
    const bool last = attempts.empty();
    Log::system("verbinde " + attempt.endpoint.text() + " über " +
                     (attempt.interface ? attempt.interface->name : std::string("beliebig")));

    std::optional<std::string> required;
    if (attempt.interface) required = attempt.interface->name;
    auto pending = std::make_shared<PendingAttempt>();
    pending->tcp = TcpConnection::make(attempt.endpoint, TcpParameters::interactive(required));
    pending->pc = PeerConnection::make(pending->tcp, "out", true, identity);
    pending->rest = std::move(attempts);
    pending->lastError = lastError;
    pending->completion = std::move(completion);
    pending->identity = std::move(identity);
    // Keeps the connection alive through the calls below, as an outcome may clear pending->pc in
    // the meantime.
    auto pc = pending->pc;

    pc->onReady = [pending] {
        if (!pending->settle()) return;
        // The connection still carries the onClose set below, which does nothing once settled; the
        // receiver must install its own to learn of a later close.
        auto ready = std::move(pending->pc);
        pending->tcp.reset();
        auto done = std::move(pending->completion);
        done(std::move(ready), {});
    };
    pc->onClose = [pending](std::error_code error) {
        if (!pending->settle()) return;
        pending->pc.reset();
        pending->tcp.reset();
        Log::system("Versuch fehlgeschlagen: " + describe(error));
        // A close without an error keeps the one from an earlier attempt, so the last known reason
        // reaches the completion.
        tryConnect(std::move(pending->rest), error ? error : pending->lastError, std::move(pending->completion),
                   std::move(pending->identity));
    };
    pc->start();
    // settled is a plain bool, so the outcomes must not overlap; the time limit is therefore put
    // on the connection's own queue.
    pc->queue()->after(timeLimit(last), [pending] {
        if (!pending->settle()) return;
        auto timedOut = std::move(pending->pc);
        auto tcp = std::move(pending->tcp);
        std::error_code error = timedOut->lastError();
        if (!error) error = pending->lastError;
        Log::system("Zeitüberschreitung: " + describe(error));
        // The attempt is already settled, so a close caused by this cancel cannot start the next
        // attempt a second time.
        tcp->cancel();
        tryConnect(std::move(pending->rest), error, std::move(pending->completion), std::move(pending->identity));
    });
}

}  // namespace quorvel
