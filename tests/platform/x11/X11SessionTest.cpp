// What the system control asks of the X server, where no server is needed.

#include "platform/x11/X11Session.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(X11SessionTest, captureNeedsXInputTwoPointTwo) {
    EXPECT_FALSE(X11Session::capturesWithXInput(2, 0));
    EXPECT_FALSE(X11Session::capturesWithXInput(2, 1));
    EXPECT_TRUE(X11Session::capturesWithXInput(2, 2));
    EXPECT_TRUE(X11Session::capturesWithXInput(2, 4));
    EXPECT_TRUE(X11Session::capturesWithXInput(3, 0));
    EXPECT_FALSE(X11Session::capturesWithXInput(1, 5));
}
