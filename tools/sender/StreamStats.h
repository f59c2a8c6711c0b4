#pragma once
// What the receiver's answers tell about a stream, for benchmarks: the time
// from a frame's capture timestamp to its acknowledgement (frameShown carries
// that timestamp back; both computers' clocks agree only when they are the
// same computer), the first acknowledgement after the accept, and the frame
// rates the receiver reported.
//
// Printed as one line, "Statistik: shown=… median_ms=… p99_ms=…
// first_shown_ms=… fps=…", for scripts to read.

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Time.h"
#include "protocol/Control.h"

namespace quorvel {

class StreamStats {
public:
    void accepted(Seconds at) { acceptedAt_ = at; }
    // Any message from the receiver, at its arrival.
    void observe(const Control& message, Seconds at);
    std::string line() const;

private:
    std::optional<Seconds> acceptedAt_;
    std::optional<Seconds> firstShown_;
    std::vector<Seconds> latencies_;
    std::vector<double> fps_;
};

}  // namespace quorvel
