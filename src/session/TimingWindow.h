#pragma once
// Durations of the last few seconds (how long a picture took to decode, how
// long it waited to be drawn) and what they come to: their mean and their
// 99th percentile. Recorded from the thread where each one is measured, read
// once a second by the statistics tick.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/Time.h"

namespace quorvel {

class TimingWindow {
public:
    // What counts: the durations recorded in this many seconds before now.
    static constexpr Seconds span = 5.0;
    // Bounds the memory whatever the rate: 240 pictures a second for the span.
    static constexpr std::size_t maxSamples = 1200;

    struct Summary {
        Seconds mean = 0;
        Seconds p99 = 0;
        std::size_t count = 0;
    };

    // One duration, measured at media time `at`.
    void record(Seconds at, Seconds duration);
    // Over the span before `now`; none when nothing was recorded in it.
    std::optional<Summary> summary(Seconds now);
    void clear();

private:
    std::mutex sampleLock_;                          // guards samples_ only
    std::deque<std::pair<Seconds, Seconds>> samples_;  // (measured at, duration), oldest first
};

}  // namespace quorvel
