/*
 * Formats one set of figures in two ways: translated lines for the overlay and a single key=value
 * line for the log. Both turn seconds into milliseconds and put a dash where a value is absent,
 * but they round differently. Neither changes the figures.
 */
#include "session/StreamStatistics.h"

#include <cstdio>

#include "settings/Loc.h"

namespace quorvel {

namespace {

// Text beyond 31 characters is cut off, since snprintf stays within the buffer and ends it with a
// null.
std::string fixed(double value, int places) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// Gives the number without its unit, which the callers' texts add: 0.0125 s becomes "12.5".
std::string ms(std::optional<Seconds> s, int places = 1) { return s ? fixed(*s * 1000, places) : "–"; }

std::string codecName(std::optional<VideoCodec> codec) {
    if (!codec) return "–";
    return *codec == VideoCodec::hevc ? "HEVC" : "H.264";
}

}  // namespace

std::vector<std::string> StreamStatistics::overlayLines() const {
    std::vector<std::string> lines;
    // Without a codec the hardware flag has no decoder to describe, so it is not looked at.
    const std::string decoder = !codec ? "–" : hardware ? L("Hardware") : L("Software");
    lines.push_back(L("Bild %@ × %@, %@, Decoder: %@", std::to_string(width), std::to_string(height),
                      codecName(codec), decoder));
    lines.push_back(L("Bilder/s: empfangen %@, dekodiert %@, gezeichnet %@, ersetzt %@", fixed(received, 0),
                      fixed(decoded, 0), fixed(drawn, 0), fixed(replaced, 0)));
    lines.push_back(L("Nicht dekodiert: %@, Keyframe-Anfragen: %@", std::to_string(undecoded),
                      std::to_string(keyframeRequests)));
    // Megabits are decimal: 12,500,000 bits a second shows as 12.50.
    lines.push_back(L("Netz: %@ Mbit/s, Umlaufzeit %@ ms", fixed(bitsPerSecond / 1e6, 2), ms(roundTrip, 2)));
    // Passes an absent summary on as an absent duration, so that ms() prints the dash instead of a
    // misleading zero.
    auto mean = [](const std::optional<TimingWindow::Summary>& t) { return ms(t ? std::optional(t->mean) : std::nullopt); };
    auto p99 = [](const std::optional<TimingWindow::Summary>& t) { return ms(t ? std::optional(t->p99) : std::nullopt); };
    lines.push_back(L("Dekodieren: %@ ms (p99 %@ ms)", mean(decode), p99(decode)));
    lines.push_back(L("Warten aufs Zeichnen: %@ ms (p99 %@ ms)", mean(wait), p99(wait)));
    lines.push_back(L("Audiopuffer: %@ ms", ms(audioBuffered, 0)));
    return lines;
}

std::string StreamStatistics::logLine() const {
    // Uses a plain hyphen, unlike the overlay's longer dash, and takes the places from each
    // caller.
    auto opt = [](const std::optional<Seconds>& s, int places) { return s ? fixed(*s * 1000, places) : "-"; };
    auto mean = [](const std::optional<TimingWindow::Summary>& t) {
        return t ? std::optional<Seconds>(t->mean) : std::nullopt;
    };
    auto p99 = [](const std::optional<TimingWindow::Summary>& t) {
        return t ? std::optional<Seconds>(t->p99) : std::nullopt;
    };
    // Keys and words bypass L(), so the line reads the same whatever the user's language. The rate
    // is in kilobits here: 12,500,000 bits a second gives kbit=12500.0.
    return "bild=" + std::to_string(width) + "x" + std::to_string(height) +
           " codec=" + (codec ? toString(*codec) : std::string("-")) +
           " decoder=" + (!codec ? "-" : hardware ? "hardware" : "software") +
           " empfangen=" + fixed(received, 1) + " dekodiert=" + fixed(decoded, 1) +
           " gezeichnet=" + fixed(drawn, 1) + " ersetzt=" + fixed(replaced, 1) +
           " nicht_dekodiert=" + std::to_string(undecoded) + " keyframe_anfragen=" + std::to_string(keyframeRequests) +
           " kbit=" + fixed(bitsPerSecond / 1000, 1) + " rtt_ms=" + opt(roundTrip, 3) +
           " dekodieren_ms=" + opt(mean(decode), 2) + " dekodieren_p99_ms=" + opt(p99(decode), 2) +
           " warten_ms=" + opt(mean(wait), 2) + " warten_p99_ms=" + opt(p99(wait), 2) +
           " audiopuffer_ms=" + opt(audioBuffered, 0);
}

}  // namespace quorvel
