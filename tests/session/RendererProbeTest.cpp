// The renderer question asked in a child: what the child says is the
// answer, and a child that fails, dies or hangs is no renderer, in bounded
// time and without a process left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <signal.h>

#include "session/RendererProbe.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// A stand-in program: the script's body runs with the probe's option as $1.
std::string script(const quorvel::testing::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

}  // namespace

TEST(RendererProbeTest, theChildsFirstLineIsTheRendererAndAnythingElseIsNone) {
    quorvel::testing::TempDir dir;
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> renderer;
    };
    const Case cases[] = {
        {"answers", R"([ "$1" = --renderer-probe ] && printf 'AMD Radeon RX 580\nnoise\n')", "AMD Radeon RX 580"},
        {"no-context", "exit 1", std::nullopt},
        {"says-but-fails", "echo llvmpipe; exit 3", std::nullopt},
        {"silent", "exit 0", std::nullopt},
        {"crashes", "kill -SEGV $$", std::nullopt},
        {"complains", "echo 'cannot open display' >&2; exit 1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RendererProbe::inChild(script(dir, c.name, c.body)), c.renderer) << c.name;
    EXPECT_EQ(RendererProbe::inChild((dir / "missing").string()), std::nullopt);
}

TEST(RendererProbeTest, aChildThatHangsIsEndedAtItsTimeAndLeavesNothingBehind) {
    quorvel::testing::TempDir dir;
    quorvel::testing::CapturedLog log;
    const auto pidFile = dir / "pid";
    // Keeps its standard output open, as a driver stuck in its set-up does.
    const std::string program = script(dir, "hangs", "echo $$ >" + pidFile.string() + "; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RendererProbe::inChild(program, 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging child still runs";
    EXPECT_EQ(log.startingWith("Bild: Die Abfrage des Grafiktreibers hat nicht rechtzeitig geantwortet").size(), 1u);
}
