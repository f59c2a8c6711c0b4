#pragma once
// An arbitrary byte string, as the protocol carries it.

#include <cstdint>
#include <vector>

namespace quorvel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace quorvel
