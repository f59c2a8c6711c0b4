// The fuzz build leaves out the facts about this computer, which need X and
// VAAPI; of them the connection only needs the name, for its refusal text.

#include <string>

namespace quorvel::SystemInfo {
std::string computerName() { return "Fuzz"; }
}  // namespace quorvel::SystemInfo
