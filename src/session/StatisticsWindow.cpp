/*
 * Turns growing totals into per-second rates, remembering the previous totals and their time from
 * call to call.
 */
#include "session/StatisticsWindow.h"

namespace quorvel {

StatisticsWindow::Rates StatisticsWindow::gather(Seconds now, const Totals& totals) {
    const Seconds elapsed = now - lastAt_;
    if (elapsed <= 0) return rates_;
    auto rate = [elapsed](std::uint64_t total, std::uint64_t before) {
        // A total below its predecessor counts whole: 30 after 900 gives 30, where the unsigned
        // subtraction would wrap round.
        return double(total >= before ? total - before : total) / elapsed;
    };
    rates_.received = rate(totals.received, last_.received);
    rates_.bitsPerSecond = 8 * rate(totals.receivedBytes, last_.receivedBytes);
    rates_.decoded = rate(totals.decoded, last_.decoded);
    rates_.drawn = rate(totals.drawn, last_.drawn);
    rates_.replaced = rate(totals.replaced, last_.replaced);
    last_ = totals;
    lastAt_ = now;
    return rates_;
}

}  // namespace quorvel
