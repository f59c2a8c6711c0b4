#pragma once
// The name of a link kind as the user reads it: its raw value, translated.

#include <string>

#include "platform/net/LinkInfo.h"

namespace quorvel {

std::string title(LinkKind kind);

}  // namespace quorvel
