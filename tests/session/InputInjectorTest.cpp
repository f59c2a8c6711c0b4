// The injector's decisions on a recording poster: positions on the target
// display, modifiers following the flags, bad input ignored or clamped, and
// nothing left pressed after releaseAll.

#include "session/InputInjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "session/KeyMap.h"

using namespace quorvel;

namespace {

struct RecordingPoster : InputPoster {
    std::vector<std::string>* log;
    bool caps = false;
    explicit RecordingPoster(std::vector<std::string>* l) : log(l) {}

    static std::string at(Point p) { return std::to_string(int(p.x)) + "," + std::to_string(int(p.y)); }
    bool key(std::uint32_t evdev, bool down) override {
        log->push_back("key " + std::to_string(evdev) + (down ? " down" : " up"));
        return true;
    }
    bool button(std::int64_t b, bool down, Point p) override {
        if (b > 20) return false;
        log->push_back("button " + std::to_string(b) + (down ? " down " : " up ") + at(p));
        return true;
    }
    bool move(Point p) override {
        log->push_back("move " + at(p));
        return true;
    }
    bool wheel(int v, int h) override {
        log->push_back("wheel " + std::to_string(v) + " " + std::to_string(h));
        return true;
    }
    std::optional<Rect> bounds(std::uint32_t display) override {
        if (display == 7) return Rect{1920, 0, 1000, 500};
        return Rect{0, 0, 1920, 1080};
    }
    bool capsLocked() override { return caps; }
};

class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest() : injector(std::make_unique<RecordingPoster>(&log)) {}
    std::vector<std::string> posted(std::initializer_list<InputEvent> events) {
        log.clear();
        for (const auto& e : events) injector.handle(e);
        return log;
    }
    std::vector<std::string> log;
    InputInjector injector;
};

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

TEST_F(InputInjectorTest, positionsLandOnTheTargetDisplayClampedInsideIt) {
    using V = std::vector<std::string>;
    EXPECT_EQ(posted({InputEvent::MouseMove{-1, -1}}), V{"move 960,540"}) << "no position yet: the centre";
    injector.displayID = 7;
    const struct {
        double x, y;
        const char* expected;
    } cases[] = {
        {0.5, 0.5, "move 2420,250"}, {1.0, 1.0, "move 2919,499"}, {5, 7, "move 2919,499"},
        {0, 0, "move 1920,0"},       {infinity, 0.5, "move 2919,250"}, {-1, 0.5, "move 2919,250"},  // the last point
        {notANumber, notANumber, "move 2919,250"},
    };
    for (const auto& c : cases) EXPECT_EQ(posted({InputEvent::MouseMove{c.x, c.y}}), V{c.expected}) << c.x << "," << c.y;
}

TEST_F(InputInjectorTest, modifiersFollowTheFlagsOfKeysAndFlagChanges) {
    using V = std::vector<std::string>;
    const std::uint64_t leftShift = SenderFlags::shift | SenderFlags::leftShift;
    const std::uint64_t rightOption = SenderFlags::option | SenderFlags::rightOption;
    EXPECT_EQ(posted({InputEvent::Flags{0x38, leftShift}}), V{"key 42 down"});
    EXPECT_EQ(posted({InputEvent::Key{0x00, true, leftShift}, InputEvent::Key{0x00, false, leftShift}}),
              (V{"key 30 down", "key 30 up"}));
    // A key whose flags drop Shift and name AltGr: Shift goes, AltGr comes.
    EXPECT_EQ(posted({InputEvent::Key{0x0C, true, rightOption}}), (V{"key 42 up", "key 100 down", "key 16 down"}));
    // A mask bit without a side is the left key.
    EXPECT_EQ(posted({InputEvent::Flags{0x37, SenderFlags::command}}), (V{"key 100 up", "key 125 down"}));
    // The reset after releasing held keys lets go of every modifier.
    EXPECT_EQ(posted({InputEvent::Flags{0x37, 0}}), V{"key 125 up"});
    // Caps Lock is tapped only when the lock differs.
    EXPECT_EQ(posted({InputEvent::Flags{0x39, 0}}), V{});
    EXPECT_EQ(posted({InputEvent::Flags{0x39, SenderFlags::capsLock}}), (V{"key 58 down", "key 58 up"}));
    // Unknown codes and releases of keys never pressed post nothing.
    EXPECT_EQ(posted({InputEvent::Key{0xFFFF, true, 0}, InputEvent::Key{0x01, false, 0}}), V{});
    // Q is still held from above; releaseAll lets it go.
    log.clear();
    injector.releaseAll();
    EXPECT_EQ(log, V{"key 16 up"});
}

TEST_F(InputInjectorTest, buttonsAreTrackedBadOnesIgnoredAndReleaseAllFreesEverything) {
    using V = std::vector<std::string>;
    EXPECT_EQ(posted({InputEvent::MouseButton{0, true, 0.25, 0.5, 0}, InputEvent::MouseMove{0.5, 0.5},
                      InputEvent::MouseButton{3, true, 0.5, 0.5, 2}, InputEvent::MouseButton{1000, true, 0.9, 0.9, 1},
                      InputEvent::MouseButton{-2, true, 0.9, 0.9, 1}, InputEvent::MouseButton{1, false, 0.9, 0.9, 1}}),
              (V{"button 0 down 480,540", "move 960,540", "button 3 down 960,540"}));
    EXPECT_EQ(injector.pressed(), (std::set<std::int64_t>{0, 3}));
    log.clear();
    injector.releaseAll();
    EXPECT_EQ(log, (V{"button 0 up 960,540", "button 3 up 960,540"}));
    EXPECT_TRUE(injector.pressed().empty());
    log.clear();
    injector.releaseAll();
    EXPECT_TRUE(log.empty());
}

TEST_F(InputInjectorTest, scrollTurnsPointsIntoWheelStepsAndRefusesWhatNoWheelCarries) {
    using V = std::vector<std::string>;
    EXPECT_EQ(posted({InputEvent::Scroll{0, 25, false, 0, 0}}), V{"wheel 2 0"});
    EXPECT_EQ(posted({InputEvent::Scroll{-10, 5, false, 0, 0}}), V{"wheel 1 -1"}) << "the rest carries over";
    EXPECT_EQ(posted({InputEvent::Scroll{0, 3, true, 2, 0}, InputEvent::Scroll{0, 3, true, 4, 0}}), V{});
    EXPECT_EQ(posted({InputEvent::Scroll{0, 8, true, 1, 0}}), V{}) << "an ended gesture leaves no rest";
    EXPECT_EQ(posted({InputEvent::Scroll{0, 1e30, false, 0, 0}}), V{"wheel 100 0"});
    EXPECT_EQ(posted({InputEvent::Scroll{notANumber, 10, false, 0, 0}, InputEvent::Scroll{0, -infinity, false, 0, 0}}), V{});
}
