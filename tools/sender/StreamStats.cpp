#include "StreamStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel {

void StreamStats::observe(const Control& message, Seconds at) {
    if (auto* shown = message.as<Control::FrameShown>()) {
        if (!firstShown_ && acceptedAt_) {
            firstShown_ = at - *acceptedAt_;
            firstAcknowledged_ = shown->value;
        }
        latencies_.push_back(at - shown->value);
    } else if (auto* stats = message.as<Control::ReceiverStats>()) {
        fps_.push_back(stats->fps);
    }
}

void StreamStats::sent(Seconds timestamp, Seconds at) {
    if (sent_.size() < sentKept) sent_.emplace_back(timestamp, at);
}

std::optional<Seconds> StreamStats::firstPicture() const {
    if (!firstShown_ || sent_.empty()) return std::nullopt;
    for (const auto& [timestamp, at] : sent_)
        // The timestamp went through JSON and back.
        if (std::abs(timestamp - *firstAcknowledged_) < 1e-6) return *firstShown_ - (at - sent_.front().second);
    return std::nullopt;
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
    const auto ms = [](std::optional<Seconds> s) { return s ? *s * 1e3 : -1.0; };
    std::optional<Seconds> firstKeyframe;
    if (acceptedAt_ && !sent_.empty()) firstKeyframe = sent_.front().second - *acceptedAt_;
    char text[320];
    std::snprintf(text, sizeof text,
                  "Statistik: shown=%zu median_ms=%.3f p99_ms=%.3f first_shown_ms=%.3f first_keyframe_ms=%.3f "
                  "first_picture_ms=%.3f fps=%.2f",
                  sorted.size(), at(0.5) * 1e3, at(0.99) * 1e3, ms(firstShown_), ms(firstKeyframe),
                  ms(firstPicture()), fps);
    return text;
}

}  // namespace quorvel
