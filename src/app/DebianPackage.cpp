#include "app/DebianPackage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace quorvel::DebianPackage {

namespace {

// The child's standard output and error together, up to maxOutput bytes;
// false when it took longer than timeLimit.
bool readAll(int fd, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    char buffer[1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) return true;  // what came so far; the exit status decides
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buffer, std::min<std::size_t>(std::size_t(n), maxOutput - std::min(maxOutput, out.size())));
    }
}

// "Field: value" lines, as dpkg-deb writes them for more than one field.
std::string field(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    return {};
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::variant<Control, std::string> readControl(const std::filesystem::path& deb) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::string("dpkg-deb nicht startbar: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string file = deb.string();
    std::vector<std::string> args{"dpkg-deb", "--field", file, "Package", "Version"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own environment: no PATH or locale of the user's decides what runs or how it answers.
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", locale = "LC_ALL=C";
    char* env[] = {path.data(), locale.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, dpkgDeb, &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return std::string("dpkg-deb nicht startbar: ") + std::strerror(spawned);
    }
    std::string out;
    const bool inTime = readAll(pipe[0], out);
    ::close(pipe[0]);
    if (!inTime) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!inTime) return std::string("dpkg-deb antwortet nicht");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "Paketdaten unlesbar: " + firstLine(out);
    Control control{field(out, "Package"), field(out, "Version")};
    if (control.package.empty() || control.version.empty()) return "Paketdaten ohne Name oder Version";
    return control;
}

}  // namespace quorvel::DebianPackage
