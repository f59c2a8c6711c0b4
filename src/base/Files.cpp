#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Uuid.h"

namespace quorvel::Files {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool replaceAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       mode_t mode) {
    const std::filesystem::path temp = target.parent_path() / (".neu-" + Uuid::random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // umask can only take bits away at creation; fchmod settles the mode
    // before the first byte. fsync before the rename: after a power cut the
    // new name must not point at blocks that never reached the disk.
    bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename lives in the directory: until the directory reaches the
    // disk, a power cut can bring back the old name.
    const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

SmallFile readSmall(const std::filesystem::path& file, std::size_t limit) {
    SmallFile out;
    auto unusable = [&](std::string problem) {
        out.state = SmallFile::State::unusable;
        out.problem = std::move(problem);
        out.bytes.clear();
        return out;
    };
    // Non-blocking so that a pipe in its place cannot hold the open.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return out;
        return unusable(std::string("nicht lesbar: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return unusable("keine gewöhnliche Datei");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        ::close(fd);
        return unusable("größer als " + std::to_string(limit) + " Bytes");
    }
    // Room for what the file says it holds and one byte more, which shows
    // whether it grew meanwhile; more only while it keeps growing.
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.bytes.size()) {
            if (got > limit) break;
            out.bytes.resize(std::min(2 * got, limit + 1));
        }
        ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return unusable(std::string("nicht lesbar: ") + std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) return unusable("größer als " + std::to_string(limit) + " Bytes");
    out.bytes.resize(got);
    out.state = SmallFile::State::read;
    return out;
}

int openOwnForAppend(const char* file, const char** why) {
    auto refuse = [&](int fd, const char* reason) {
        ::close(fd);
        if (why) *why = reason;
        return -1;
    };
    if (why) *why = nullptr;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A link in the file's place: as good as any other non-file there.
        if (errno == ELOOP && why) *why = "ist keine gewöhnliche Datei";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(fd, "ist keine gewöhnliche Datei");
    if (st.st_uid != ::geteuid()) return refuse(fd, "gehört einem anderen Benutzer");
    // A second name could be a file of this user's that is not this one.
    if (st.st_nlink != 1) return refuse(fd, "hat mehr als einen Namen");
    if (st.st_mode & 077) ::fchmod(fd, 0600);
    return fd;
}

bool ownedByUser(const std::filesystem::path& dir) {
    struct stat st {};
    // Missing (or under a file, where nothing can be made): nobody's yet.
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace quorvel::Files
