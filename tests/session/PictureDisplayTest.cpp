#include <gtest/gtest.h>

#include <vector>

#include "platform/Desktop.h"
#include "session/PictureDisplay.h"

using namespace quorvel;

namespace {

DisplayOutput output(std::uint32_t id, const char* connector, int x, int width, int height) {
    DisplayOutput d;
    d.id = id;
    d.connector = connector;
    d.x = x;
    d.width = width;
    d.height = height;
    return d;
}

// The desktop's callbacks capture `this`, so a copy or move of the fixture would leave them
// reading the old object.
struct Fixture {
    Fixture() {
        desktop->displays = [this] { return displays; };
        desktop->pictureDisplay = [this] { return chosen; };
    }
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    // HDMI-1 starts at x = 1920, where the panel's width ends.
    std::vector<DisplayOutput> displays{output(1, "eDP-1", 0, 1920, 1200), output(2, "HDMI-1", 1920, 2560, 1440)};
    std::uint32_t chosen = 1;
    float level = 0.8f;
    std::vector<float> set;
};

}  // namespace

TEST(PictureDisplayTest, boundsAndTheBacklightFollowTheDisplayWhenTheDesktopSaysItChanged) {
    Fixture f;
    auto picture = PictureDisplay::make(
        f.desktop, {.level = [&] { return f.level; }, .set = [&](float v) { f.set.push_back(v); }, .fallback = 0.5f});
    EXPECT_EQ(picture->bounds(), (Rect{0, 0, 1920, 1200}));
    EXPECT_EQ(picture->brightness(), 0.8f) << "on the built-in panel: its backlight";
    picture->setBrightness(0.3f);

    f.chosen = 2;
    EXPECT_EQ(picture->bounds(), (Rect{0, 0, 1920, 1200})) << "asked again only on a change";
    f.desktop->changes->notify();
    EXPECT_EQ(picture->bounds(), (Rect{1920, 0, 2560, 1440}));
    EXPECT_EQ(picture->brightness(), 0.5f) << "on the external monitor the laptop's backlight is not the picture's";
    picture->setBrightness(0.9f);
    // The 0.9 set while on HDMI-1 never reached the panel's backlight.
    EXPECT_EQ(f.set, std::vector<float>{0.3f});

    // `chosen` stays 2, an id no display has any more.
    f.displays.erase(f.displays.begin() + 1);  // unplugged: back to the panel
    f.desktop->changes->notify();
    EXPECT_EQ(picture->bounds(), (Rect{0, 0, 1920, 1200}));
    EXPECT_EQ(picture->brightness(), 0.8f);

    // Expires only if the subscription to `changes` holds no owning reference.
    std::weak_ptr<PictureDisplay> gone = picture;
    picture.reset();
    EXPECT_TRUE(gone.expired());
    f.desktop->changes->notify();  // nobody left to tell
}

TEST(PictureDisplayTest, theBacklightIsThePicturesWhereNoDisplayIsKnownToBeBuiltIn) {
    const DisplayOutput panel = output(1, "eDP-1", 0, 1, 1), hdmi = output(2, "HDMI-1", 0, 1, 1),
                        xvfb = output(3, "screen", 0, 1, 1);
    EXPECT_TRUE(PictureDisplay::drivesBacklight(panel, {panel, hdmi}));
    EXPECT_FALSE(PictureDisplay::drivesBacklight(hdmi, {panel, hdmi}));
    EXPECT_TRUE(PictureDisplay::drivesBacklight(xvfb, {xvfb})) << "names that tell nothing: as before";
    // No display at all also counts as driving the backlight.
    EXPECT_TRUE(PictureDisplay::drivesBacklight(std::nullopt, {}));
}
