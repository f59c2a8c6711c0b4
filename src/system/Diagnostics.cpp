#include "system/Diagnostics.h"

// A first stand-in so that callers can build against the interface.
namespace quorvel::Diagnostics {

DiagnosticsReport collect() { return {}; }

void store(const std::string&, const std::string&, const std::vector<std::string>&) {}

void installExceptionLogger() {}

std::string decodeUtf8(std::string_view bytes) { return std::string(bytes); }

}  // namespace quorvel::Diagnostics
