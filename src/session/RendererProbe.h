#pragma once
// What the graphics driver calls itself, asked in a short-lived process of
// its own where the program can run one. Loading an OpenGL driver costs the
// process for good: Mesa's software renderer maps LLVM (some 50 MB resident)
// and never unloads it, and the software drawing that such a renderer leads
// to has no use for it. The child asks, prints the answer and ends, so only
// a receiver that then draws with OpenGL carries the driver.

#include <chrono>
#include <optional>
#include <string>

namespace quorvel {

class RendererProbe {
public:
    // The hidden option the program answers in a child (see answer()).
    static constexpr const char* option = "--renderer-probe";
    // A driver that hangs costs the first session this long at most.
    static constexpr std::chrono::milliseconds childTimeout{5000};

    // The program that answers `option`; the application names its own
    // file at start. Without one (test programs) the question is asked in
    // this process.
    static void answeredBy(std::string program);

    // The renderer's name, none where no context could be made. Asked once,
    // the first time, and kept: the driver does not change while the
    // program runs.
    static std::optional<std::string> renderer();

    // Asks `program option` and reads its answer; none when it made no
    // context, failed, or did not answer within `timeout` (it is then ended).
    static std::optional<std::string> inChild(const std::string& program,
                                              std::chrono::milliseconds timeout = childTimeout);
    // Asks in this process: loads the driver here.
    static std::optional<std::string> inProcess();

    // What the child runs: a GUI application of its own on the session's
    // display, the question, the answer as one line on standard output.
    // Exit code 0 with a renderer, 1 without.
    static int answer(int argc, char** argv);
};

}  // namespace quorvel
