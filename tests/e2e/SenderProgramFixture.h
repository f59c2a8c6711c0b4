#pragma once
// The receiver side of ReceiverFixture with the real sender program started
// against it: its own trust directory, a home folder of its own and German
// texts, so that the tests read its lines as written.

#include <cstdlib>

#include "ReceiverFixture.h"
#include "SenderProcess.h"
#include "protocol/Base64.h"

namespace quorvel::testing {

class SenderProgramTest : public ReceiverTest {
protected:
    // Started with `extra` after its identity; by default it connects to
    // the gate's listener.
    std::unique_ptr<SenderProcess> launch(const std::vector<std::string>& extra, bool direct = true) {
        std::vector<std::string> args{"--trust-dir", senderDir.string(), "--id", "sender-id",
                                      "--name", "Entwicklungssender"};
        if (direct) args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(listener->port())});
        args.insert(args.end(), extra.begin(), extra.end());
        std::filesystem::create_directories(home / "child");
        auto process = std::make_unique<SenderProcess>(QUORVEL_SENDER, args, environment());
        EXPECT_TRUE(process->started());
        return process;
    }

    // The receiver's user confirms the code once it is there.
    void confirmOnReceiver() {
        ASSERT_TRUE(runUntil(*main, [&] { return !pairings.empty() && pairings.back()->code(); }));
        pairings.back()->confirm();
    }

    std::string senderKey() {
        Trust sender(senderDir);
        return Base64::encode(publicKeyOf(sender));
    }

    static bool hasLine(const SenderProcess& p, const std::string& prefix) {
        for (const auto& l : p.lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::vector<std::string> environment() {
        const char* path = std::getenv("PATH");
        std::vector<std::string> env{"HOME=" + (home / "child").string(), "LC_ALL=de_DE.UTF-8", "LANGUAGE=de",
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
        if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            env.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus);
        return env;
    }

    const std::filesystem::path senderDir = home / "sender-program";
};

}  // namespace quorvel::testing
