/*
 * Averages decode times over a window that restarts when full, and answers at most once with a
 * number of frame threads.
 */
#include "session/DecoderThreads.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

void DecoderThreads::record(Seconds decodeTime) {
    if (warmedUp_ < warmUp) {
        ++warmedUp_;
        return;
    }
    if (recorded_ == window) {
        // A new window: one slow stretch long ago is no reason now.
        recorded_ = 0;
        sum_ = 0;
    }
    ++recorded_;
    sum_ += decodeTime;
}

// Needs a full window, so it can answer only between the 30th decode and the next, which starts a
// new one.
std::optional<int> DecoderThreads::frameThreadsWanted(Seconds frameInterval) { return judge(frameInterval, window); }

std::optional<int> DecoderThreads::frameThreadsWantedBehind(Seconds frameInterval) {
    return judge(frameInterval, fewest);
}

std::optional<int> DecoderThreads::judge(Seconds frameInterval, int fewestDecodes) {
    if (moved_ || recorded_ < fewestDecodes || frameInterval <= 0) return std::nullopt;
    const Seconds mean = sum_ / recorded_;
    const int most = std::min(cores_, mostFrameThreads);
    if (mean <= frameInterval || most < 2) return std::nullopt;
    moved_ = true;
    // A mean of 50 ms at 20 ms a frame gives 1.25 * 50 / 20 = 3.125, so 4 threads.
    const int need = int(std::ceil(headroom * mean / frameInterval));
    return std::clamp(need, 2, most);
}

}  // namespace quorvel
