#pragma once
// Random (version 4) UUIDs in their canonical upper-case text form,
// e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".

#include <string>

namespace quorvel::Uuid {
std::string random();
}  // namespace quorvel::Uuid
