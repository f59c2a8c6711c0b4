#pragma once
// Writing files that must never be seen half-written: the new content goes
// to a temporary file beside the target (".neu-" + UUID), reaches the disk,
// and one rename puts it in place. Readers see the old or the new file whole.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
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

}  // namespace quorvel::Files
