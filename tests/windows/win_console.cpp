// The console unit's switch of a Windows console to UTF-8.
#include "win_support.h"

#include <gtest/gtest.h>

namespace orthavel::wintest {

namespace {

TEST(Console, ANewConsoleShowsTheUtf8BytesAsTheirLetters) {
    // The helper switches its own console, writes, and reads its first line back (win_helpers).
    Helper helper({L"--console-say", L"Привет, мир — ёлка 李"}, CREATE_NEW_CONSOLE);
    EXPECT_EQ(helper.wait(30), 0u) << "1: the code pages were not switched; 2: the letters differ";
}

} // namespace

} // namespace orthavel::wintest
