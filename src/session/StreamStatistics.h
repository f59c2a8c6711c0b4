#pragma once
// What the statistics overlay shows and the statistics line logs: one
// gathered value a second, formatted in this one place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Time.h"
#include "protocol/Control.h"
#include "session/TimingWindow.h"

namespace quorvel {

struct StreamStatistics {
    std::int64_t width = 0, height = 0;  // of the stream's configuration
    std::optional<VideoCodec> codec;     // of the decoder that last put out a picture
    bool hardware = false;               // that decoder ran on the graphics card
    // Pictures a second: arrived from the network, put out by the decoder,
    // drawn on the screen, and replaced by a newer one before they were drawn.
    double received = 0, decoded = 0, drawn = 0, replaced = 0;
    // Since the session began.
    std::int64_t undecoded = 0, keyframeRequests = 0;
    double bitsPerSecond = 0;  // of the video that arrived
    std::optional<Seconds> roundTrip;  // the connection's, as the kernel measures it
    std::optional<TimingWindow::Summary> decode, wait;  // decoding, and decoded to drawn
    std::optional<Seconds> audioBuffered;  // while sound plays

    // The overlay's lines, in the user's language.
    std::vector<std::string> overlayLines() const;
    // The log line's figures, as key=value pairs.
    std::string logLine() const;
};

}  // namespace quorvel
