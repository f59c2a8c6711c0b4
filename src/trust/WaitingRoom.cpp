#include "trust/WaitingRoom.h"

#include "platform/net/AddressPrefix.h"

namespace quorvel {

WaitingRoom::WaitingRoom(std::size_t places, std::optional<std::uint32_t> seed)
    : places_(places), random_(seed ? *seed : std::random_device{}()) {}

std::optional<WaitingRoom::Id> WaitingRoom::enter(Id id, const std::string& host) {
    const std::string prefix = AddressPrefix::of(host);
    Network& network = networks_[prefix];
    auto& ids = network.hosts[host];
    where_[id] = {prefix, host, ids.size()};
    ids.push_back(id);
    ++network.count;
    if (where_.size() <= places_) return std::nullopt;
    const Id victim = pick();
    leave(victim);
    return victim;
}

void WaitingRoom::leave(Id id) {
    const auto it = where_.find(id);
    if (it == where_.end()) return;
    const Place place = it->second;
    where_.erase(it);
    const auto network = networks_.find(place.prefix);
    auto& hosts = network->second.hosts;
    const auto host = hosts.find(place.host);
    auto& ids = host->second;
    // The last one takes the leaver's slot, so that leaving costs no search.
    if (place.index + 1 != ids.size()) {
        ids[place.index] = ids.back();
        where_[ids[place.index]].index = place.index;
    }
    ids.pop_back();
    if (ids.empty()) hosts.erase(host);
    if (--network->second.count == 0) networks_.erase(network);
}

std::size_t WaitingRoom::from(const std::string& host) const {
    const auto network = networks_.find(AddressPrefix::of(host));
    if (network == networks_.end()) return 0;
    const auto it = network->second.hosts.find(host);
    return it == network->second.hosts.end() ? 0 : it->second.size();
}

// The largest network, then its largest address, ties broken at random (each
// of the k tied so far replaces the choice with chance 1/k), then any one of
// that address's connections. A scan of the networks and of one network's
// addresses: a flood comes from few networks.
WaitingRoom::Id WaitingRoom::pick() {
    auto coin = [this](std::size_t ties) { return std::uniform_int_distribution<std::size_t>(1, ties)(random_) == 1; };
    const Network* network = nullptr;
    std::size_t ties = 0;
    for (const auto& [prefix, n] : networks_) {
        if (!network || n.count > network->count) {
            network = &n;
            ties = 1;
        } else if (n.count == network->count && coin(++ties)) {
            network = &n;
        }
    }
    const std::vector<Id>* ids = nullptr;
    ties = 0;
    for (const auto& [host, list] : network->hosts) {
        if (!ids || list.size() > ids->size()) {
            ids = &list;
            ties = 1;
        } else if (list.size() == ids->size() && coin(++ties)) {
            ids = &list;
        }
    }
    return (*ids)[std::uniform_int_distribution<std::size_t>(0, ids->size() - 1)(random_)];
}

}  // namespace quorvel
