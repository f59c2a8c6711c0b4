#include "system/LoginItem.h"

namespace quorvel::LoginItem {
bool enabled() { return false; }
void set(bool) {}
}  // namespace quorvel::LoginItem
