/*
 * Posts 100 numbered tasks from a second thread into a real Qt event loop and checks that they ran
 * in order on the main thread.
 */
#include "platform/dispatch/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <thread>

#include "platform/dispatch/MainQueue.h"

using namespace quorvel;

TEST(QtMainQueueTest, tasksFromAnyThreadRunInOrderOnTheMainThread) {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    auto main = QtMainQueue::make();
    MainQueue::use(main);
    const auto mainThread = std::this_thread::get_id();

    std::vector<int> order;
    // Needs no atomic while tasks run on the main thread; it is read after the loop has ended.
    bool allOnMain = true;
    std::thread poster([&] {
        EXPECT_FALSE(main->isCurrent());
        for (int i = 0; i < 100; ++i) {
            main->async([&, i] {
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread && main->isCurrent();
                order.push_back(i);
            });
        }
        // A delayed task through the real clock ends the loop.
        main->after(0.02, [] { QCoreApplication::quit(); });
    });
    // Exit code 1 makes the rc check below fail if the quit never arrives.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });  // never hang the suite
    int rc = QCoreApplication::exec();
    poster.join();
    MainQueue::use(nullptr);

    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(allOnMain);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}
