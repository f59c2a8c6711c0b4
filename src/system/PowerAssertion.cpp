#include "system/PowerAssertion.h"

namespace quorvel {

std::unique_ptr<PowerAssertion> PowerAssertion::preventSystemSleep(const std::string& reason) {
    return std::make_unique<PowerAssertion>("PreventUserIdleSystemSleep", reason);
}

PowerAssertion::PowerAssertion(const std::string&, const std::string&) {}
PowerAssertion::~PowerAssertion() = default;

}  // namespace quorvel
