/*
 * Checks that the sound calls neither throw nor print. The first is settled at compile time
 * through noexcept, the second by pointing descriptors 1 and 2 at a file while the calls run and
 * reading it back.
 */
#include "orthavel/core/audio/sound.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

using namespace orthavel;

namespace {

// Runs `body` with standard output and error going to files; gives what was written.
template <typename F> std::string captured(F body) {
    const std::filesystem::path file = testkit::home() / "streams.txt";
    std::fflush(stdout);
    std::fflush(stderr);
    // These duplicates are the only way back to the original streams. They are put back after the
    // second flush, since text still held by stdio would otherwise miss the file.
    const int out = dup(1), err = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    return testkit::read_file(file);
}

} // namespace

static_assert(noexcept(sound::started()) && noexcept(sound::stopped()) && noexcept(
                  sound::_play(std::declval<const std::string&>())),
              "the sounds never fail");

TEST(Sound, SilentAndQuietOutsideWindows) {
    const std::string written = captured([] {
        sound::started();
        sound::stopped();
        sound::_play("SystemAsterisk");
        sound::_play("no such alias");
        sound::_play("");
    });
    EXPECT_EQ(written, "");
}
