#include "system/CrashLogger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "base/Files.h"

namespace quorvel::CrashLogger {

namespace {

constexpr int maxFrames = 25;
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A text of fixed capacity that a signal handler can fill without
// allocating; what does not fit is cut off.
class Text {
public:
    void add(std::string_view s) {
        std::size_t n = std::min(s.size(), sizeof buf_ - size_);
        std::memcpy(buf_ + size_, s.data(), n);
        size_ += n;
    }
    void decimal(unsigned long value, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < int(sizeof digits));
        while (n < width && n < int(sizeof digits)) digits[n++] = '0';
        while (n > 0) add(std::string_view(&digits[--n], 1));
    }
    void hex(std::uintptr_t value) {
        add("0x");
        bool started = false;
        for (int shift = int(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
            unsigned nibble = unsigned(value >> shift) & 0xF;
            if (!nibble && !started && shift) continue;
            started = true;
            add(std::string_view(&"0123456789abcdef"[nibble], 1));
        }
    }
    std::string_view view() const { return {buf_, size_}; }
    // Zero-terminated, for open(2); the terminator is not part of the view.
    const char* c_str() {
        if (size_ == sizeof buf_) --size_;
        buf_[size_] = '\0';
        return buf_;
    }

private:
    char buf_[PATH_MAX];
    std::size_t size_ = 0;
};

// Fixed by install, only read by the handlers.
struct Setup {
    char logFile[PATH_MAX] = {};
    char reportFolder[PATH_MAX] = {};
    char header[1024] = {};
    long utcOffset = 0;  // seconds east of UTC at installation
};
Setup gSetup;

// The thread that is writing a report, 0 while nobody is.
std::atomic<long> gCrashingThread{0};
static_assert(std::atomic<long>::is_always_lock_free);

// A stack overflow leaves no room on the thread's own stack for a handler.
alignas(16) char gAlternateStack[64 * 1024];

long currentThread() { return long(::syscall(SYS_gettid)); }

// Ends the process the way the signal would have without us.
[[noreturn]] void dieBy(int signal) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// Returns in the first thread that crashes. A crash inside the handler itself
// dies at once; another thread that crashes meanwhile waits for the first
// one's report to end the process.
void claim(int signal) {
    long me = currentThread(), none = 0;
    if (gCrashingThread.compare_exchange_strong(none, me)) return;
    if (none == me) dieBy(signal);
    for (;;) ::pause();
}

void copyInto(char* target, std::size_t capacity, std::string_view text) {
    std::size_t n = text.size() < capacity ? text.size() : 0;  // a cut path would name another file
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

struct Civil {
    long year;
    unsigned month, day, hour, minute, second;
};

// Calendar date and time of a count of seconds, without the time-zone
// machinery, which is not safe in a signal handler.
Civil civil(long seconds) {
    long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    days += 719468;
    long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned dayOfEra = unsigned(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    unsigned mp = (5 * dayOfYear + 2) / 153;
    unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    unsigned month = mp < 10 ? mp + 3 : mp - 9;
    long year = long(yearOfEra) + era * 400 + (month <= 2);
    return {year, month, day, unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60)};
}

Civil localNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return civil(long(now.tv_sec) + gSetup.utcOffset);
}

// "YYYY-MM-DD-HHMMSS" for file names, "YYYY-MM-DD HH:MM:SS" for people.
void addTime(Text& text, const Civil& c, bool forFileName) {
    text.decimal(unsigned(c.year), 4);
    text.add("-");
    text.decimal(c.month, 2);
    text.add("-");
    text.decimal(c.day, 2);
    text.add(forFileName ? "-" : " ");
    text.decimal(c.hour, 2);
    if (!forFileName) text.add(":");
    text.decimal(c.minute, 2);
    if (!forFileName) text.add(":");
    text.decimal(c.second, 2);
}

int openReportFile(const Civil& when) {
    for (bool withProcess : {false, true}) {
        Text path;
        path.add(gSetup.reportFolder);
        path.add("/Quorvel-");
        addTime(path, when, true);
        if (withProcess) {
            path.add("-");
            path.decimal(unsigned(::getpid()));
        }
        path.add(".crash");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void writeReport(int fd, std::string_view headline, void* const* frames, int count) {
    Files::writeAll(fd, headline);
    ::backtrace_symbols_fd(frames, count, fd);
    Files::writeAll(fd, "\n");
}

// Only async-signal-safe calls from here on: write, open, close, getpid,
// clock_gettime and the preloaded backtrace.
__attribute__((noinline)) void report(std::string_view name, std::string_view reason,
                                      const void* interrupted = nullptr) {
    void* frames[maxFrames + 1];
    int count = ::backtrace(frames, maxFrames + 1);
    // The first frame is this function. The others are return addresses,
    // which after a call that never returns (abort, a throw) already lie in
    // the next function: one byte back names the caller. Only the
    // instruction a signal interrupted is where it says.
    void* const* shown = count > 0 ? frames + 1 : frames;
    count = count > 0 ? count - 1 : 0;
    for (int i = 1; i <= count; ++i)
        if (frames[i] != interrupted) frames[i] = static_cast<char*>(frames[i]) - 1;

    Text headline;
    headline.add("ABSTURZ: ");
    headline.add(name);
    headline.add(": ");
    headline.add(reason.empty() ? std::string_view("-") : reason);
    headline.add("\n");

    if (gSetup.logFile[0]) {
        // The log's own rules: no link followed, only the user's own file.
        int fd = Files::openOwnForAppend(gSetup.logFile);
        if (fd >= 0) {
            writeReport(fd, headline.view(), shown, count);
            ::close(fd);
        }
    }
    if (gSetup.reportFolder[0]) {
        Civil when = localNow();
        int fd = openReportFile(when);
        if (fd >= 0) {
            Text intro;
            intro.add(gSetup.header);
            intro.add("Prozess: ");
            intro.decimal(unsigned(::getpid()));
            intro.add("\nZeit: ");
            addTime(intro, when, false);
            intro.add("\n\n");
            Files::writeAll(fd, intro.view());
            writeReport(fd, headline.view(), shown, count);
            ::close(fd);
        }
    }
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "Signal";
    }
}

const char* signalReason(int signal) {
    switch (signal) {
    case SIGSEGV: return "Speicherzugriffsfehler";
    case SIGBUS: return "Busfehler";
    case SIGILL: return "ungültiger Maschinenbefehl";
    case SIGFPE: return "Rechenfehler";
    case SIGABRT: return "Programm abgebrochen";
    default: return "-";
    }
}

// The instruction that was running when the signal came.
const void* interruptedInstruction(const void* context) {
    if (!context) return nullptr;
    const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(machine.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(machine.pc);
#else
    (void)machine;
    return nullptr;
#endif
}

void onSignal(int signal, siginfo_t* info, void* context) {
    claim(signal);
    Text reason;
    reason.add(signalReason(signal));
    if (info && info->si_code > 0 && signal != SIGABRT) {
        // Raised by the processor: where it happened.
        reason.add(" an Adresse ");
        reason.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info && info->si_code == SI_USER && info->si_pid != ::getpid()) {
        reason.add(", gesendet von Prozess ");
        reason.decimal(unsigned(info->si_pid));
    }
    report(signalName(signal), reason.view(), interruptedInstruction(context));
    dieBy(signal);
}

// Not a signal handler: here the exception may be looked at with ordinary
// code, as long as nothing escapes.
[[noreturn]] void onTerminate() {
    claim(SIGABRT);
    std::string name = "std::terminate", reason = "-";
    try {
        if (std::exception_ptr current = std::current_exception()) {
            name = "unbekannte Ausnahme";
            if (const std::type_info* type = abi::__cxa_current_exception_type()) {
                int status = 0;
                char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
                name = readable ? readable : type->name();
                std::free(readable);
            }
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
        }
    } catch (...) {
    }
    report(name, reason);
    dieBy(SIGABRT);
}

}  // namespace

void install(const std::filesystem::path& logFile, const std::filesystem::path& reportFolder,
             std::string_view header) {
    copyInto(gSetup.logFile, sizeof gSetup.logFile, logFile.native());
    copyInto(gSetup.reportFolder, sizeof gSetup.reportFolder, reportFolder.native());
    copyInto(gSetup.header, sizeof gSetup.header, header);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local)) gSetup.utcOffset = local.tm_gmtoff;

    // The first backtrace loads the unwinder, which allocates: do it now.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    stack_t stack{};
    stack.ss_sp = gAlternateStack;
    stack.ss_size = sizeof gAlternateStack;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onSignal;
    // SA_NODEFER: a fault inside the handler reaches claim(), which ends the
    // process at once instead of the kernel finding the signal blocked.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) ::sigaction(signal, &action, nullptr);
    std::set_terminate(onTerminate);
}

}  // namespace quorvel::CrashLogger
