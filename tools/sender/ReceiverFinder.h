#pragma once
// Finds a receiver by browsing for the service: the one with the given name,
// or without a name the first that can take a picture now. Reports once: the
// peer, or none when the time ran out first.
//
// Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/DiscoveredPeer.h"
#include "discovery/DnsSd.h"
#include "platform/dispatch/Queue.h"

namespace quorvel {

class ReceiverFinder : public std::enable_shared_from_this<ReceiverFinder> {
public:
    using Found = std::function<void(std::optional<DiscoveredPeer>)>;

    // `myID` is the sender's own id, whose advertisement is never taken.
    static std::shared_ptr<ReceiverFinder> find(std::shared_ptr<DnsSd> dnsSd, std::string name, std::string myID,
                                                Seconds timeout, Found found);
    void cancel();

    // The receiver to take from one peer list, if any.
    static std::optional<DiscoveredPeer> choose(const std::vector<DiscoveredPeer>& peers, const std::string& name);

private:
    ReceiverFinder(std::string name, std::string myID, Found found);
    void finish(std::optional<DiscoveredPeer> peer);

    const std::string name_;
    const std::string myID_;
    Found found_;
    std::shared_ptr<DnsSdBrowser> browser_;
    Timer timeout_;
};

}  // namespace quorvel
