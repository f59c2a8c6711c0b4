// One receiver per user, in one process standing in for two launches: the
// lock and the socket are the real ones, in a folder of the test's own.

#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>

#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char arg0[] = "singleinstance_test";
    static char* argv[] = {arg0, nullptr};
    new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` or a real-time limit.
template <class Done>
bool spinUntil(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
    return done();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ensureApplication(); }
    QString dir() const { return QString::fromStdString(temp.path().string()); }
    TempDir temp;
};

}  // namespace

TEST_F(SingleInstanceTest, aSecondLaunchAsksTheFirstToShowItsWindowAndEnds) {
    int shows = 0;
    auto first = std::make_unique<SingleInstance>(dir());
    ASSERT_EQ(first->claim([&](SingleInstance::Request r) {
        EXPECT_EQ(r, SingleInstance::Request::show);
        ++shows;
    }),
              SingleInstance::Outcome::first);

    for (int launch = 1; launch <= 2; ++launch) {
        SingleInstance second(dir());
        EXPECT_EQ(second.claim([](SingleInstance::Request) { ADD_FAILURE() << "the second launch was asked"; }),
                  SingleInstance::Outcome::handedOver);
        EXPECT_TRUE(spinUntil([&] { return shows == launch; }));
    }

    // Once the first has let go (before a restart into an update) or ended,
    // the next launch is the receiver.
    first->release();
    {
        SingleInstance restarted(dir());
        EXPECT_EQ(restarted.claim([](SingleInstance::Request) {}), SingleInstance::Outcome::first);
    }
    first.reset();
    SingleInstance next(dir());
    EXPECT_EQ(next.claim([](SingleInstance::Request) {}), SingleInstance::Outcome::first);
}

TEST_F(SingleInstanceTest, aQuitRequestReachesTheRunningOneAndTellingNobodyFindsNobody) {
    // Nobody runs: the request goes nowhere, and nobody is left holding the lock.
    EXPECT_EQ(SingleInstance(dir()).tell(SingleInstance::Request::quit), SingleInstance::Told::notRunning);
    std::vector<SingleInstance::Request> requests;
    auto first = std::make_unique<SingleInstance>(dir());
    ASSERT_EQ(first->claim([&](SingleInstance::Request r) { requests.push_back(r); }),
              SingleInstance::Outcome::first);

    EXPECT_EQ(SingleInstance(dir()).tell(SingleInstance::Request::show), SingleInstance::Told::done);
    // The one asked to quit runs in this very process and cannot end while
    // the request waits for it: told, but not ended in time.
    EXPECT_EQ(SingleInstance(dir()).tell(SingleInstance::Request::quit, 50), SingleInstance::Told::failed);
    EXPECT_TRUE(spinUntil([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests, (std::vector<SingleInstance::Request>{SingleInstance::Request::show,
                                                              SingleInstance::Request::quit}));
    // Once it has ended, the lock is free.
    first.reset();
    EXPECT_EQ(SingleInstance(dir()).tell(SingleInstance::Request::quit), SingleInstance::Told::notRunning);
}

TEST_F(SingleInstanceTest, aLockLeftByAReceiverThatDiedIsTakenOver) {
    // A receiver that was killed: its lock file and socket stay behind.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        QLockFile lock(QDir(dir()).filePath(SingleInstance::lockName));
        ::_exit(lock.tryLock(0) ? 0 : 1);  // no unlock: as if killed
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(QDir(dir()).filePath(SingleInstance::lockName)));

    int shows = 0;
    SingleInstance again(dir());
    EXPECT_EQ(again.claim([&](SingleInstance::Request) { ++shows; }), SingleInstance::Outcome::first);
    SingleInstance later(dir());
    EXPECT_EQ(later.claim([](SingleInstance::Request) {}), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(spinUntil([&] { return shows == 1; }));
}
