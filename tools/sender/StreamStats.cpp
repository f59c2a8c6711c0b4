/*
 * Collects the times of one stream as they happen and boils them down to a single line of figures.
 * accepted, sent and observe feed it; line works everything out afresh from the stored values and
 * changes nothing. All times passed in have to come from the same clock, since they are subtracted
 * from one another.
 */
#include "StreamStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel {

namespace {

// Sorts its own copy, so the caller's order stays. With four values and q = 0.5 it picks index 2,
// the third smallest; the cap keeps q = 1 inside the list.
Seconds quantile(std::vector<Seconds> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

}  // namespace

void StreamStats::observe(const Control& message, Seconds at) {
    if (auto* shown = message.as<Control::FrameShown>()) {
        // Both values are set together and once, so firstPicture may rely on the second when the
        // first is there.
        if (!firstShown_ && acceptedAt_) {
            firstShown_ = at - *acceptedAt_;
            firstAcknowledged_ = shown->value;
        }
        latencies_.push_back(at - shown->value);
    } else if (auto* stats = message.as<Control::ReceiverStats>()) {
        fps_.push_back(stats->fps);
    } else if (message.is<Control::RequestKeyframe>()) {
        ++keyframeRequests_;
    }
}

void StreamStats::sent(Seconds timestamp, Seconds at) {
    if (sent_.size() < sentKept) sent_.emplace_back(timestamp, at);
    encodes_.push_back(at - timestamp);
}

// Example: accept at 10.0, first frame handed over at 10.1, the acknowledged one at 10.2, its
// answer at 10.25. That gives 0.25 - (10.2 - 10.1) = 0.15 s.
std::optional<Seconds> StreamStats::firstPicture() const {
    if (!firstShown_ || sent_.empty()) return std::nullopt;
    for (const auto& [timestamp, at] : sent_)
        // The timestamp went through JSON and back.
        if (std::abs(timestamp - *firstAcknowledged_) < 1e-6) return *firstShown_ - (at - sent_.front().second);
    return std::nullopt;
}

std::string StreamStats::line() const {
    // The receiver's rate once the stream runs: the reports after the first.
    double fps = 0;
    // A single report leaves the rate at 0.
    if (fps_.size() > 1) {
        for (std::size_t i = 1; i < fps_.size(); ++i) fps += fps_[i];
        fps /= double(fps_.size() - 1);
    }
    const auto ms = [](std::optional<Seconds> s) { return s ? *s * 1e3 : -1.0; };
    std::optional<Seconds> firstKeyframe;
    if (acceptedAt_ && !sent_.empty()) firstKeyframe = sent_.front().second - *acceptedAt_;
    char text[384];
    std::snprintf(text, sizeof text,
                  "Statistik: shown=%zu median_ms=%.3f p99_ms=%.3f encode_median_ms=%.3f encode_p99_ms=%.3f "
                  "first_shown_ms=%.3f first_keyframe_ms=%.3f first_picture_ms=%.3f fps=%.2f keyframe_requests=%ld",
                  latencies_.size(), quantile(latencies_, 0.5) * 1e3, quantile(latencies_, 0.99) * 1e3,
                  quantile(encodes_, 0.5) * 1e3, quantile(encodes_, 0.99) * 1e3, ms(firstShown_), ms(firstKeyframe),
                  ms(firstPicture()), fps, keyframeRequests_);
    return text;
}

}  // namespace quorvel
