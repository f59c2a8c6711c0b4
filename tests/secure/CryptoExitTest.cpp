// The cryptography library while the program ends. A test program of its
// own, so that nothing touches the library before the test does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "secure/X25519Key.h"

using namespace quorvel;

namespace {

// What a handshake does: a new key, and the agreement with another one.
bool agreementWorks() {
    auto a = X25519Key::generate(), b = X25519Key::generate();
    return a && b && a->agree(b->publicKey()).ok();
}

std::atomic<bool> warm{false}, asked{false};
std::atomic<int> answer{-1};

}  // namespace

// A connection's thread is detached and may still be at work while the
// program ends: what it does then must find the library as it was, not
// freed under it by the library's own exit handler (which crashed it).
TEST(CryptoExitDeathTest, aThreadStillAtWorkWhileTheProgramEndsFindsTheLibraryAsItWas) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as a program starts
    EXPECT_EXIT(
        {
            // Registered before the library's first use, so it runs after
            // any exit handler that the library registers then.
            std::atexit([] {
                asked = true;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (answer < 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
                std::_Exit(answer < 0 ? 4 : answer.load());
            });
            std::thread([] {
                warm = agreementWorks();
                while (!asked) std::this_thread::yield();
                answer = agreementWorks() ? 0 : 3;
            }).detach();
            while (!warm) std::this_thread::yield();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}
