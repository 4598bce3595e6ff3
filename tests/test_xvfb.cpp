// The private X display the window tests start the program under.
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;

// Runs two displays at once and checks that the first one's process and socket end with its scope.
TEST(Xvfb, TwoDisplaysSideBySideEachGoneWithItsObject) {
    int first_pid = 0;
    std::string first_socket;
    {
        orthavel::testkit::Xvfb a;
        orthavel::testkit::Xvfb b;
        ASSERT_NE(a.display(), b.display());
        first_pid = a.pid();
        // Dropping the colon turns ":5" into /tmp/.X11-unix/X5.
        first_socket = "/tmp/.X11-unix/X" + a.display().substr(1);
        EXPECT_TRUE(fs::exists(first_socket));
        EXPECT_EQ(::kill(a.pid(), 0), 0);
    }
    // Signal 0 still succeeds on an unreaped child, so the destructor must also wait for it.
    EXPECT_NE(::kill(first_pid, 0), 0);
    EXPECT_FALSE(fs::exists(first_socket));
}
