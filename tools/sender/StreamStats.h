#pragma once
// What the receiver's answers tell about a stream, for benchmarks: the time
// from a frame's capture timestamp to its acknowledgement (frameShown carries
// that timestamp back; both computers' clocks agree only when they are the
// same computer), the first acknowledgement after the accept, and the frame
// rates the receiver reported, and how often it asked for a keyframe (each
// request costs the pictures up to that keyframe).
//
// The first picture: frameShown comes for every fourth picture only, so the
// first one's time is the first acknowledgement's, less the time the sender
// took between handing over the first frame and the acknowledged one (the
// first encodes are slow and the pacing catches up, so a fixed number of
// frame intervals would misjudge it). Set against the sender's own time from
// the accept to its first keyframe handed over (encoder opened, first
// picture encoded) in the same session, what remains is the receiver's.
//
// The sender's own share of each frame's latency, its capture timestamp to
// its hand-over (painting aside, the encode), tells the receiver's share
// apart where both run on one computer and contend for it.
//
// Printed as one line, "Statistik: shown=… median_ms=… p99_ms=…
// encode_median_ms=… encode_p99_ms=… first_shown_ms=… first_keyframe_ms=…
// first_picture_ms=… fps=… keyframe_requests=…", for scripts to read; -1
// where a figure is unknown.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Time.h"
#include "protocol/Control.h"

namespace quorvel {

class StreamStats {
public:
    void accepted(Seconds at) { acceptedAt_ = at; }
    // Any message from the receiver, at its arrival.
    void observe(const Control& message, Seconds at);
    // A frame with this capture timestamp handed to the connection.
    void sent(Seconds timestamp, Seconds at);
    std::string line() const;

    // Frames whose hand-over is remembered: more than come before the first
    // acknowledgement, however slowly the stream starts.
    static constexpr std::size_t sentKept = 64;

private:
    std::optional<Seconds> firstPicture() const;

    std::optional<Seconds> acceptedAt_;
    std::optional<Seconds> firstShown_;
    std::optional<Seconds> firstAcknowledged_;  // the capture timestamp frameShown carried
    std::vector<std::pair<Seconds, Seconds>> sent_;  // capture timestamp, handed over
    std::vector<Seconds> encodes_;                   // capture timestamp to hand-over, every frame
    std::vector<Seconds> latencies_;
    std::vector<double> fps_;
    long keyframeRequests_ = 0;
};

}  // namespace quorvel
