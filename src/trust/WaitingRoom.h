#pragma once
// The places of connections that have not said hello yet, and whom to drop
// when a newcomer finds them all taken.
//
// An honest sender says hello one round trip after it connects, so a flood
// must not shorten the life of a place to less than that. Dropping the
// oldest would (a place then lives places / rate seconds). Instead a victim
// is picked at random, where the flood is: from the prefix (/24, /64) that
// holds the most places, its address that holds the most, and of that
// address's connections any one. A flood thereby mostly displaces itself,
// and a sender alone on its address, or its network, is almost never picked;
// where the flood shares the sender's address the pick is at random among
// all of them, so that a place still lives places / rate seconds on average.
// A connection that has said hello has left the room: it is never dropped
// for a newcomer.
//
// Not thread-safe; the gate uses it on the main queue.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

class WaitingRoom {
public:
    using Id = std::uint64_t;

    // `seed` fixes the picks, for tests.
    explicit WaitingRoom(std::size_t places, std::optional<std::uint32_t> seed = std::nullopt);

    // A newcomer from `host`. When that leaves more than `places` waiting,
    // returns the one that has to go instead (possibly the newcomer itself),
    // which has then left the room already.
    std::optional<Id> enter(Id id, const std::string& host);
    // Said hello or ended; nothing when it is not (any more) in the room.
    void leave(Id id);

    std::size_t size() const { return where_.size(); }
    std::size_t places() const { return places_; }
    // How many of those waiting came from `host`.
    std::size_t from(const std::string& host) const;

private:
    struct Network {
        std::size_t count = 0;
        std::unordered_map<std::string, std::vector<Id>> hosts;
    };
    struct Place {
        std::string prefix;
        std::string host;
        std::size_t index;  // in its host's list
    };

    Id pick();

    const std::size_t places_;
    std::mt19937 random_;
    std::unordered_map<std::string, Network> networks_;
    std::unordered_map<Id, Place> where_;
};

}  // namespace quorvel
