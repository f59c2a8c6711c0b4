/*
 * Keeps recent durations in a queue shared under one lock: recording appends and caps the count,
 * summarising drops the outdated ones and calculates on a copy.
 */
#include "session/TimingWindow.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace quorvel {

void TimingWindow::record(Seconds at, Seconds duration) {
    // A single NaN would spoil the mean and break the ordering nth_element relies on.
    if (!std::isfinite(duration) || duration < 0) return;
    std::lock_guard lock(sampleLock_);
    samples_.emplace_back(at, duration);
    if (samples_.size() > maxSamples) samples_.pop_front();
}

std::optional<TimingWindow::Summary> TimingWindow::summary(Seconds now) {
    std::vector<Seconds> durations;
    {
        // Held only for trimming and copying, so recording need not wait for the arithmetic.
        std::lock_guard lock(sampleLock_);
        while (!samples_.empty() && samples_.front().first < now - span) samples_.pop_front();
        durations.reserve(samples_.size());
        for (const auto& [at, duration] : samples_) durations.push_back(duration);
    }
    // Also keeps the division and the rank's minus one off a zero count.
    if (durations.empty()) return std::nullopt;
    Summary s;
    s.count = durations.size();
    s.mean = std::accumulate(durations.begin(), durations.end(), 0.0) / double(s.count);
    // The nearest rank: the smallest duration that at least 99 % do not exceed.
    const auto rank = std::size_t(std::ceil(0.99 * double(s.count))) - 1;
    // Orders only as far as needed: 150 durations give index 148.
    std::nth_element(durations.begin(), durations.begin() + std::ptrdiff_t(rank), durations.end());
    s.p99 = durations[rank];
    return s;
}

void TimingWindow::clear() {
    std::lock_guard lock(sampleLock_);
    samples_.clear();
}

}  // namespace quorvel
