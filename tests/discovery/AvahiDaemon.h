#pragma once
// The private system bus and the Avahi daemon on the loopback interface that
// avahi-test.sh runs for the DNS-SD tests. CTest starts them once for all of
// those tests (the "avahi" fixture); a test binary run on its own starts them
// itself and stops them at its end. Either way its clients, and the children
// it starts, reach the daemon through DBUS_SYSTEM_BUS_ADDRESS.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::testing {

inline int runCommand(const std::string& command) { return std::system(command.c_str()); }

inline bool pidAlive(const std::string& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    return in >> pid && pid > 0 && ::kill(pid, 0) == 0;
}

class AvahiEnvironment : public ::testing::Environment {
public:
    AvahiEnvironment(std::string script, std::string stateDir)
        : script_(std::move(script)), stateDir_(std::move(stateDir)) {}

    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
        ownDaemon_ = !pidAlive(stateDir_ + "/bus.pid") || !pidAlive(stateDir_ + "/avahi.pid");
        if (ownDaemon_) {
            ASSERT_EQ(runCommand("bash " + script_ + " start " + stateDir_), 0) << "avahi-test.sh start";
        }
    }
    void TearDown() override {
        if (ownDaemon_) runCommand("bash " + script_ + " stop " + stateDir_);
    }

    std::string busAddress() const { return "unix:path=" + stateDir_ + "/bus.sock"; }

private:
    const std::string script_;
    const std::string stateDir_;
    bool ownDaemon_ = false;
};

}  // namespace quorvel::testing
