// What a scroll is, by the device it comes from: XI2 device descriptions and
// raw events as the server sends them for wheels and touchpads, which Xvfb
// has neither of.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Last: Xlib's macros clash with other headers' names.
#include "platform/x11/X11PointerDevice.h"

using namespace quorvel;

namespace {

// A device description with the classes the test gives it.
struct DeviceInfo {
    explicit DeviceInfo(std::string deviceName) : name(std::move(deviceName)) {}
    DeviceInfo& valuator(int number, int mode) {
        auto v = std::make_shared<XIValuatorClassInfo>();
        v->type = XIValuatorClass;
        v->number = number;
        v->mode = mode;
        keep.push_back(v);
        return *this;
    }
    DeviceInfo& scroll(int number, int type, double increment) {
        auto s = std::make_shared<XIScrollClassInfo>();
        s->type = XIScrollClass;
        s->number = number;
        s->scroll_type = type;
        s->increment = increment;
        keep.push_back(s);
        return *this;
    }
    DeviceInfo& touch(int mode) {
        auto t = std::make_shared<XITouchClassInfo>();
        t->type = XITouchClass;
        t->mode = mode;
        t->num_touches = 5;
        keep.push_back(t);
        return *this;
    }
    X11PointerDevice describe(bool touchpad) {
        classes.clear();
        for (auto& k : keep) classes.push_back(static_cast<XIAnyClassInfo*>(k.get()));
        XIDeviceInfo info{};
        info.name = name.data();
        info.classes = classes.data();
        info.num_classes = int(classes.size());
        return X11PointerDevice::describe(info, touchpad);
    }

    std::string name;
    std::vector<std::shared_ptr<void>> keep;  // the class records, each beginning as an XIAnyClassInfo
    std::vector<XIAnyClassInfo*> classes;
};

// A raw event that moves the valuators given.
class RawEvent {
public:
    RawEvent(int evtype, std::vector<std::pair<int, double>> moved, int flags = 0) {
        for (auto& [number, value] : moved) {
            XISetMask(mask_, number);
            byNumber_[number] = value;
        }
        for (int i = 0; i < 8 * int(sizeof mask_); ++i)
            if (XIMaskIsSet(mask_, i)) values_.push_back(byNumber_[i]);
        event_.evtype = evtype;
        event_.flags = flags;
    }
    // Points into this object, which the test may have copied.
    const XIRawEvent& event() {
        event_.valuators.mask_len = sizeof mask_;
        event_.valuators.mask = mask_;
        event_.valuators.values = values_.data();
        return event_;
    }

private:
    XIRawEvent event_{};
    unsigned char mask_[4] = {};
    double byNumber_[32] = {};
    std::vector<double> values_;
};

}  // namespace

TEST(X11PointerDeviceTest, aWheelScrollsInNotchesAndATouchpadSmoothly) {
    // The drivers' scroll classes: evdev counts a notch as -1 on a wheel,
    // libinput as 15 (degrees) on wheels and touchpads alike, synaptics by
    // finger travel in device units.
    auto evdevWheel = [] {
        return DeviceInfo("Logitech USB Optical Mouse").valuator(0, XIModeRelative).valuator(1, XIModeRelative)
            .scroll(2, XIScrollTypeHorizontal, -1).scroll(3, XIScrollTypeVertical, -1);
    };
    auto libinputWheel = [] {
        return DeviceInfo("PixArt USB Optical Mouse").valuator(0, XIModeRelative).valuator(1, XIModeRelative)
            .scroll(2, XIScrollTypeHorizontal, 15).scroll(3, XIScrollTypeVertical, 15);
    };
    auto synaptics = [] {
        return DeviceInfo("SynPS/2 Synaptics TouchPad").valuator(0, XIModeRelative).valuator(1, XIModeRelative)
            .scroll(2, XIScrollTypeVertical, 99).scroll(3, XIScrollTypeHorizontal, 99).touch(XIDependentTouch);
    };
    struct Case {
        const char* what;
        DeviceInfo device;
        bool touchpad;  // as the device's type says
        RawEvent event;
        std::optional<LocalInput> expected;
    };
    auto scroll = [](double dx, double dy, bool continuous) {
        LocalInput in;
        in.kind = LocalInput::Kind::scroll;
        in.dx = dx;
        in.dy = dy;
        in.continuous = continuous;
        in.phase = continuous ? -1 : 0;
        return in;
    };
    Case cases[] = {
        {"evdev wheel, a notch up", evdevWheel(), false, RawEvent(XI_RawMotion, {{3, 1}}), scroll(0, 10, false)},
        {"evdev wheel, tilted right", evdevWheel(), false, RawEvent(XI_RawMotion, {{2, -1}}), scroll(-10, 0, false)},
        {"libinput wheel, two notches down", libinputWheel(), false, RawEvent(XI_RawMotion, {{3, 30}}),
         scroll(0, -20, false)},
        {"libinput wheel, an eighth of a notch (a fine-grained wheel)", libinputWheel(), false,
         RawEvent(XI_RawMotion, {{3, 1.875}}), scroll(0, -1.25, false)},
        {"libinput wheel moving while scrolling", libinputWheel(), false,
         RawEvent(XI_RawMotion, {{0, 3}, {1, -2}, {3, -15}}), scroll(0, 10, false)},
        {"libinput touchpad, by its type", libinputWheel(), true, RawEvent(XI_RawMotion, {{3, 3.75}}),
         scroll(0, -2.5, true)},
        {"synaptics touchpad, by its dependent touches", synaptics(), false,
         RawEvent(XI_RawMotion, {{2, -49.5}, {3, 198}}), scroll(-20, 5, true)},
        {"a pointer move alone", libinputWheel(), false, RawEvent(XI_RawMotion, {{0, 4}, {1, 1}}), std::nullopt},
        // A driver that posts wheel buttons: the server moves the scroll
        // valuator a notch for each press up (4) and marks it emulated.
        {"motion the server made from a wheel button", evdevWheel(), false,
         RawEvent(XI_RawMotion, {{3, 1}}, XIPointerEmulated), scroll(0, 10, false)},
        {"the same from a libinput wheel, a press down (5)", libinputWheel(), false,
         RawEvent(XI_RawMotion, {{3, 15}}, XIPointerEmulated), scroll(0, -10, false)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        X11PointerDevice device = c.device.describe(c.touchpad);
        const auto got = device.scrollOf(c.event.event());
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, LocalInput::Kind::scroll);
        EXPECT_DOUBLE_EQ(got->dx, c.expected->dx);
        EXPECT_DOUBLE_EQ(got->dy, c.expected->dy);
        EXPECT_EQ(got->continuous, c.expected->continuous);
        EXPECT_EQ(got->phase, c.expected->phase);
    }
}

TEST(X11PointerDeviceTest, emulatedScrollMotionCountsUntilTheDeviceScrollsItself) {
    auto device = DeviceInfo("Logitech USB Optical Mouse").valuator(0, XIModeRelative).valuator(1, XIModeRelative)
                      .scroll(2, XIScrollTypeHorizontal, -1).scroll(3, XIScrollTypeVertical, -1).describe(false);
    RawEvent emulated(XI_RawMotion, {{3, 1}}, XIPointerEmulated);
    RawEvent real(XI_RawMotion, {{3, -1}});
    RawEvent pointerOnly(XI_RawMotion, {{0, 4}});
    // Wheel buttons of the driver: every notch arrives, a pointer move
    // between them changes nothing.
    for (int notch = 0; notch < 2; ++notch) {
        auto got = device.scrollOf(emulated.event());
        ASSERT_TRUE(got);
        EXPECT_DOUBLE_EQ(got->dy, wheelStepPoints);
        EXPECT_FALSE(device.scrollOf(pointerOnly.event()));
    }
    // A driver that moves the valuators as well: from then on only its own
    // motion counts, not the server's copy of its buttons.
    auto own = device.scrollOf(real.event());
    ASSERT_TRUE(own);
    EXPECT_DOUBLE_EQ(own->dy, -wheelStepPoints);
    EXPECT_FALSE(device.scrollOf(emulated.event()));
    EXPECT_TRUE(device.scrollOf(real.event()));
}

TEST(X11PointerDeviceTest, emulatedWheelButtonsCountOnlyFromDevicesWithoutScrollValuators) {
    auto withAxes = DeviceInfo("PixArt USB Optical Mouse").scroll(3, XIScrollTypeVertical, 15).describe(false);
    auto withoutAxes = DeviceInfo("Old PS/2 Mouse").valuator(0, XIModeRelative).describe(false);
    RawEvent emulated(XI_RawButtonPress, {}, XIPointerEmulated);
    RawEvent real(XI_RawButtonPress, {});
    EXPECT_TRUE(X11PointerDevice::copiesValuatorScroll(&withAxes, emulated.event()));
    EXPECT_FALSE(X11PointerDevice::copiesValuatorScroll(&withoutAxes, emulated.event()));
    EXPECT_FALSE(X11PointerDevice::copiesValuatorScroll(nullptr, emulated.event()));
    EXPECT_FALSE(X11PointerDevice::copiesValuatorScroll(&withAxes, real.event()));

    auto xtest = DeviceInfo("Virtual core XTEST pointer").describe(false);
    EXPECT_TRUE(xtest.xtest);
    auto tablet = DeviceInfo("Wacom Pen").valuator(0, XIModeAbsolute).valuator(1, XIModeAbsolute).describe(false);
    EXPECT_TRUE(tablet.absolute);
    EXPECT_FALSE(withAxes.absolute);
}
