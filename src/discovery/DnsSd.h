#pragma once
// The seam between discovery and the system's DNS-SD service: advertise one
// service (and change it while it runs), browse one service type and get the
// complete, resolved result set after every change. AvahiDnsSd is the real
// one; tests put a fake in its place.
//
// Every callback is posted to the queue given with the call, held weakly;
// after cancel() (or once the handle is dropped) none arrives any more.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/net/NetPath.h"
#include "platform/net/TcpEndpoint.h"
#include "protocol/Bytes.h"

namespace quorvel {

using TxtMap = std::map<std::string, std::string>;

// One service as it is advertised: instance name, type such as
// "_qorvexlink._tcp", the default domain, the TCP port and the TXT record's
// bytes (length-prefixed entries, exactly as they go on the wire).
struct DnsSdService {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    Bytes txt;

    bool operator==(const DnsSdService&) const = default;
};

// One resolved instance of a browsed type, as seen over one interface and one
// address family: the same instance seen twice is two results.
struct DnsSdResult {
    std::string name;                       // the service instance name
    std::optional<NetInterface> interface;  // where it was seen
    TcpEndpoint endpoint;                   // its address and port
    std::optional<TxtMap> txt;              // absent when it has no TXT record

    bool operator==(const DnsSdResult&) const = default;
};

struct DnsSdState {
    enum class Kind {
        // The service cannot be reached yet (no daemon, no bus); it is
        // brought up by itself as soon as it can.
        waiting,
        // Advertised or browsing. For an advertisement `detail` is the name
        // it is advertised under, which differs from the one asked for after
        // a name collision.
        ready,
        // Given up; the owner starts anew if it wants to.
        failed,
    };

    Kind kind = Kind::ready;
    std::string detail;  // why, for waiting and failed

    static DnsSdState waiting(std::string why) { return {Kind::waiting, std::move(why)}; }
    static DnsSdState ready(std::string name = {}) { return {Kind::ready, std::move(name)}; }
    static DnsSdState failed(std::string why) { return {Kind::failed, std::move(why)}; }

    // For log lines: "bereit", "wartet (avahi-daemon läuft nicht)", "fehlgeschlagen (…)".
    std::string text() const {
        switch (kind) {
            case Kind::waiting: return "wartet (" + detail + ")";
            case Kind::ready: return "bereit";
            case Kind::failed: return "fehlgeschlagen (" + detail + ")";
        }
        return {};
    }

    bool operator==(const DnsSdState&) const = default;
};

using DnsSdStateHandler = std::function<void(const DnsSdState&)>;
using DnsSdResultsHandler = std::function<void(const std::vector<DnsSdResult>&)>;

class DnsSdAdvertisement {
public:
    virtual ~DnsSdAdvertisement() = default;
    // Replaces what is advertised. With the same name, type and port only the
    // TXT record changes, in place; anything else registers the service anew.
    virtual void update(const DnsSdService& service) = 0;
    virtual void cancel() = 0;
};

class DnsSdBrowser {
public:
    virtual ~DnsSdBrowser() = default;
    virtual void cancel() = 0;
};

class DnsSd {
public:
    virtual ~DnsSd() = default;
    virtual std::shared_ptr<DnsSdAdvertisement> advertise(const DnsSdService& service,
                                                          std::shared_ptr<Queue> queue,
                                                          DnsSdStateHandler onState) = 0;
    virtual std::shared_ptr<DnsSdBrowser> browse(const std::string& type, std::shared_ptr<Queue> queue,
                                                 DnsSdStateHandler onState,
                                                 DnsSdResultsHandler onResults) = 0;
};

}  // namespace quorvel
