/*
 * Reads and raises the process's soft descriptor limit; both calls return 0 when the limit cannot
 * be read.
 */
#include "platform/net/DescriptorLimit.h"

#include <sys/resource.h>

#include <limits>

namespace quorvel {

namespace {

std::size_t countOf(rlim_t value) {
    // Unlimited becomes the largest size_t, so comparing a count against it still works.
    if (value == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t DescriptorLimit::raise() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Taken over only on success; after a refused raise the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return countOf(limit.rlim_cur);
}

std::size_t DescriptorLimit::current() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return countOf(limit.rlim_cur);
}

}  // namespace quorvel
