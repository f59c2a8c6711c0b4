// The development sender finding the receiver by browsing: the receiver
// advertises itself through the real Avahi daemon of the discovery tests (on
// the loopback interface) and routes its inbound connections to the gate, as
// the receiver's controller does.

#include <gtest/gtest.h>
#include <unistd.h>

#include "SenderProgramFixture.h"
#include "discovery/AvahiDaemon.h"
#include "discovery/AvahiDnsSd.h"
#include "discovery/Discovery.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new AvahiEnvironment(QUORVEL_AVAHI_SCRIPT, QUORVEL_AVAHI_DIR));

class SenderBrowseTest : public SenderProgramTest {
protected:
    void SetUp() override {
        SenderProgramTest::SetUp();
        discovery = Discovery::make(AvahiDnsSd::make());
        discovery->onIncoming = [weakGate = std::weak_ptr<Incoming>(gate),
                                 weakMain = std::weak_ptr<ManualQueue>(main)](std::shared_ptr<TcpConnection> c) {
            if (auto m = weakMain.lock())
                m->async([weakGate, c] {
                    if (auto g = weakGate.lock()) g->accept(c);
                });
        };
        DeviceInfo me = receiverInfo;
        me.name = advertisedName;
        discovery->start(me, {{"id", me.id}, {"name", me.name}, {"disp", "1"}, {"busy", "0"}, {"src", "0"},
                              {"sb", "0"}, {"ro", "1"}, {"sec", "2"}, {"v", me.appVersion}});
    }
    void TearDown() override {
        discovery.reset();
        SenderProgramTest::TearDown();
    }

    // Unique on the daemon, which other test runs may share.
    const std::string advertisedName = "Prüfempfänger " + std::to_string(::getpid());
    std::shared_ptr<Discovery> discovery;
};

TEST_F(SenderBrowseTest, findsTheNamedReceiverPairsWithItAndIsAccepted) {
    auto p = launch({"--browse", advertisedName, "--browse-timeout", "30", "--confirm"}, false);
    confirmOnReceiver();
    EXPECT_EQ(p->exitCode(*main, std::chrono::seconds(40)), 0);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].id, "sender-id");
    EXPECT_EQ(trustedFile(senderDir), (std::vector<std::pair<std::string, std::string>>{
                                          {"receiver-id", Base64::encode(publicKeyOf(*receiverTrust))}}));
}

TEST_F(SenderBrowseTest, aReceiverThatIsNotThereEndsTheSearchAfterItsTime) {
    auto p = launch({"--browse", "Niemand " + std::to_string(::getpid()), "--browse-timeout", "1"}, false);
    EXPECT_EQ(p->exitCode(*main), 1);
    EXPECT_TRUE(hasLine(*p, "Kein Empfänger gefunden."));
    EXPECT_TRUE(admitted.empty());
}

}  // namespace
