// Work in a short-lived copy of the process: its result comes back whole, and every way the
// copy can fail leaves the caller to do the work itself.
#include "orthavel/core/platform/apart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

using namespace orthavel;
using namespace std::chrono_literals;

namespace {

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(Apart, TheResultComesBackWholeFromAnotherProcess) {
    const pid_t here = ::getpid();
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    const auto got = apart::run([&] { return std::to_string(::getpid()) + "|" + big; }, 20s);
    ASSERT_TRUE(got);
    const std::size_t bar = got->find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_NE(got->substr(0, bar), std::to_string(here));
    EXPECT_EQ(got->substr(bar + 1), big);
    EXPECT_EQ(apart::run([] { return std::string(); }, 20s), std::string());
}

// What the copy loads stays in the copy.
TEST(Apart, LibrariesLoadedApartNeverReachThisProcess) {
    ASSERT_FALSE(mapped("libzip.so")) << "the test needs a library it has not loaded";
    const auto got = apart::run(
        [] {
            void* lib = ::dlopen("libzip.so.4", RTLD_NOW);
            return std::string(lib && mapped("libzip.so") ? "loaded" : "missing");
        },
        20s);
    EXPECT_EQ(got, std::string("loaded"));
    EXPECT_FALSE(mapped("libzip.so"));
}

TEST(Apart, EveryFailureOfTheCopyIsNoValue) {
    EXPECT_FALSE(apart::run([]() -> std::string { throw std::runtime_error("no"); }, 20s));
    EXPECT_FALSE(apart::run([]() -> std::string { std::abort(); }, 20s));
    EXPECT_FALSE(apart::run([]() -> std::string { ::_exit(3); }, 20s));
    EXPECT_FALSE(apart::run(std::function<std::string()>(), 20s));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(apart::run(
        [] {
            std::this_thread::sleep_for(30s);
            return std::string("late");
        },
        200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the late copy was waited for";
}
