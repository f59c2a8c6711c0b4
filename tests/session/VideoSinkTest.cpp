// The video sink fed with real encoded streams through the real decoder; a
// fake layer only where a real decoder cannot be brought into a state.

#include "session/VideoSink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <cmath>
#include <string>
#include <vector>

#include "session/FfmpegDisplayLayer.h"
#include "session/TestStreams.h"
#include "settings/Defaults.h"
#include "settings/Loc.h"
#include "support/CapturedLog.h"
#include "support/VirtualClock.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The real layer, with count kept of what the sink asks of it.
class CountingLayer final : public DisplayLayer {
public:
    std::shared_ptr<const VideoFormat> makeFormat(VideoCodec codec, const std::vector<Bytes>& sets) override {
        ++formatsMade;
        return real.makeFormat(codec, sets);
    }
    void enqueue(const VideoSample& sample) override {
        if (beforeEnqueue) beforeEnqueue();
        ++enqueued;
        real.enqueue(sample);
    }
    void flush() override {
        ++flushes;
        real.flush();
    }
    void flushAndRemoveImage() override {
        ++blanked;
        real.flushAndRemoveImage();
    }
    void release() override {
        ++released;
        real.release();
    }
    Status status() const override { return real.status(); }
    std::optional<std::string> error() const override { return real.error(); }
    bool requiresFlushToResumeDecoding() const override { return real.requiresFlushToResumeDecoding(); }
    std::shared_ptr<FrameSlot> slot() const override { return real.slot(); }

    FfmpegDisplayLayer real{{FfmpegDisplayLayer::Hardware::software}};
    int formatsMade = 0, enqueued = 0, flushes = 0, blanked = 0, released = 0;
    std::function<void()> beforeEnqueue;  // runs on the sink's queue
};

// Resident memory of this process in bytes.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A layer that says whatever the test wants it to.
class FakeLayer final : public DisplayLayer {
public:
    std::shared_ptr<const VideoFormat> makeFormat(VideoCodec codec, const std::vector<Bytes>& sets) override {
        return std::make_shared<const VideoFormat>(VideoFormat{codec, sets, {}});
    }
    void enqueue(const VideoSample& sample) override {
        if (beforeEnqueue) beforeEnqueue();
        ++enqueued;
        keyframes += sample.keyframe ? 1 : 0;
        held = holding;
    }
    void flush() override {
        ++flushes;
        needsFlush = false;
    }
    void flushAndRemoveImage() override { flush(); }
    void release() override {}
    Status status() const override { return Status::unknown; }
    std::optional<std::string> error() const override { return std::nullopt; }
    bool requiresFlushToResumeDecoding() const override { return needsFlush; }
    std::shared_ptr<FrameSlot> slot() const override { return frames; }

    void fallingBehind() override {
        ++behind;
        wantsKey = wantsKey || moveWhenBehind;
    }
    bool wantsKeyframe() const override { return wantsKey; }
    bool holdsPictures() const override { return held; }
    int framesOfDelay() const override { return delayFrames; }
    void drainHeld() override {
        ++drains;
        held = false;
    }

    bool needsFlush = false;
    bool wantsKey = false, held = false;  // as a layer on frame threads says
    bool holding = false;  // every sample leaves a picture held
    bool moveWhenBehind = false;  // as a layer on slice threads that can move
    int delayFrames = 0;          // as a layer on frame threads says
    int enqueued = 0, keyframes = 0, flushes = 0, drains = 0, behind = 0;
    std::shared_ptr<FrameSlot> frames = std::make_shared<FrameSlot>();
    std::function<void()> beforeEnqueue;  // runs on the sink's queue
};

// Holds the decoder inside enqueue, as a decoder far slower than the stream
// would, and lets it through one sample at a time or all at once.
class Turnstile {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || passed_ < allowed_; });
        ++passed_;
    }
    // True once the n-th sample is waiting to pass.
    bool waitUntilArrived(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
    }
    void allow(int n) {
        std::lock_guard lock(mutex_);
        allowed_ += n;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0, passed_ = 0, allowed_ = 0;
    bool open_ = false;
};

VideoPacket damaged(VideoPacket p) {
    p.data = quorvel::testing::damaged(std::move(p.data));
    return p;
}

// A keyframe for the fake layer, which decodes nothing.
VideoPacket fakeKeyframe() {
    VideoPacket key;
    key.keyframe = true;
    key.parameterSets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    key.data = {0, 0, 0, 1, 0x26};
    return key;
}

// Frame `number` for the fake layer, a keyframe or one that leans on the one before.
Bytes fakeFrame(int number, bool key) {
    VideoPacket p = fakeKeyframe();
    p.timestamp = number;
    if (!key) {
        p.keyframe = false;
        p.parameterSets.clear();
    }
    return payload(p);
}

class VideoSinkTest : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        quietFfmpeg();
        Loc::useShared(std::make_shared<Loc>(std::make_shared<Defaults>(log.home / "defaults.json"), std::nullopt,
                                             [] { return std::vector<std::string>{"de-DE"}; }));
    }
    void TearDown() override {
        sink.reset();
        Loc::useShared(nullptr);
        VirtualClockTest::TearDown();
    }

    void start(std::shared_ptr<DisplayLayer> layer) {
        sink = VideoSink::make(std::move(layer));
        sink->onNeedKeyframe = [this] {
            onQueue = onQueue && sink->queue()->isCurrent();
            ++keyframeRequests;
        };
        sink->onShown = [this](double t) {
            onQueue = onQueue && sink->queue()->isCurrent();
            shown.push_back(t);
        };
        sink->onDecodeError = [this](std::string text) {
            onQueue = onQueue && sink->queue()->isCurrent();
            messages.push_back(std::move(text));
        };
    }
    std::shared_ptr<CountingLayer> startCounting() {
        auto layer = std::make_shared<CountingLayer>();
        start(layer);
        return layer;
    }

    // Hands the packet over as the connection would and waits for the queue.
    void feed(const VideoPacket& p) {
        sink->handle(payload(p));
        sink->queue()->drain();
    }
    void feedRaw(Bytes bytes) {
        sink->handle(std::move(bytes));
        sink->queue()->drain();
    }

    // A fake layer whose every decode waits at `turnstile`, then takes
    // `decode`, on a sink told the stream's `fps`.
    std::shared_ptr<FakeLayer> startSlow(Turnstile& turnstile, Seconds decode, std::int64_t fps) {
        auto layer = std::make_shared<FakeLayer>();
        layer->beforeEnqueue = [this, &turnstile, decode] {
            turnstile.pass();
            time->advance(decode);
        };
        start(layer);
        sink->setFrameRate(fps);
        return layer;
    }

    // A keyframe decoded (and the stream's first moments past, unless
    // `warmingUp`), then frame 1 held inside the layer while frames 2 to 7
    // arrive, then all let through; false when frame 1 never came.
    bool burstBehindFrameOne(Turnstile& turnstile, bool warmingUp = false) {
        turnstile.allow(1);
        feedRaw(fakeFrame(0, true));
        if (!warmingUp) time->advance(VideoSink::warmUp);
        sink->handle(fakeFrame(1, false));
        if (!turnstile.waitUntilArrived(2)) return false;
        for (int i = 2; i <= 7; ++i) sink->handle(fakeFrame(i, false));
        turnstile.open();
        sink->queue()->drain();
        return true;
    }

    std::size_t pictures() {
        std::size_t n = 0;
        while (auto f = sink->frames()->take()) n += f->blank() ? 0 : 1;
        return n;
    }

    CapturedLog log;
    std::shared_ptr<VideoSink> sink;
    // Touched by the callbacks on the sink's queue, read after draining it.
    int keyframeRequests = 0;
    std::vector<double> shown;
    std::vector<std::string> messages;
    bool onQueue = true;
};

const VideoCodec bothCodecs[] = {VideoCodec::h264, VideoCodec::hevc};

}  // namespace

TEST_F(VideoSinkTest, framesBeforeTheFirstKeyframeAreDroppedWithAtMostOneRequestPerThreeTenths) {
    for (VideoCodec codec : bothCodecs) {
        SCOPED_TRACE(toString(codec));
        auto packets = encodeStream({codec, 320, 180, 8, false, {0, 6}});
        auto layer = startCounting();
        keyframeRequests = 0;
        shown.clear();

        feed(packets[1]);  // joined in the middle of the stream
        EXPECT_EQ(keyframeRequests, 1);
        feed(packets[2]);
        advance(0.2);
        feed(packets[3]);
        EXPECT_EQ(keyframeRequests, 1);
        advance(0.11);  // 0.31 s after the request
        feed(packets[4]);
        EXPECT_EQ(keyframeRequests, 2);
        feed(packets[5]);
        EXPECT_EQ(keyframeRequests, 2);
        EXPECT_EQ(layer->enqueued, 0);
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(pictures(), 0u);

        feed(packets[6]);
        feed(packets[7]);
        EXPECT_EQ(shown, (std::vector<double>{packets[6].timestamp, packets[7].timestamp}));
        EXPECT_EQ(pictures(), 1u);  // the newer picture replaced the undrawn one
        EXPECT_EQ(sink->frames()->replaced(), 1u);
        EXPECT_EQ(keyframeRequests, 2);
        advance(1);
    }
    EXPECT_TRUE(onQueue);
}

TEST_F(VideoSinkTest, aKeyframeWithoutParameterSetsAtStartIsDroppedWithARequest) {
    auto packets = encodeStream({VideoCodec::hevc, 320, 180, 1});
    auto layer = startCounting();
    VideoPacket bare = packets[0];
    bare.parameterSets.clear();
    feed(bare);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(layer->formatsMade, 0);
    EXPECT_TRUE(shown.empty());

    feed(packets[0]);
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(pictures(), 1u);
}

TEST_F(VideoSinkTest, identicalParameterSetsBuildTheFormatOnceAndFlushOnce) {
    for (VideoCodec codec : bothCodecs) {
        SCOPED_TRACE(toString(codec));
        auto packets = encodeStream({codec, 320, 180, 7, false, {0, 3, 5}});
        ASSERT_TRUE(packets[3].keyframe && packets[5].keyframe);
        ASSERT_EQ(packets[3].parameterSets, packets[0].parameterSets);
        auto layer = startCounting();
        shown.clear();
        for (const auto& p : packets) {
            feed(p);
            EXPECT_EQ(pictures(), 1u);
        }
        EXPECT_EQ(layer->formatsMade, 1);
        EXPECT_EQ(layer->flushes, 1);
        EXPECT_EQ(shown.size(), packets.size());
        EXPECT_EQ(keyframeRequests, 0);
    }
}

TEST_F(VideoSinkTest, aCodecSwitchRebuildsTheFormatAndAFailedOneIsNotRetried) {
    auto h264 = encodeStream({VideoCodec::h264, 320, 180, 2});
    auto hevc = encodeStream({VideoCodec::hevc, 256, 144, 2, true});
    auto layer = startCounting();

    // H.264 sets announced as HEVC: no format, and the same again is not retried.
    VideoPacket mislabelled = h264[0];
    mislabelled.codec = VideoCodec::hevc;
    feed(mislabelled);
    feed(mislabelled);
    EXPECT_EQ(layer->formatsMade, 1);
    EXPECT_EQ(log.startingWith("Empfänger: Formatbeschreibung"),
              (std::vector<std::string>{"Empfänger: Formatbeschreibung für hevc fehlgeschlagen"}));
    EXPECT_EQ(keyframeRequests, 1);  // the second drop came within 0.3 s
    EXPECT_TRUE(shown.empty());

    // The same sets under their own codec.
    feed(h264[0]);
    feed(h264[1]);
    EXPECT_EQ(layer->formatsMade, 2);
    EXPECT_EQ(shown.size(), 2u);
    auto picture = sink->frames()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);

    // And over to a real HEVC stream.
    for (const auto& p : hevc) feed(p);
    EXPECT_EQ(layer->formatsMade, 3);
    EXPECT_EQ(shown.size(), 4u);
    picture = sink->frames()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 256);
    EXPECT_EQ(picture->format, VideoFrame::PixelFormat::yuv420p10);
    EXPECT_EQ(log.startingWith("Empfänger: Formatbeschreibung").size(), 1u);
}

TEST_F(VideoSinkTest, resetBlanksThePictureAndGatesUntilTheNextKeyframe) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 4, false, {0, 3}});
    auto layer = startCounting();
    feed(packets[0]);
    feed(packets[1]);
    EXPECT_EQ(pictures(), 1u);
    EXPECT_EQ(keyframeRequests, 0);

    sink->reset();
    feed(packets[2]);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(layer->blanked, 1);
    auto blank = sink->frames()->take();
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->blank());
    EXPECT_EQ(shown.size(), 2u);

    // The same sets as before: the format is built anew all the same.
    feed(packets[3]);
    EXPECT_EQ(layer->formatsMade, 2);
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(pictures(), 1u);
}

TEST_F(VideoSinkTest, releaseGivesTheDecoderBackAndGatesUntilTheNextKeyframe) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 4, false, {0, 2}});
    auto layer = startCounting();
    feed(packets[0]);
    bool done = false;
    sink->release([&] { done = sink->queue()->isCurrent(); });
    sink->queue()->drain();
    EXPECT_TRUE(done) << "told on the queue";
    EXPECT_EQ(layer->released, 1);
    EXPECT_EQ(pictures(), 0u);

    feed(packets[1]);
    EXPECT_EQ(keyframeRequests, 1);
    feed(packets[2]);
    EXPECT_EQ(layer->formatsMade, 2) << "the format is made anew";
    EXPECT_EQ(pictures(), 1u);
}

TEST_F(VideoSinkTest, damagedFramesFailTheDecoderAndOnlyTheFifthFailureTellsTheUser) {
    for (VideoCodec codec : bothCodecs) {
        SCOPED_TRACE(toString(codec));
        auto packets = encodeStream({codec, 320, 180, 3, false, {0}});
        startCounting();
        keyframeRequests = 0;
        shown.clear();
        messages.clear();
        log.clear();
        for (int cycle = 1; cycle <= 6; ++cycle) {
            feed(packets[0]);
            feed(damaged(packets[1]));  // enqueued; the decoder fails on it
            EXPECT_EQ(shown.size(), 2u * cycle);
            feed(packets[2]);  // finds the failure: dropped, keyframe asked for
            EXPECT_EQ(shown.size(), 2u * cycle);
            EXPECT_EQ(keyframeRequests, cycle);
            feed(packets[2]);  // still waiting for the keyframe
            EXPECT_EQ(shown.size(), 2u * cycle);
            EXPECT_EQ(messages.size(), cycle < 5 ? 0u : 1u) << "after failure " << cycle;
            advance(0.5);
        }
        auto failures = log.startingWith("Empfänger: Decoder-Fehler");
        ASSERT_EQ(failures.size(), 6u);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(failures[i], "Empfänger: Decoder-Fehler " + std::to_string(i + 1) +
                                       ": Invalid data found when processing input");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0],
                  "Das Bild kann auf diesem Computer nicht dekodiert werden (Invalid data found when processing "
                  "input). Stelle auf dem sendenden Mac eine niedrigere Auflösung ein.");

        // After all that, a keyframe brings the picture back.
        feed(packets[0]);
        feed(packets[1]);
        EXPECT_EQ(pictures(), 1u);
        EXPECT_EQ(shown.size(), 14u);
    }
    EXPECT_TRUE(onQueue);
}

TEST_F(VideoSinkTest, aLayerThatOnlyNeedsAFlushCountsAsFailedWithAnUnknownError) {
    auto layer = std::make_shared<FakeLayer>();
    start(layer);
    VideoPacket key = fakeKeyframe();
    for (int i = 1; i <= 5; ++i) {
        feed(key);
        layer->needsFlush = true;
        feed(key);
        EXPECT_FALSE(layer->needsFlush);
        advance(0.5);
    }
    EXPECT_EQ(log.startingWith("Empfänger: Decoder-Fehler 1: -").size(), 1u);
    EXPECT_EQ(keyframeRequests, 5);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Das Bild kann auf diesem Computer nicht dekodiert werden (unbekannter Fehler). Stelle auf dem "
              "sendenden Mac eine niedrigere Auflösung ein.");
}

TEST_F(VideoSinkTest, theUserMessageIsTranslated) {
    Loc::useShared(std::make_shared<Loc>(std::make_shared<Defaults>(log.home / "en.json"), std::nullopt,
                                         [] { return std::vector<std::string>{"en-US"}; }));
    auto layer = std::make_shared<FakeLayer>();
    start(layer);
    VideoPacket key = fakeKeyframe();
    feed(key);
    for (int i = 1; i <= 5; ++i) {
        layer->needsFlush = true;
        feed(key);  // the failure is found, and the next keyframe resumes
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "The picture cannot be decoded on this computer (unknown error). Set a lower resolution "
                           "on the sending Mac.");
}

TEST_F(VideoSinkTest, onShownGetsEachTimestampUnchangedAndThePictureCarriesIt) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 4});
    const double stamps[] = {-1.5, 0.0, 1e9 + 0.25, 7.0 / 3.0};
    startCounting();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        packets[i].timestamp = stamps[i];
        feed(packets[i]);
        auto picture = sink->frames()->take();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->timestamp, stamps[i]);
    }
    EXPECT_EQ(shown, std::vector<double>(std::begin(stamps), std::end(stamps)));
    EXPECT_TRUE(onQueue);
}

TEST_F(VideoSinkTest, payloadsThatAreNoPacketAndEmptyAccessUnitsChangeNothing) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 2});
    auto layer = startCounting();
    Bytes whole = payload(packets[0]);
    feedRaw({});
    feedRaw(Bytes(whole.begin(), whole.begin() + 9));  // no count byte
    feedRaw(Bytes(whole.begin(), whole.begin() + 20));  // first set cut short
    EXPECT_EQ(keyframeRequests, 0);
    EXPECT_EQ(layer->formatsMade, 0);

    feed(packets[0]);
    VideoPacket empty = packets[1];
    empty.data.clear();
    feed(empty);
    EXPECT_EQ(layer->enqueued, 1);
    EXPECT_EQ(shown.size(), 1u);
    feed(packets[1]);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(keyframeRequests, 0);
    EXPECT_TRUE(log.startingWith("Empfänger: Decoder-Fehler").empty());
}

TEST_F(VideoSinkTest, payloadsStillQueuedWhenTheSinkIsDroppedAreIgnored) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 2});
    startCounting();
    auto queue = sink->queue();
    std::weak_ptr<VideoSink> weak = sink;
    queue->sync([&] {
        // Queued behind this task, so they run only after the sink is gone.
        sink->handle(payload(packets[0]));
        sink->handle(payload(packets[1]));
        sink->reset();
        sink.reset();
    });
    queue->drain();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(shown.empty());
}

TEST_F(VideoSinkTest, aStalledDecoderKeepsMemoryFlatAndThePictureRecoversWithTheNextKeyframe) {
    auto packets = encodeStream({VideoCodec::h264, 320, 180, 40, false, {0, 30}});
    auto layer = startCounting();
    Turnstile stall;
    layer->beforeEnqueue = [&stall] { stall.pass(); };

    sink->handle(payload(packets[0]));
    ASSERT_TRUE(stall.waitUntilArrived(1));
    for (std::size_t i = 1; i < 26; ++i) {
        sink->handle(payload(packets[i]));
        EXPECT_LE(sink->waiting(), VideoSink::maxWaitingPayloads);
    }
    // Far more than memory would hold if every payload waited: 1 GiB.
    const std::int64_t before = residentBytes();
    const Bytes large(std::size_t(1) << 20, 0x55);
    for (int i = 0; i < 1024; ++i) sink->handle(large);
    // Half of it, with room for the sanitizer's quarantine of freed memory.
    EXPECT_LT(residentBytes() - before, std::int64_t(512) << 20);
    EXPECT_EQ(sink->waiting(), VideoSink::maxWaitingPayloads);
    EXPECT_EQ(sink->overflowDrops(), 25 - VideoSink::maxWaitingPayloads + 1024);

    layer->beforeEnqueue = nullptr;
    stall.open();
    sink->queue()->drain();
    // What had waited is decoded; the rest of the old picture chain is not.
    EXPECT_EQ(shown.size(), std::size_t(1 + VideoSink::maxWaitingPayloads));
    EXPECT_EQ(keyframeRequests, 1);
    for (std::size_t i = 26; i < 30; ++i) feed(packets[i]);
    EXPECT_EQ(shown.size(), std::size_t(1 + VideoSink::maxWaitingPayloads));
    EXPECT_EQ(keyframeRequests, 1) << "asked once per 0.3 s";

    for (std::size_t i = 30; i < packets.size(); ++i) feed(packets[i]);
    EXPECT_EQ(shown.size(), std::size_t(1 + VideoSink::maxWaitingPayloads + 10));
    EXPECT_EQ(shown.back(), packets.back().timestamp);
    std::optional<VideoFrame> newest;
    while (auto f = sink->frames()->take()) newest = std::move(f);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->timestamp, packets.back().timestamp);
    EXPECT_TRUE(onQueue);
}

TEST_F(VideoSinkTest, everyDroppedFrameGatesUntilTheNextKeyframeAlsoBehindAKeyframeQueuedAfterAnEarlierDrop) {
    auto layer = std::make_shared<FakeLayer>();
    Turnstile turnstile;
    layer->beforeEnqueue = [&turnstile] { turnstile.pass(); };
    start(layer);

    sink->handle(fakeFrame(0, true));
    ASSERT_TRUE(turnstile.waitUntilArrived(1));
    for (int i = 1; i <= VideoSink::maxWaitingPayloads; ++i) sink->handle(fakeFrame(i, false));
    sink->handle(fakeFrame(9, false));  // one too many: dropped
    turnstile.allow(1);             // 0 is decoded, 1 goes into the decoder
    ASSERT_TRUE(turnstile.waitUntilArrived(2));
    sink->handle(fakeFrame(10, true));   // queued behind the first drop's gate
    sink->handle(fakeFrame(11, false));  // dropped after it
    turnstile.open();
    sink->queue()->drain();
    ASSERT_EQ(sink->overflowDrops(), 2);

    advance(1);
    const int requests = keyframeRequests;
    for (int i = 12; i <= 14; ++i) sink->handle(fakeFrame(i, false));
    sink->queue()->drain();
    EXPECT_EQ(shown, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10})) << "12 to 14 lack 11";
    EXPECT_EQ(keyframeRequests, requests + 1);

    feedRaw(fakeFrame(15, true));
    EXPECT_EQ(shown.back(), 15);
    EXPECT_EQ(sink->droppedFrames(), 2 + 3);
}

// A decoder slower than the stream: a burst waits behind it, and once two
// frames in a row have waited longer than two frame intervals, the second no
// less than the first, the rest is skipped up to the next keyframe instead
// of being shown ever later. How long that is follows the stream's frame
// rate.
TEST_F(VideoSinkTest, framesThatWaitedLongerThanTwoFrameIntervalsAreSkippedToTheNextKeyframe) {
    struct Case {
        std::int64_t fps;
        double decode;  // s
        int delayFrames;  // the layer's own, on frame threads
        std::vector<double> shown;
    };
    // Frame 1 holds the decoder while 2 to 7 arrive: frame n waits n - 1 decodes.
    const Case cases[] = {
        {60, 0.010, 0, {0, 1, 2, 3, 4, 5, 8, 9}},     // 33 ms: frames 5 and 6 too late
        {30, 0.015, 0, {0, 1, 2, 3, 4, 5, 6, 8, 9}},  // 67 ms: frames 6 and 7
        {60, 0.012, 1, {0, 1, 2, 3, 4, 5, 6, 8, 9}},  // 50 ms with a frame held: frames 6 and 7
        {0, 0.010, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // no rate named: only the count bounds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        log.clear();
        shown.clear();
        keyframeRequests = 0;
        Turnstile turnstile;
        auto layer = startSlow(turnstile, c.decode, c.fps);
        layer->delayFrames = c.delayFrames;
        ASSERT_TRUE(burstBehindFrameOne(turnstile));
        const bool bounded = c.shown.size() < 10;
        EXPECT_EQ(sink->lateSkips(), bounded ? 1 : 0);
        EXPECT_EQ(keyframeRequests, bounded ? 1 : 0);

        advance(1);
        sink->handle(fakeFrame(8, true));
        sink->queue()->drain();
        sink->handle(fakeFrame(9, false));
        sink->queue()->drain();
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(sink->droppedFrames(), std::int64_t(8 - (c.shown.size() - 2)));
        EXPECT_EQ(log.startingWith("Empfänger: Decoder kommt nicht nach (ein Bild wartete ").size(), bounded ? 1u : 0u);
        EXPECT_EQ(sink->overflowDrops(), 0);
        EXPECT_EQ(sink->keyframeRequests(VideoSink::KeyReason::late), bounded ? 1 : 0);
        EXPECT_EQ(log.startingWith("Empfänger: Keyframe angefordert (zu spät für den Decoder)").size(),
                  bounded ? 1u : 0u);
        EXPECT_EQ(layer->behind, bounded ? 1 : 0) << "the layer is told it fell behind";
    }
}

// A keyframe may decode far longer than a frame interval (the first of a
// session on a fresh decoder, or a large one): the frames that arrive
// meanwhile are not late for it. A slow frame of another kind leaves the
// ones behind it waiting too; a decoder that then catches up, each frame
// waiting less than the one before, loses none of them, up to the bound
// doubled.
TEST_F(VideoSinkTest, framesBehindASlowKeyframeOrCatchingUpAfterASlowFrameAreDecoded) {
    struct Case {
        const char* what;
        int slow;          // the frame that decodes slowly
        double decode;     // s, its decode
        std::vector<double> shown;
    };
    // At 60 frames a second the bound is 33 ms, doubled 67 ms; the other
    // frames decode in 5 ms and arrive every 16.7 ms.
    const Case cases[] = {
        {"a slow keyframe", 0, 0.120, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a slow frame, caught up after", 1, 0.060, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"a slow frame, past the doubled bound", 1, 0.090, {0, 1, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shown.clear();
        keyframeRequests = 0;
        Turnstile turnstile;
        auto layer = startSlow(turnstile, 0.005, 60);
        sink->queue()->drain();
        if (c.slow == 1) {
            turnstile.allow(1);
            feedRaw(fakeFrame(0, true));
            time->advance(VideoSink::warmUp);
        }
        sink->handle(fakeFrame(c.slow, c.slow == 0));
        ASSERT_TRUE(turnstile.waitUntilArrived(c.slow + 1));
        // The next three frames arrive while the slow one decodes.
        for (int i = c.slow + 1; i <= c.slow + 3; ++i) {
            time->advance(1.0 / 60);
            sink->handle(fakeFrame(i, false));
        }
        time->advance(c.decode - 0.005 - 3.0 / 60);
        turnstile.open();
        sink->queue()->drain();
        for (int i = c.slow + 4; i <= 7; ++i) {
            time->advance(1.0 / 60);
            feedRaw(fakeFrame(i, false));
        }
        EXPECT_EQ(keyframeRequests, c.shown.size() > 3 ? 0 : 1);
        advance(1);
        feedRaw(fakeFrame(8, true));
        EXPECT_EQ(shown, c.shown);
    }
}

// Frames that wait too long on a decoder that can move to other threads:
// the skip to the next keyframe is the move's keyframe too, one request
// named for the move.
TEST_F(VideoSinkTest, aLateSkipThatMovesTheDecoderAsksOnceForTheMovesKeyframe) {
    Turnstile turnstile;
    auto layer = startSlow(turnstile, 0.010, 60);
    layer->moveWhenBehind = true;
    ASSERT_TRUE(burstBehindFrameOne(turnstile));
    EXPECT_EQ(layer->behind, 1);
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(sink->keyframeRequests(VideoSink::KeyReason::threadSwitch), 1);
    EXPECT_EQ(sink->keyframeRequests(VideoSink::KeyReason::late), 0);
    EXPECT_EQ(log.startingWith("Empfänger: Keyframe angefordert (Wechsel auf Frame-Threads)").size(), 1u);
}

// In the first moments of a stream, frames that wait past the bound are
// decoded all the same, unless the decoder moves to other threads, which
// needs the keyframe anyway.
TEST_F(VideoSinkTest, lateFramesInAStreamsFirstMomentsAreDecodedUnlessTheDecoderMoves) {
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "moves" : "stays");
        shown.clear();
        keyframeRequests = 0;
        Turnstile turnstile;
        auto layer = startSlow(turnstile, 0.010, 60);
        layer->moveWhenBehind = moves;
        ASSERT_TRUE(burstBehindFrameOne(turnstile, true));
        EXPECT_EQ(shown.size(), moves ? 6u : 8u);
        EXPECT_EQ(keyframeRequests, moves ? 1 : 0);
        EXPECT_EQ(sink->lateSkips(), moves ? 1 : 0);
        EXPECT_GE(layer->behind, 1) << "the layer is told all the same";
    }
}

// Frames that the network delivers in bunches of three, as Wi-Fi does,
// to a decoder that keeps up on average: each waits for the one before it,
// within the bound, and every one is shown.
TEST_F(VideoSinkTest, aDecoderThatKeepsUpLosesNoFrameToTheTimeBoundAlsoWhenFramesArriveInBunches) {
    auto layer = std::make_shared<FakeLayer>();
    Turnstile turnstile;
    layer->beforeEnqueue = [&] {
        turnstile.pass();
        time->advance(0.010);
    };
    turnstile.open();
    start(layer);
    sink->setFrameRate(60);
    feed(fakeKeyframe());
    VideoPacket p = fakeKeyframe();
    p.keyframe = false;
    p.parameterSets.clear();
    for (int bunch = 0; bunch < 40; ++bunch) {
        for (int i = 0; i < 3; ++i) {
            p.timestamp = 1 + bunch * 3 + i;
            sink->handle(payload(p));
        }
        sink->queue()->drain();
        time->advance(3.0 / 60 - 0.030);
    }
    EXPECT_EQ(shown.size(), 121u);
    EXPECT_EQ(sink->lateSkips(), 0);
    EXPECT_EQ(keyframeRequests, 0);
}

// A layer on frame threads holds the newest picture until a frame follows:
// while the stream flows nothing is drained, once it pauses the held picture
// is put out, and what comes after waits for a keyframe, which is asked for.
TEST_F(VideoSinkTest, aPictureHeldByTheDecoderIsPutOutOnceTheStreamPausesAndAKeyframeFollows) {
    auto layer = std::make_shared<FakeLayer>();
    layer->holding = true;
    start(layer);
    feedRaw(fakeFrame(0, true));
    for (int i = 1; i < 60; ++i) {
        advance(1.0 / 60);
        feedRaw(fakeFrame(i, false));
    }
    EXPECT_EQ(layer->drains, 0) << "the stream never paused";
    advance(VideoSink::heldPictureWait - 0.01);
    EXPECT_EQ(layer->drains, 0);
    advance(0.02);
    EXPECT_EQ(layer->drains, 1);
    advance(1);
    EXPECT_EQ(layer->drains, 1) << "nothing more held";

    feedRaw(fakeFrame(60, false));
    EXPECT_EQ(layer->enqueued, 60) << "the frame leans on a picture the drain let go";
    EXPECT_EQ(keyframeRequests, 1);
    feedRaw(fakeFrame(61, true));
    EXPECT_EQ(layer->enqueued, 61);
    EXPECT_EQ(layer->keyframes, 2);
}

// A layer that waits for a keyframe to change how it decodes gets one asked
// for, no more often than any other request.
TEST_F(VideoSinkTest, aLayerThatWantsAKeyframeGetsOneAskedFor) {
    auto layer = std::make_shared<FakeLayer>();
    start(layer);
    feedRaw(fakeFrame(0, true));
    EXPECT_EQ(keyframeRequests, 0);
    layer->wantsKey = true;
    advance(1);
    for (int i = 1; i <= 3; ++i) feedRaw(fakeFrame(i, false));
    EXPECT_EQ(keyframeRequests, 1);
    EXPECT_EQ(layer->enqueued, 4) << "the frames still decode meanwhile";
}
