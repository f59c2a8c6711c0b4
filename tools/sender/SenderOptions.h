#pragma once
// What the development sender is told on its command line. It stands in for
// the sending program in demos and whole-program tests, so every choice that
// program makes by itself (whom to connect to, how to introduce itself, what
// to stream) is an option here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VideoEncoder.h"
#include "platform/dispatch/Time.h"
#include "protocol/Control.h"

namespace quorvel {

// Sound sent alongside the picture: a tone, or a WAV file in its place.
struct AudioSettings {
    double toneHz = 440;
    std::optional<std::filesystem::path> wav;
};

struct StreamSettings : VideoSettings {
    // A video file to send instead of the test pattern; it loops at its end.
    std::optional<std::filesystem::path> file;
    // An H.264 or HEVC file whose coded pictures are sent as they are, in
    // place of the encoder's; codec, size, frame rate and bit depth are then
    // the file's own. It loops at its end too.
    std::optional<std::filesystem::path> codedFile;
    // Sends the sender's cursor image and a moving cursor position as well.
    bool cursor = false;
    std::optional<AudioSettings> audio;
};

struct SenderOptions {
    // Where to connect: a host and port, or a receiver found by browsing
    // (the one named `browseName`, or the first that can receive).
    std::optional<std::string> host;
    std::uint16_t port = 0;
    bool browse = false;
    std::string browseName;
    Seconds browseTimeout = 10;

    // How the sender introduces itself; absent values come from this
    // computer, the id from the trust directory.
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::filesystem::path trustDir;

    Intent intent = Intent::push;
    bool known = false;
    // Confirms the pairing code without asking.
    bool confirm = false;

    std::optional<StreamSettings> stream;
    // Tells the receiver after its accept whether it now controls this
    // computer (controlMode), as the sending program does.
    std::optional<bool> controlMode;
    // How long to stream before saying bye; absent: until interrupted.
    std::optional<Seconds> seconds;
    // Prints the receiver's acknowledgement latencies and frame rates at the end.
    bool stats = false;
    // Writes the capture time (media clock, seconds) of every video frame
    // sent, one a line in sending order, for measurements that find the
    // frames again on the receiver's screen; with a coded file, each line
    // has the picture's number in the file after the time.
    std::optional<std::filesystem::path> sentLog;

    // Asks for the receiver's diagnostics after the accept and prints this
    // many of its log's last lines and the names of its crash reports.
    std::optional<std::size_t> diagnostics;
    static constexpr std::size_t defaultDiagnosticsLines = 20;

    // Sent after the accept, in the order given: brightness and volume to
    // set (the receiver answers each with its levels, which are printed),
    // display sleep and wake.
    std::vector<Control> requests;
    // Prints every control message from the receiver outside pairing, as
    // its JSON text (for tests that check what the receiver says).
    bool printMessages = false;
    // Sends one ping with this value after the accept.
    std::optional<double> ping;

    // The options, or why they cannot be used.
    static std::variant<SenderOptions, std::string> parse(const std::vector<std::string>& arguments);
    static std::string usage();
    // $XDG_DATA_HOME/QuorvelSender (default ~/.local/share/QuorvelSender).
    static std::filesystem::path defaultTrustDir();
};

}  // namespace quorvel
