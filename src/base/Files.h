#pragma once
// Writing files that must never be seen half-written: the new content goes
// to a temporary file beside the target (".neu-" + UUID), reaches the disk,
// and one rename puts it in place. Readers see the old or the new file whole.
// Reading the small files the program keeps, with limits on what they may be.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::Files {

// Writes every byte, retrying short writes and interruptions.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);
inline bool writeAll(int fd, std::string_view text) {
    return writeAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Replaces `target` with `bytes`; the file has exactly `mode` from its first
// byte on (secrets are never readable by others, not even for a moment).
// False when anything failed; then the target is unchanged and no temporary
// file is left behind.
bool replaceAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       mode_t mode = 0644);
inline bool replaceAtomically(const std::filesystem::path& target, std::string_view text,
                              mode_t mode = 0644) {
    return replaceAtomically(target, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                             mode);
}

// What reading a small file found: its bytes, no such file, or why it
// cannot be used.
struct SmallFile {
    enum class State { read, missing, unusable };
    State state = State::missing;
    std::string bytes;    // when read
    std::string problem;  // when unusable: a German phrase for the log
};

// Reads a small file whole. Only a regular file (or a link to one) of at
// most `limit` bytes is read: a link to a device or a pipe, a directory, an
// oversized file or a failing disk makes it unusable instead of filling
// memory, blocking or throwing.
SmallFile readSmall(const std::filesystem::path& file, std::size_t limit);

// Opens `file` to append to it, creating it with 0600: never through a link
// in its place, never as a controlling terminal, and only when what is open
// is a regular file of this user's with no second name. -1 when not, with
// `why` (when given) a German phrase ("ist keine gewöhnliche Datei") or the
// open's errno in errno. Async-signal-safe.
int openOwnForAppend(const char* file, const char** why = nullptr);

// The folder is this user's, or does not exist yet (then it becomes theirs).
// Settings and keys in a folder that someone else owns could have been put
// there by them.
bool ownedByUser(const std::filesystem::path& dir);

}  // namespace quorvel::Files
