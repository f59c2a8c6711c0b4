// The helper that every test's child processes start through.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {
namespace {

// Polls instead of blocking in wait(), so a child that hangs fails the test after `limit`. The
// running() call that returns false has also reaped the child.
bool endsWithin(const ChildProcess& child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ChildProcessTest, anEndSeenWhileAskingIsKeptAndNothingIsSignalledAfterIt) {
    ChildProcess child({"sh", "-c", "exit 3"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(endsWithin(child, std::chrono::seconds(10)));
    // The check that saw the end collected it: the status stays, and the
    // process id, free for reuse now, gets no signal.
    const auto status = child.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    // signal() asks running() first, which finds the stored status and returns false, so kill() is
    // not reached.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(), status);
}

TEST(ChildProcessTest, stopEndsARunningChildAndWaitsForIt) {
    ChildProcess child({"sleep", "60"});
    ASSERT_TRUE(child.running());
    child.stop();
    EXPECT_FALSE(child.running());
    // stop() resets the process id to -1 but keeps the wait status, so it can still be read here.
    const auto status = child.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(ChildProcessTest, captureReturnsTheOutputOfASuccessOnlyWithTheGivenEnvironment) {
    EXPECT_EQ(capture({"sh", "-c", "echo \"$QUORVEL_CHILD_TEST\""}, {"QUORVEL_CHILD_TEST=da"}), "da\n");
    EXPECT_EQ(capture({"sh", "-c", "echo partial; exit 1"}), std::nullopt);
    // The fork succeeds and the exec fails, so the child exits with 127, which capture() turns
    // into nullopt.
    EXPECT_EQ(capture({"/nonexistent/program"}), std::nullopt);
}

TEST(ChildProcessTest, aChildGetsOnlyTheEnvironmentItIsGivenWhenAskedTo) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildProcess child(Launch{.argv = {"/usr/bin/env"}, .env = {"ONLY=this"}, .onlyEnv = true, .out = fds[1]});
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // read() returns 0 only when no write end is left open, so the test's own copy has to be
    // closed before this loop.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(out, "ONLY=this\n");
    ASSERT_TRUE(child.wait());
    // A second wait() returns the stored status without calling waitpid() again.
    EXPECT_EQ(WEXITSTATUS(*child.wait()), 0);
}

}  // namespace
}  // namespace quorvel::testing
