#pragma once
// Starting the receiver when the user logs in.

namespace quorvel::LoginItem {
bool enabled();
void set(bool on);
}  // namespace quorvel::LoginItem
