// The video sink behind a real, encrypted peer connection on loopback, wired
// as the display session wires it: video payloads into the sink, its keyframe
// requests back to the sender as requestKeyframe.

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/net/Loopback.h"
#include "platform/net/TcpParameters.h"
#include "secure/PeerConnection.h"
#include "support/CapturedLog.h"
#include "session/TestStreams.h"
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
        listener = TcpListener::make(TcpParameters::interactive());
        listener->start(queue, nullptr, inbound.putter());
        for (int i = 0; i < 1000 && listener->port() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(listener->port(), 0);
    }
    void TearDown() override {
        if (sender) sender->close();
        if (receiver) receiver->close();
        listener.reset();
        queue->drain();
        sink.reset();
        Loc::useShared(nullptr);
        Defaults::useStandard(nullptr);
        VirtualClockTest::TearDown();
    }

    CapturedLog log;  // first: the stores below live in its home
    std::shared_ptr<Trust> trustA = std::make_shared<Trust>(log.home / "a");
    std::shared_ptr<Trust> trustB = std::make_shared<Trust>(log.home / "b");
    std::shared_ptr<SerialQueue> queue = SerialQueue::make("quorvel.test");
    std::shared_ptr<TcpListener> listener;
    Inbox<std::shared_ptr<TcpConnection>> inbound;
    // Filled from the connections' and the sink's queues, which may still
    // call back after the test has ended (a late frame or close): what they
    // fill outlives the fixture.
    struct Mail {
        Inbox<int> ready;
        Inbox<Control> atSender;
        Inbox<double> shown;
    };
    std::shared_ptr<Mail> mail = std::make_shared<Mail>();
    Inbox<int>& ready = mail->ready;
    Inbox<Control>& atSender = mail->atSender;
    Inbox<double>& shown = mail->shown;

    std::shared_ptr<PeerConnection> sender, receiver;
    std::shared_ptr<VideoSink> sink;
};

}  // namespace

TEST_F(VideoSinkLoopbackTest, aSenderJoinedMidStreamIsAskedForAKeyframeOnceAndThenShown) {
    auto packets = encodeStream({VideoCodec::hevc, 320, 180, 6, false, {0}});

    sender = PeerConnection::make(TcpConnection::make({"127.0.0.1", listener->port()}, TcpParameters::interactive()),
                                  "out", true, trustA);
    sender->onReady = [mail = mail] { mail->ready.put(1); };
    sender->onControl = [mail = mail](const Control& c) { mail->atSender.put(c); };
    sender->start();
    auto tcp = inbound.take();
    ASSERT_TRUE(tcp);
    receiver = PeerConnection::make(*tcp, "in", false, trustB);

    sink = VideoSink::make();
    std::weak_ptr<PeerConnection> weakReceiver = receiver;
    sink->onNeedKeyframe = [weakReceiver] {
        if (auto r = weakReceiver.lock()) r->send(Control::RequestKeyframe{});
    };
    sink->onShown = [mail = mail](double t) { mail->shown.put(t); };
    std::weak_ptr<VideoSink> weakSink = sink;
    receiver->onReady = [mail = mail] { mail->ready.put(1); };
    receiver->onVideo = [weakSink](Bytes payload) {
        if (auto s = weakSink.lock()) s->handle(std::move(payload));
    };
    receiver->start();
    ASSERT_TRUE(ready.take());
    ASSERT_TRUE(ready.take());
    sender->setAuthorized(true);
    receiver->setAuthorized(true);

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
