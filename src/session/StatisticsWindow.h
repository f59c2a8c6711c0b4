#pragma once
// Rates a second from counters that only grow: each gather takes the totals
// counted where the events happen and divides what was added since the
// gather before by the media time that passed.

#include <cstdint>

#include "platform/dispatch/Time.h"

namespace quorvel {

class StatisticsWindow {
public:
    struct Totals {
        std::uint64_t received = 0;       // video payloads from the network
        std::uint64_t receivedBytes = 0;  // their bytes
        std::uint64_t decoded = 0;        // pictures the decoder put out
        std::uint64_t drawn = 0;          // pictures drawn
        std::uint64_t replaced = 0;       // pictures replaced before they were drawn
    };
    struct Rates {
        double received = 0, bitsPerSecond = 0, decoded = 0, drawn = 0, replaced = 0;
    };

    // Counting from zero at media time `start`.
    explicit StatisticsWindow(Seconds start) : lastAt_(start) {}

    // The rates since the last gather; the same as then when no time has
    // passed. A total that went back (its counter was made anew) counts from zero.
    Rates gather(Seconds now, const Totals& totals);

private:
    Seconds lastAt_;
    Totals last_;
    Rates rates_;
};

}  // namespace quorvel
