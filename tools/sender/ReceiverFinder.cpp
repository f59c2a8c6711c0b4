/*
 * Browses for receivers and arms a timeout at the same time; whichever yields a result first goes
 * through finish(), which stops both and calls the callback. Each new result list is searched
 * afresh by choose(), and a list without a match simply leaves the search running.
 */
#include "ReceiverFinder.h"

#include "discovery/Discovery.h"
#include "base/Log.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Weak.h"

namespace quorvel {

ReceiverFinder::ReceiverFinder(std::string name, std::string myID, Found found)
    : name_(std::move(name)), myID_(std::move(myID)), found_(std::move(found)) {}

std::shared_ptr<ReceiverFinder> ReceiverFinder::find(std::shared_ptr<DnsSd> dnsSd, std::string name,
                                                     std::string myID, Seconds timeout, Found found) {
    std::shared_ptr<ReceiverFinder> finder(new ReceiverFinder(std::move(name), std::move(myID), std::move(found)));
    auto main = MainQueue::get();
    finder->browser_ = dnsSd->browse(
        std::string(Discovery::serviceType), main,
        [](const DnsSdState& state) { Log::system("Browser-Status " + state.text()); },
        weakly(finder, [](ReceiverFinder& f, const std::vector<DnsSdResult>& results) {
            if (auto peer = choose(Discovery::peers(results, f.myID_), f.name_)) f.finish(std::move(peer));
        }));
    finder->timeout_ = main->after(timeout, weakly(finder, [](ReceiverFinder& f) { f.finish(std::nullopt); }));
    return finder;
}

std::optional<DiscoveredPeer> ReceiverFinder::choose(const std::vector<DiscoveredPeer>& peers,
                                                     const std::string& name) {
    for (const auto& peer : peers) {
        if (peer.endpoints.empty()) continue;
        // A peer asked for by name is taken even if canReceive() is false; that test only counts
        // when no name was given.
        if (name.empty() ? peer.canReceive() : peer.name == name) return peer;
    }
    return std::nullopt;
}

// Cancelling also calls the callback, with no peer, unless a result was already reported.
void ReceiverFinder::cancel() { finish(std::nullopt); }

void ReceiverFinder::finish(std::optional<DiscoveredPeer> peer) {
    // An empty found_ marks the search as finished, so a late result or timeout does nothing.
    if (!found_) return;
    timeout_.cancel();
    if (browser_) browser_->cancel();
    auto found = std::move(found_);
    // A moved-from std::function is in an unspecified state, so it is cleared explicitly, and
    // before the call, in case the callback reenters cancel().
    found_ = nullptr;
    found(std::move(peer));
}

}  // namespace quorvel
