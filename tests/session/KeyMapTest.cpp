// The key map between evdev codes and the sender's key codes.

#include "session/KeyMap.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace quorvel;

TEST(KeyMapTest, everyMappedKeyRoundTripsAndEverySenderKeyHasOneWayBack) {
    std::map<std::uint16_t, std::uint32_t> primaryOf;
    std::set<std::uint16_t> evdevSeen;
    for (const auto& e : KeyMap::entries()) {
        SCOPED_TRACE(std::string(e.name));
        EXPECT_TRUE(evdevSeen.insert(e.evdev).second) << "evdev " << e.evdev << " listed twice";
        EXPECT_EQ(KeyMap::toSender(e.evdev), e.sender);
        EXPECT_FALSE(e.name.empty());
        if (e.primary) {
            EXPECT_TRUE(primaryOf.emplace(e.sender, e.evdev).second) << "two primaries for " << e.sender;
        }
    }
    for (const auto& e : KeyMap::entries()) {
        SCOPED_TRACE(std::string(e.name));
        ASSERT_TRUE(primaryOf.contains(e.sender)) << "an alias without a primary key";
        EXPECT_EQ(KeyMap::toEvdev(e.sender), primaryOf[e.sender]);
        EXPECT_EQ(KeyMap::toSender(*KeyMap::toEvdev(e.sender)), e.sender);
        EXPECT_EQ(KeyMap::name(e.sender), e.name);
    }
    EXPECT_EQ(KeyMap::toSender(0), std::nullopt);
    EXPECT_EQ(KeyMap::toSender(163), std::nullopt);  // next song: no key code on the sender
    EXPECT_EQ(KeyMap::toEvdev(0xFFFF), std::nullopt);
    EXPECT_TRUE(KeyMap::name(0xFFFF).empty());
}

TEST(KeyMapTest, physicalPositionsOfAnsiIsoAndJisKeyboards) {
    struct Case {
        std::uint32_t evdev;
        std::uint16_t sender;
    };
    const Case cases[] = {
        {30, 0x00},   // A
        {44, 0x06},   // Z (Y on a German keyboard: the position, not the letter)
        {21, 0x10},   // Y
        {16, 0x0C},   // Q (A on a French keyboard)
        {41, 0x32},   // the key left of 1, on an ANSI keyboard
        {86, 0x0A},   // the ISO key beside the left Shift, as an ANSI keyboard would have it
        {43, 0x2A},   // backslash, # on ISO keyboards
        {28, 0x24},   // Return
        {96, 0x4C},   // keypad Enter
        {124, 0x5D},  // Yen
        {89, 0x5E},   // Ro
        {123, 0x66},  // Eisu
        {122, 0x68},  // Kana
        {92, 0x68},   // Henkan lands on Kana
        {59, 0x7A},   // F1
        {190, 0x5A},  // F20
        {99, 0x69},   // Print lands on F13
        {110, 0x72},  // Insert is Help
        {111, 0x75},  // forward delete
        {14, 0x33},   // backspace
        {69, 0x47},   // Num Lock is keypad Clear
        {115, 0x48},  // volume up
        {225, 0x90},  // brightness up
    };
    for (const auto& c : cases) EXPECT_EQ(KeyMap::toSender(c.evdev), c.sender) << "evdev " << c.evdev;
}

TEST(KeyMapTest, modifiersKeepTheirSideAndTheirFlagBits) {
    struct Case {
        std::uint32_t evdev;
        std::uint16_t sender;
        std::uint64_t mask, device;
    };
    const Case cases[] = {
        {29, 0x3B, SenderFlags::control, SenderFlags::leftControl},
        {97, 0x3E, SenderFlags::control, SenderFlags::rightControl},
        {42, 0x38, SenderFlags::shift, SenderFlags::leftShift},
        {54, 0x3C, SenderFlags::shift, SenderFlags::rightShift},
        {56, 0x3A, SenderFlags::option, SenderFlags::leftOption},    // Alt
        {100, 0x3D, SenderFlags::option, SenderFlags::rightOption},  // AltGr
        {125, 0x37, SenderFlags::command, SenderFlags::leftCommand}, // Super
        {126, 0x36, SenderFlags::command, SenderFlags::rightCommand},
        {58, 0x39, SenderFlags::capsLock, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(KeyMap::toSender(c.evdev), c.sender) << "evdev " << c.evdev;
        auto bits = KeyMap::modifier(c.sender);
        ASSERT_TRUE(bits) << "evdev " << c.evdev;
        EXPECT_EQ(bits->mask, c.mask);
        EXPECT_EQ(bits->device, c.device);
    }
    EXPECT_EQ(KeyMap::modifier(0x00), std::nullopt);
    EXPECT_EQ(SenderFlags::command, 0x100000u);
    EXPECT_EQ(SenderFlags::control, 0x40000u);
    EXPECT_EQ(SenderFlags::option, 0x80000u);

    EXPECT_EQ(KeyMap::keyFlags(0x7E), SenderFlags::fn | SenderFlags::numericPad);  // up arrow
    EXPECT_EQ(KeyMap::keyFlags(0x53), SenderFlags::numericPad);                    // keypad 1
    EXPECT_EQ(KeyMap::keyFlags(0x7A), SenderFlags::fn);                            // F1
    EXPECT_EQ(KeyMap::keyFlags(0x00), 0u);
}

TEST(KeyMapTest, anIsoKeyboardSwapsTheKeyLeftOfOneAndTheKeyBesideTheLeftShift) {
    struct Case {
        std::uint32_t evdev;
        KeyboardShape shape;
        std::uint16_t sender;
    };
    const Case cases[] = {
        {41, KeyboardShape::ansi, 0x32}, {86, KeyboardShape::ansi, 0x0A},
        {41, KeyboardShape::iso, 0x0A},  {86, KeyboardShape::iso, 0x32},
        {30, KeyboardShape::iso, 0x00},  {43, KeyboardShape::iso, 0x2A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("evdev " + std::to_string(c.evdev) + (c.shape == KeyboardShape::iso ? " iso" : " ansi"));
        EXPECT_EQ(KeyMap::toSender(c.evdev, c.shape), c.sender);
        EXPECT_EQ(KeyMap::toEvdev(c.sender, c.shape), c.evdev);
    }
}
