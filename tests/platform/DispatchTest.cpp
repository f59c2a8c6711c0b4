/*
 * Exercises task queues and their timers, first on real threads and then on a virtual clock. The
 * threaded tests share one helper that floods a queue and checks order and overlap from what the
 * tasks recorded. The virtual-time tests schedule work first and then call advance(), which runs
 * what falls due, so they need no real waiting. The last test covers callbacks bound to an owner
 * that may be gone.
 */
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/dispatch/DirectQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Weak.h"
#include "support/VirtualClock.h"

using namespace quorvel;
using quorvel::testing::VirtualClockTest;

// Hands 8 × 2000 numbered tasks to `queue` from 8 threads through
// `post(thread, task)`: each poster's tasks must run in its own order, on the
// queue, and never two at once.
template <class Post>
void expectEachPostersOrderWithoutOverlap(Queue& queue, Post post) {
    constexpr int threads = 8, perThread = 2000;
    // Has no lock: the queue's promise never to run two tasks at once is what protects it, and the
    // test thread reads it only after the drain.
    std::vector<int> seen;  // touched only on the queue
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The numbers are copied because the loops move on before the task runs; the rest
                // may be referenced because the drain below comes before these locals go.
                post(t, [&, t, i] {
                    // fetch_add returns the count before this task, so anything but 0 means
                    // another task is still inside.
                    if (inFlight.fetch_add(1) != 0) overlapped = true;
                    EXPECT_TRUE(queue.isCurrent());
                    // Packs poster and sequence into one number: thread 3, task 5 gives 6005,
                    // which splits again into 6005 / 2000 = 3 and 6005 % 2000 = 5.
                    seen.push_back(t * perThread + i);
                    inFlight.fetch_sub(1);
                });
            }
        });
    }
    // Joining first makes sure every task has been posted before the drain starts.
    for (auto& p : posters) p.join();
    queue.drain();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), std::size_t(threads * perThread));
    // Starts at -1 so that the first task expected of each thread is 0; a lost, repeated or
    // swapped task breaks the +1 step.
    std::vector<int> last(threads, -1);
    for (int v : seen) {
        int t = v / perThread, i = v % perThread;
        EXPECT_EQ(i, last[t] + 1) << "thread " << t;
        last[t] = i;
    }
}

TEST(SerialQueueTest, keepsEachPostersOrderAndNeverOverlaps) {
    auto q = SerialQueue::make("quorvel.test");
    expectEachPostersOrderWithoutOverlap(*q, [&](int, Task task) { q->async(std::move(task)); });
    EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueueTest, syncOnItselfRunsInline) {
    auto q = SerialQueue::make("quorvel.test");
    int steps = 0;
    // If the inner sync queued its task and waited, it would wait for the very task it is called
    // from and never return.
    q->sync([&] { q->sync([&] { ++steps; }); ++steps; });
    EXPECT_EQ(steps, 2);
}

TEST(DirectQueueTest, syncRunsOnTheCallerWhenIdleAndElseAfterWhatCameFirstWithoutOverlap) {
    auto q = DirectQueue::make("quorvel.test");
    std::thread::id ranOn;
    q->sync([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(q->isCurrent());
        q->sync([] {});  // on itself: inline, no wait
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(q->isCurrent());

    // Half the posters wait for each task, half only hand it over.
    expectEachPostersOrderWithoutOverlap(*q, [&](int t, Task task) {
        // Odd threads have at most one task outstanding, while even ones pile theirs up, so both
        // ways in compete for the queue.
        if (t % 2) {
            q->sync(std::move(task));
        } else {
            q->async(std::move(task));
        }
    });
}

TEST(SerialQueueTest, realTimerFiresOnItsQueue) {
    auto q = SerialQueue::make("quorvel.test");
    std::promise<bool> fired;
    q->after(0.01, [&] { fired.set_value(q->isCurrent()); });
    auto f = fired.get_future();
    // Bounded, and fatal on a timeout, because get() below would wait without limit for a timer
    // that never fires.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

class VirtualTimeTest : public VirtualClockTest {};

TEST_F(VirtualTimeTest, delayedTasksFireInDeadlineOrderAcrossQueues) {
    auto serial = SerialQueue::make("quorvel.test");
    std::vector<std::string> order;
    std::mutex m;
    auto record = [&](std::string s) {
        std::lock_guard lock(m);
        order.push_back(std::move(s));
    };
    main->after(5, [&] { record("main5"); });
    serial->after(1, [&] { record("serial1"); });
    // Three tasks share deadline 3 on alternating queues; they must run in the order they were
    // posted.
    main->after(3, [&] { record("main3a"); });
    serial->after(3, [&] { record("serial3b"); });
    main->after(3, [&] { record("main3c"); });

    advance(2);
    EXPECT_EQ(order, (std::vector<std::string>{"serial1"}));
    advance(10);
    EXPECT_EQ(order,
              (std::vector<std::string>{"serial1", "main3a", "serial3b", "main3c", "main5"}));
    EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(VirtualTimeTest, nestedTimersInsideTheWindowFireInTheSameAdvance) {
    std::vector<Seconds> at;
    Seconds start = Time::media();
    main->after(1, [&] {
        at.push_back(Time::media() - start);
        // Set at 1 and due at 2, inside the 2.5 window. It must read 2, so the clock has to stop
        // at each deadline instead of jumping to the end.
        main->after(1, [&] { at.push_back(Time::media() - start); });
    });
    advance(2.5);
    EXPECT_EQ(at, (std::vector<Seconds>{1, 2}));
    EXPECT_DOUBLE_EQ(Time::media() - start, 2.5);
}

TEST_F(VirtualTimeTest, wallClockMovesWithMediaClock) {
    auto before = Time::wall();
    advance(120);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Time::wall() - before).count(), 120);
}

TEST_F(VirtualTimeTest, cancelledTimersNeverRun) {
    int fired = 0;
    Timer t = main->after(1, [&] { ++fired; });
    t.cancel();
    // Cancelled by a task that falls due at the same moment, just before it.
    Timer second;
    main->after(2, [&] { second.cancel(); });
    // Assigned after the canceller was posted, which works because that task holds a reference to
    // the variable and reads it only when it runs.
    second = main->after(2, [&] { ++fired; });
    advance(3);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(t.cancelled());
}

TEST_F(VirtualTimeTest, repeatingTimerKeepsItsCadenceUntilCancelled) {
    std::vector<Seconds> at;
    Seconds start = Time::media();
    // Declared before the assignment so that the callback can capture it and cancel its own timer
    // from inside the third run.
    Timer t;
    t = main->every(1.0, [&] {
        at.push_back(Time::media() - start);
        if (at.size() == 3) t.cancel();
    });
    advance(10);
    EXPECT_EQ(at, (std::vector<Seconds>{1, 2, 3}));
}

TEST_F(VirtualTimeTest, timerOfDroppedQueueDoesNothing) {
    int fired = 0;
    auto q = SerialQueue::make("quorvel.gone");
    q->after(1, [&] { ++fired; });
    q.reset();
    advance(2);
    EXPECT_EQ(fired, 0);
}

TEST_F(VirtualTimeTest, mainQueueIsTheInstalledOne) {
    EXPECT_EQ(MainQueue::get(), main);
    int ran = 0;
    MainQueue::get()->async([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    main->runUntilIdle();
    EXPECT_EQ(ran, 1);
}

TEST(WeakTest, callbackOfGoneOwnerDoesNothing) {
    struct Owner {
        int calls = 0;
    };
    auto owner = std::make_shared<Owner>();
    auto cb = weakly(owner, [](Owner& o, int n) { o.calls += n; });
    cb(2);
    EXPECT_EQ(owner->calls, 2);
    // A weak reference does not count as an owner, so it expires only if the callback holds no
    // strong one.
    std::weak_ptr<Owner> watch = owner;
    owner.reset();
    EXPECT_TRUE(watch.expired()) << "the callback must not keep its owner alive";
    cb(5);  // nothing happens, nothing crashes
}
