// The keyboard's shape from what tells it: the model where it names the
// hardware, the layout, and a press of the key only ISO keyboards have. The
// system's configured names as Debian writes them.

#include "platform/x11/X11Keyboard.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/CapturedLog.h"
#include "support/TempDir.h"

using namespace quorvel;
using namespace quorvel::testing;

TEST(X11KeyboardTest, theShapeComesFromTheIsoKeyThenAModelOfTheHardwareThenTheLayout) {
    constexpr auto ansi = KeyboardShape::ansi, iso = KeyboardShape::iso, jis = KeyboardShape::jis;
    struct Case {
        const char* model;
        const char* layout;
        bool isoKeySeen;
        KeyboardShape expected;
    };
    const Case cases[] = {
        // pc105 is what Debian's installer and a bare X server take for
        // every keyboard: the layout decides.
        {"pc105", "us", false, ansi},
        {"pc105", "de", false, iso},
        {"pc105", "fr", false, iso},
        {"pc105", "gb", false, iso},
        {"pc105", "es", false, iso},
        {"pc105", "it", false, iso},
        {"pc105", "se", false, iso},
        {"pc105", "no", false, iso},
        {"pc105", "dk", false, iso},
        {"pc105", "fi", false, iso},
        {"pc105", "ch", false, iso},
        {"pc105", "pl", false, ansi},
        {"pc105", "ru", false, ansi},
        {"pc105", "jp", false, jis},
        {"pc105+inet", "de", false, iso},
        {"", "us", false, ansi},
        {"", "", false, ansi},
        {"evdev", "de", false, iso},
        {"macbook79", "us", false, ansi},
        // The first of several layouts, without its variant.
        {"pc105", "de,us", false, iso},
        {"pc105", "us,de", false, ansi},
        {"pc105", "fr(bepo)", false, iso},
        // A model someone chose names the hardware.
        {"pc104", "de", false, ansi},
        {"pc101", "fr", false, ansi},
        {"pc104alt", "gb", false, ansi},
        {"pc102", "us", false, iso},
        {"applealu_iso", "us", false, iso},
        {"applealu_ansi", "de", false, ansi},
        {"applealu_jis", "us", false, jis},
        {"jp106", "us", false, jis},
        // The key beside the left Shift, once pressed, outweighs everything.
        {"pc105", "us", true, iso},
        {"pc104", "us", true, iso},
        {"pc105", "jp", true, iso},
        {"applealu_ansi", "us", true, iso},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " / " + c.layout + (c.isoKeySeen ? " / ISO key seen" : ""));
        EXPECT_EQ(X11Keyboard::judge({c.model, c.layout}, c.isoKeySeen), c.expected);
    }
}

TEST(X11KeyboardTest, theIsoKeysPressIsRememberedAndTheSystemsNamesAreRead) {
    X11Keyboard::Testing::forgetKeys();
    {
        CapturedLog log;
        X11Keyboard::keyPressed(41);
        X11Keyboard::keyPressed(30);
        EXPECT_FALSE(X11Keyboard::isoKeySeen());
        X11Keyboard::keyPressed(X11Keyboard::isoKey);
        EXPECT_TRUE(X11Keyboard::isoKeySeen());
        X11Keyboard::keyPressed(41);
        X11Keyboard::keyPressed(X11Keyboard::isoKey);
        EXPECT_TRUE(X11Keyboard::isoKeySeen()) << "from then on";
        EXPECT_EQ(log.startingWith("Tastatur: ").size(), 1u) << "said once";
    }
    X11Keyboard::Testing::forgetKeys();

    TempDir dir;
    const auto file = dir / "keyboard";
    std::ofstream(file) << "# KEYBOARD CONFIGURATION FILE\n\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de,us\"\nXKBVARIANT=\"\"\n"
                           "XKBOPTIONS=\"\"\n\nBACKSPACE=\"guess\"\n";
    EXPECT_EQ(X11Keyboard::configured(file), (X11Keyboard::Description{"pc105", "de"}));
    std::ofstream(dir / "plain") << "XKBMODEL=pc104\nXKBLAYOUT='us'\n";
    EXPECT_EQ(X11Keyboard::configured(dir / "plain"), (X11Keyboard::Description{"pc104", "us"}));
    EXPECT_EQ(X11Keyboard::configured(dir / "missing"), std::nullopt);
}
