#include "app/ProgramRestart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quorvel {

namespace {

// Marks, not closes: should the exec fail, the program goes on with all it had.
void closeAllOnExec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: each open descriptor in turn.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(fds);
}

}  // namespace

ProgramRestart ProgramRestart::ofThisProgram(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    std::error_code ec;
    std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) file.clear();
    return ProgramRestart(std::move(file), std::move(args));
}

ProgramRestart::ProgramRestart(std::filesystem::path file, std::vector<std::string> args)
    : file_(std::move(file)), args_(std::move(args)) {
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
}

std::string ProgramRestart::exec() const {
    if (file_.empty()) return "eigene Programmdatei unbekannt";
    closeAllOnExec();
    // execv, not execvp: the file, never a name looked up in PATH.
    ::execv(file_.c_str(), argv_.data());
    return file_.string() + ": " + std::strerror(errno);
}

}  // namespace quorvel
