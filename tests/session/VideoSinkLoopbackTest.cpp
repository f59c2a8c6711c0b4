// The video sink behind a real, encrypted peer connection on loopback, wired
// as the display session wires it: video payloads into the sink, its keyframe
// requests back to the sender as requestKeyframe.

#include <gtest/gtest.h>

#include <thread>

#include "session/LoopbackPeers.h"
#include "session/TestStreams.h"
#include "support/CapturedLog.h"
#include "session/VideoSink.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/VirtualClock.h"
#include "trust/Trust.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

class VideoSinkLoopbackTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        quietFfmpeg();
        Defaults::useStandard(std::make_shared<Defaults>(log.home / "defaults.json"));
        Loc::useShared(std::make_shared<Loc>(Defaults::standard(), std::nullopt,
                                             [] { return std::vector<std::string>{"de-DE"}; }));
    }
    void TearDown() override {
        peers.close();
        sink.reset();
        Loc::useShared(nullptr);
        Defaults::useStandard(nullptr);
        VirtualClockTest::TearDown();
    }

    CapturedLog log;  // first: the stores below live in its home
    std::shared_ptr<Trust> trustA = std::make_shared<Trust>(log.home / "a");
    std::shared_ptr<Trust> trustB = std::make_shared<Trust>(log.home / "b");
    LoopbackPeers peers{trustA, trustB};
    // Filled from the connections' and the sink's queues, which may still
    // call back after the test has ended (a late frame or close): what they
    // fill outlives the fixture.
    struct Mail {
        Inbox<Control> atSender;
        Inbox<double> shown;
    };
    std::shared_ptr<Mail> mail = std::make_shared<Mail>();
    Inbox<Control>& atSender = mail->atSender;
    Inbox<double>& shown = mail->shown;

    std::shared_ptr<VideoSink> sink;
};

}  // namespace

TEST_F(VideoSinkLoopbackTest, aSenderJoinedMidStreamIsAskedForAKeyframeOnceAndThenShown) {
    auto packets = encodeStream({VideoCodec::hevc, 320, 180, 6, false, {0}});

    sink = VideoSink::make();
    sink->onShown = [mail = mail](double t) { mail->shown.put(t); };
    ASSERT_TRUE(peers.connect(
        [mail = mail](PeerConnection& sender) {
            sender.onControl = [mail](const Control& c) { mail->atSender.put(c); };
        },
        [sink = sink](PeerConnection& receiver) {
            sink->onNeedKeyframe = [weakReceiver = receiver.weak_from_this()] {
                if (auto r = weakReceiver.lock()) r->send(Control::RequestKeyframe{});
            };
            receiver.onVideo = [weakSink = std::weak_ptr<VideoSink>(sink)](Bytes payload) {
                if (auto s = weakSink.lock()) s->handle(std::move(payload));
            };
        }));
    const auto& sender = peers.sender;

    // The sender's stream is already running: its keyframe went to nobody.
    for (std::size_t i = 1; i < 4; ++i) sender->sendVideo(payload(packets[i]));
    auto request = atSender.take();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->is<Control::RequestKeyframe>());
    EXPECT_FALSE(atSender.take(200ms)) << "more than one request within 0.3 s";
    EXPECT_FALSE(shown.take(50ms));

    // The answer to the request, and the stream going on from it.
    sender->sendVideo(payload(packets[0]));
    for (std::size_t i = 1; i < packets.size(); ++i) sender->sendVideo(payload(packets[i]));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto t = shown.take();
        ASSERT_TRUE(t) << "frame " << i << " never shown";
        EXPECT_EQ(*t, packets[i].timestamp);
    }
    auto picture = sink->frames()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->timestamp, packets.back().timestamp);
    EXPECT_EQ(picture->width, 320);
}
