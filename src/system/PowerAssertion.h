#pragma once
// Keeps the system (and the desktop's idle blanking) awake for as long as the
// object lives; destruction releases what it took.

#include <memory>
#include <string>

namespace quorvel {

class PowerAssertion {
public:
    static std::unique_ptr<PowerAssertion> preventSystemSleep(const std::string& reason);
    PowerAssertion(const std::string& type, const std::string& reason);
    ~PowerAssertion();
    PowerAssertion(const PowerAssertion&) = delete;
    PowerAssertion& operator=(const PowerAssertion&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
};

}  // namespace quorvel
