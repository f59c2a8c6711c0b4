#pragma once
// DNS-SD through the Avahi daemon: an entry group per advertised service, a
// service browser per browsed type with a resolver for every instance it
// reports. The Avahi client runs on a threaded poll of its own; whatever it
// reports is posted to the caller's queue.
//
// The daemon may be missing or go away at any time. The client then waits
// for it (AVAHI_CLIENT_NO_FAIL), reports `waiting`, and once the daemon is
// there again registers every service and starts every browser anew by
// itself. Without a system bus at all it tries again every few seconds.
// A name that another computer (or program) already advertises is replaced
// by Avahi's alternative ("Name #2"), which `ready` reports.

#include "discovery/DnsSd.h"

namespace quorvel {

class AvahiDnsSd final : public DnsSd {
public:
    // How long to wait before trying again when there is no system bus.
    static constexpr Seconds busRetryDelay = 2.0;
    // How long a service that could not be resolved waits before it is asked
    // for again, for as long as the browser still lists it.
    static constexpr Seconds resolveAgainDelay = 5.0;

    static std::shared_ptr<AvahiDnsSd> make();
    ~AvahiDnsSd() override;
    AvahiDnsSd(const AvahiDnsSd&) = delete;
    AvahiDnsSd& operator=(const AvahiDnsSd&) = delete;

    std::shared_ptr<DnsSdAdvertisement> advertise(const DnsSdService& service, std::shared_ptr<Queue> queue,
                                                  DnsSdStateHandler onState) override;
    std::shared_ptr<DnsSdBrowser> browse(const std::string& type, std::shared_ptr<Queue> queue,
                                         DnsSdStateHandler onState, DnsSdResultsHandler onResults) override;

    class Core;

private:
    explicit AvahiDnsSd(std::shared_ptr<Core> core);
    const std::shared_ptr<Core> core_;
};

}  // namespace quorvel
