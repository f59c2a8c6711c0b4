#include "StreamStats.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

void StreamStats::observe(const Control& message, Seconds at) {
    if (auto* shown = message.as<Control::FrameShown>()) {
        if (!firstShown_ && acceptedAt_) firstShown_ = at - *acceptedAt_;
        latencies_.push_back(at - shown->value);
    } else if (auto* stats = message.as<Control::ReceiverStats>()) {
        fps_.push_back(stats->fps);
    }
}

std::string StreamStats::line() const {
    std::vector<Seconds> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, std::size_t(q * sorted.size()))];
    };
    // The receiver's rate once the stream runs: the reports after the first.
    double fps = 0;
    if (fps_.size() > 1) {
        for (std::size_t i = 1; i < fps_.size(); ++i) fps += fps_[i];
        fps /= double(fps_.size() - 1);
    }
    char text[256];
    std::snprintf(text, sizeof text, "Statistik: shown=%zu median_ms=%.3f p99_ms=%.3f first_shown_ms=%.3f fps=%.2f",
                  sorted.size(), at(0.5) * 1e3, at(0.99) * 1e3, firstShown_.value_or(-1) * 1e3, fps);
    return text;
}

}  // namespace quorvel
