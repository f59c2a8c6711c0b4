#pragma once
// How many descriptors the process may have open (RLIMIT_NOFILE). Every
// connection is one, so this bounds how many strangers can be held at once.

#include <cstddef>

namespace quorvel {

struct DescriptorLimit {
    // Raises the soft limit to the hard one, which an unprivileged process
    // may do: desktops start programs with a soft limit of 1024 and a hard
    // one far above it. Returns the soft limit now in force.
    static std::size_t raise();
    // The soft limit in force.
    static std::size_t current();
};

}  // namespace quorvel
