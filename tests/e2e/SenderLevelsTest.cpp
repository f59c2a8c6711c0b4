// The development sender sets the receiver's volume and brightness through a
// real display session and prints the levels the receiver reads back: the
// volume from a real PulseAudio server, the brightness from a fixture
// backlight.

#include <gtest/gtest.h>

#include <fstream>

#include "SenderProgramFixture.h"
#include "platform/pulse/PulseVolume.h"
#include "session/DisplaySession.h"
#include "support/PulseServer.h"
#include "system/SystemControl.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Drives volume and brightness from the sender's command line down to a PulseAudio server and a
// backlight folder made of plain files. SetUp points PulseVolume and SystemControl at these before
// the hello handler can use them, and the session's callbacks go through SystemControl. Display
// sleep and wake are merely recorded. TearDown stops the sessions first and then undoes both
// redirections.
class SenderLevelsTest : public SenderProgramTest {
protected:
    void SetUp() override {
        SenderProgramTest::SetUp();
        // A failed assertion here leaves SetUp early, and GoogleTest then skips the test body but
        // still runs TearDown.
        ASSERT_TRUE(pulse.running());
        PulseVolume::Testing::useServer(pulse.address());
        const auto backlight = sysRoot.path() / "sys/class/backlight/intel_backlight";
        std::filesystem::create_directories(backlight);
        std::ofstream(backlight / "type") << "raw\n";
        // With a maximum of 1000, the 500 written below reads as brightness 0.50, the value
        // expected in the first printed line.
        std::ofstream(backlight / "max_brightness") << "1000\n";
        std::ofstream(backlight / "brightness") << "500\n";
        SystemControl::Testing::useRoot(sysRoot.path());

        gate->onHello = [this](const std::shared_ptr<PeerConnection>& pc, const DeviceInfo& info, Intent) {
            admitted.push_back(info);
            DisplaySession::Parts parts;
            parts.brightness = [] { return SystemControl::brightness(); };
            parts.volume = [] { return SystemControl::volume(); };
            parts.setBrightness = [](float v) { SystemControl::setBrightness(v); };
            parts.setVolume = [](float v) { SystemControl::setVolume(v); };
            parts.sleepDisplay = [this] { requests.push_back("sleep"); };
            parts.wakeDisplay = [this] { requests.push_back("wake"); };
            auto session = DisplaySession::make(pc, info, std::move(parts));
            session->start();
            displays.push_back(session);
            pc->send(Control::Accept{receiverInfo, SystemControl::brightness(), SystemControl::volume()});
        };
    }
    void TearDown() override {
        for (auto& d : displays) d->stop();
        displays.clear();
        // Both redirections outlast the fixture object, so without these resets a later test in
        // the same process would still use them.
        SystemControl::Testing::useRoot("/");
        PulseVolume::Testing::useServer("");
        SenderProgramTest::TearDown();
    }

    PulseServer pulse;
    TempDir sysRoot;
    std::vector<std::shared_ptr<DisplaySession>> displays;
    std::vector<std::string> requests;
};

TEST_F(SenderLevelsTest, setVolumeIsAnsweredWithTheVolumeReadBackFromTheServer) {
    // The brightness of 1.7 is out of range on purpose: it must come back as 1.00. Sleep and wake
    // stand between and after the level changes and must add no levels line.
    auto p = launch({"--confirm", "--set-volume", "0.3", "--sleep-display", "--set-brightness", "1.7",
                     "--wake-display"});
    confirmOnReceiver();
    EXPECT_EQ(p->exitCode(*main), 0);
    const auto levels = [&] {
        std::vector<std::string> out;
        for (const auto& l : p->lines())
            if (l.starts_with("Werte des Empfängers")) out.push_back(l);
        return out;
    }();
    EXPECT_EQ(levels, (std::vector<std::string>{"Werte des Empfängers: Helligkeit 0.50, Lautstärke 0.30",
                                                "Werte des Empfängers: Helligkeit 1.00, Lautstärke 0.30"}));
    // Asks the server itself, not the sender's output: 0.3 of PulseAudio's full volume 65536 is
    // 19660.8, rounded to 19661.
    EXPECT_NE(pulse.pactlOutput("get-sink-volume @DEFAULT_SINK@").find("19661 /  30%"), std::string::npos);
    EXPECT_EQ(requests, (std::vector<std::string>{"sleep", "wake"}));
    EXPECT_TRUE(hasLine(*p, "Fertig: angenommen von " + computerName));
}

}  // namespace
