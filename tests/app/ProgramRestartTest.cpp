// The restart after an update: which file it starts, and that the new
// program inherits nothing but the standard descriptors.

#include "app/ProgramRestart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/TempDir.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// The descriptors a process has open, by number.
std::set<int> openDescriptors(pid_t pid) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
}

}  // namespace

TEST(ProgramRestartTest, theProgramsOwnFileIsResolvedAtStartNotLookedUpByName) {
    // A bare name that PATH would find as something else entirely.
    quorvel::testing::TempDir dir;
    std::ofstream(dir / "quorvel-empfaenger") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / "quorvel-empfaenger", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    char name[] = "quorvel-empfaenger", option[] = "--show";
    char* argv[] = {name, option, nullptr};
    const ProgramRestart restart = ProgramRestart::ofThisProgram(2, argv);
    ::setenv("PATH", oldPath.c_str(), 1);

    EXPECT_TRUE(restart.file().is_absolute());
    EXPECT_EQ(fs::canonical(restart.file()), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(restart.args(), (std::vector<std::string>{"quorvel-empfaenger", "--show"}));
}

TEST(ProgramRestartTest, theNewProgramInheritsOnlyTheStandardDescriptors) {
    const fs::path sleep = fs::canonical("/bin/sleep");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What a running receiver holds without close-on-exec: a listening
        // socket, a connection's, a file.
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        ::listen(listening, 1);
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        ::open("/proc/self/status", O_RDONLY);
        ProgramRestart(sleep, {"sleep", "30"}).exec();
        ::_exit(127);
    }
    // The child has become the new program once its file is the one asked for.
    std::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) != sleep &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec), sleep);
    EXPECT_EQ(openDescriptors(child), (std::set<int>{0, 1, 2}));
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cmdline), {}), std::string("sleep\0" "30\0", 9));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProgramRestartTest, aFailedRestartSaysWhyAndLeavesEverythingOpen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const std::string why = ProgramRestart("/nonexistent/quorvel-empfaenger", {"quorvel-empfaenger"}).exec();
    EXPECT_EQ(why, "/nonexistent/quorvel-empfaenger: No such file or directory");
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the program goes on with what it had";
    ::close(fd);
    EXPECT_EQ(ProgramRestart({}, {"quorvel-empfaenger"}).exec(), "eigene Programmdatei unbekannt");
}
