// What the program makes of its arguments, before it touches anything.

#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/Loc.h"

using namespace quorvel;

namespace {

// Feeds literal argument lists to CommandLine::parse and compares the chosen action and the
// complete error text. The lists go through this helper with one fixed program name, the same one
// refusal() puts into its hint; the argv form is tested separately, with a full path.
CommandLine parsed(std::vector<std::string_view> args) { return CommandLine::parse(args, "quorvel-empfaenger"); }

// The comparison is exact, so both line ends count: the reason, then the help hint, each on its
// own line.
std::string refusal(const std::string& why) {
    return why + "\n" + L("Mehr dazu: %@ --help", "quorvel-empfaenger") + "\n";
}

}  // namespace

TEST(CommandLineTest, eachOptionNamesItsActionAndAnythingElseIsRefused) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string_view> args;
        A action;
        std::string error;
    };
    // Near misses matter here: no argument runs the program but an empty one is refused,
    // "--version=" counts as carrying a value although nothing follows the sign, and "--shows"
    // must not pass as "--show".
    const Case cases[] = {
        {{}, A::run, ""},
        {{"--show"}, A::show, ""},
        {{"--quit"}, A::quit, ""},
        {{"--version"}, A::version, ""},
        {{"--help"}, A::help, ""},
        {{"-h"}, A::help, ""},
        {{"--show=x"}, A::refuse, refusal(L("Die Option %@ nimmt keinen Wert an.", "--show"))},
        {{"--version="}, A::refuse, refusal(L("Die Option %@ nimmt keinen Wert an.", "--version"))},
        {{"--shows"}, A::refuse, refusal(L("Unbekannte Option: %@", "--shows"))},
        {{"-platform"}, A::refuse, refusal(L("Unbekannte Option: %@", "-platform"))},
        {{"bild.png"}, A::refuse, refusal(L("Unbekannte Option: %@", "bild.png"))},
        {{""}, A::refuse, refusal(L("Unbekannte Option: %@", ""))},
        {{"--show", "--quit"}, A::refuse, refusal(L("Nur eine Option auf einmal."))},
    };
    for (const auto& c : cases) {
        const CommandLine result = parsed(c.args);
        // front() on an empty vector is undefined, hence the substitute label.
        const std::string shown = c.args.empty() ? "(none)" : std::string(c.args.front());
        EXPECT_EQ(result.action, c.action) << shown;
        EXPECT_EQ(result.error, c.error) << shown;
    }
}

TEST(CommandLineTest, theProgramIsNamedByItsFileNameAndTheUsageListsEveryOption) {
    // Writable arrays, because argv holds char* and string literals are const. The directory must
    // be gone from the expected hint.
    char program[] = "/usr/bin/quorvel-empfaenger", option[] = "--bunt";
    char* argv[] = {program, option, nullptr};
    EXPECT_EQ(CommandLine::parse(2, argv).error, refusal(L("Unbekannte Option: %@", "--bunt")));

    const std::string usage = CommandLine::usage("quorvel-empfaenger");
    EXPECT_TRUE(usage.starts_with(L("Aufruf: %@ [OPTION]", "quorvel-empfaenger") + "\n")) << usage;
    for (const char* name : {"--show", "--quit", "--version", "--help"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    EXPECT_TRUE(usage.ends_with("\n"));
}
