/*
 * Finds out what the OpenGL renderer calls itself, either from a spawned child that writes to a
 * pipe or from a short-lived context in the calling process. renderer() picks the way by whether a
 * program was named, so answeredBy() has an effect only before the first call. The child's side is
 * answer(), which runs the same inProcess() and turns its result into a line and an exit code;
 * inChild() takes the line only together with exit code 0.
 */
#include "session/RendererProbe.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Log.h"

extern char** environ;

namespace quorvel {

namespace {

std::mutex probeLock;
std::string* probeProgram = nullptr;  // never destroyed: read by a view made at any time

// Waits for the child until `deadline`, then ends it; its exit status, none
// when it had to be ended or did not end well.
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
        if (done < 0 && errno != EINTR) return std::nullopt;
        // Tested after waitpid(), so a child that has already exited is still collected when the
        // deadline is past.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // Blocks until the killed child is collected, so that no zombie stays behind; its status no
    // longer matters.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace

void RendererProbe::answeredBy(std::string program) {
    std::lock_guard lock(probeLock);
    if (!probeProgram) probeProgram = new std::string;
    *probeProgram = std::move(program);
}

std::optional<std::string> RendererProbe::renderer() {
    // Concurrent first callers wait here for one answer, and a failed attempt is kept just like a
    // name.
    static const std::optional<std::string> answer = [] {
        std::string program;
        {
            // Only the copy is made under the lock, so a slow question does not hold up
            // answeredBy().
            std::lock_guard lock(probeLock);
            if (probeProgram) program = *probeProgram;
        }
        return program.empty() ? inProcess() : inChild(program);
    }();
    return answer;
}

std::optional<std::string> RendererProbe::inChild(const std::string& program, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 is not close-on-exec, so it survives into the program. The
    // parent closes its own write end after spawning, as read() would otherwise never see the end
    // of the output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The driver's and Qt's complaints belong to the child alone.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(option), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        Log::info("Bild: Grafiktreiber nicht abfragbar (" + program + " startet nicht)");
        return std::nullopt;
    }

    std::string text;
    bool ended = false;
    while (!ended) {
        // Worked out anew each round, so signals and small pieces of output cannot stretch the
        // timeout; less than a whole millisecond counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{out[0], POLLIN, 0};
        const int n = ::poll(&ready, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 4096 bytes the output is still read but dropped, so the child does not block on a
        // full pipe; text holds at most 4095 + 512 = 4607 bytes.
        char buffer[512];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ended = true;
        else if (text.size() < 4096) text.append(buffer, size_t(got));
    }
    ::close(out[0]);
    // After the end of output the child has the remaining time to exit; otherwise reap() looks
    // once and kills it.
    const std::optional<int> status = reap(pid, ended ? deadline : std::chrono::steady_clock::now());
    if (!ended) {
        Log::info("Bild: Die Abfrage des Grafiktreibers hat nicht rechtzeitig geantwortet");
        return std::nullopt;
    }
    // An empty status also differs from 0, so a crashed or killed child ends here too.
    if (status != 0) return std::nullopt;
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> RendererProbe::inProcess() {
    QOpenGLContext context;
    if (!context.create()) return std::nullopt;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
    // The string belongs to the driver and is copied while the context is current. A missing name
    // becomes "?", which keeps an empty result for a failed context.
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string renderer = name && *name ? name : "?";
    context.doneCurrent();
    return renderer;
}

int RendererProbe::answer(int argc, char** argv) {
    // A driver that crashes here is the parent's answer, not a core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    QGuiApplication app(argc, argv);
    const std::optional<std::string> renderer = inProcess();
    if (renderer) std::printf("%s\n", renderer->c_str());
    // _exit() does not flush stdio, and output to a pipe is buffered, so the line would be lost
    // without this.
    std::fflush(stdout);
    // Without the driver's and Qt's teardown, which has nothing to give back.
    ::_exit(renderer ? 0 : 1);
}

}  // namespace quorvel
