#pragma once
// Installs virtual time and a manual main queue for one test and puts the
// real ones back afterwards.

#include <gtest/gtest.h>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/VirtualTime.h"

namespace quorvel::testing {

class VirtualClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        time = std::make_shared<VirtualTime>();
        main = ManualQueue::make();
        Time::use(time);
        MainQueue::use(main);
    }
    void TearDown() override {
        main->runUntilIdle();
        MainQueue::use(nullptr);
        Time::use(nullptr);
    }
    // Advances virtual time and runs what that put on the main queue.
    void advance(Seconds s) {
        time->advance(s);
        main->runUntilIdle();
    }

    std::shared_ptr<VirtualTime> time;
    std::shared_ptr<ManualQueue> main;
};

}  // namespace quorvel::testing
