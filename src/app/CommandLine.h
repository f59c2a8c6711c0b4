#pragma once
// What the program was asked to do from the shell:
//
//   quorvel-empfaenger            start (or show the running one's window)
//   quorvel-empfaenger --show     show the running one's window (start if none runs)
//   quorvel-empfaenger --quit     ask the running one to quit
//   quorvel-empfaenger --version  print the version and end
//   quorvel-empfaenger --help     print the usage and end
//
// The program also answers one option of its own, never typed by a user:
// the renderer question it asks itself in a child (session/RendererProbe.h).
//
// One option at most; anything else is refused with a message and exit code
// 2, before a window, a file or another instance is touched.

#include <span>
#include <string>
#include <string_view>

namespace quorvel {

struct CommandLine {
    enum class Action { run, show, quit, version, help, refuse, probeRenderer };

    // The exit code of arguments that cannot be used.
    static constexpr int usageError = 2;

    Action action = Action::run;
    // When refused: the lines for standard error, translated.
    std::string error;

    // `args` without the program's own name.
    static CommandLine parse(std::span<const std::string_view> args, std::string_view program);
    static CommandLine parse(int argc, char** argv);

    // The text of --help, translated, ending with a line feed.
    static std::string usage(std::string_view program);
};

}  // namespace quorvel
