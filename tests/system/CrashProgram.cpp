// A program that installs the crash handlers and then dies the way its
// argument says: "null", "abort", "throw" or "thread" (a throw in another
// thread).

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "system/Diagnostics.h"

// Exported and never inlined, so that the backtrace has names to show.
extern "C" {
__attribute__((noinline, no_sanitize("address", "undefined"))) void crashThroughNullPointer(volatile int* p) {
    *p = 1;
}
__attribute__((noinline)) void crashThroughAbort() { std::abort(); }
__attribute__((noinline)) void crashThroughUncaughtException() { throw std::runtime_error("Testfehler"); }
__attribute__((noinline)) void crashInAnotherThread() { throw std::logic_error("Testfehler im Faden"); }
}

int main(int argc, char** argv) {
    // The test looks at our report, not at a core file.
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0);  // a core_pattern pipe would ignore the limit
    quorvel::Diagnostics::installExceptionLogger();
    const char* how = argc > 1 ? argv[1] : "";
    volatile int* nowhere = nullptr;
    if (!std::strcmp(how, "null")) crashThroughNullPointer(nowhere);
    if (!std::strcmp(how, "abort")) crashThroughAbort();
    if (!std::strcmp(how, "throw")) crashThroughUncaughtException();
    if (!std::strcmp(how, "thread")) std::thread([] { crashInAnotherThread(); }).join();
    return 0;
}
