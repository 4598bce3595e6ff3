// The quiet test run (scripts/test) on a build of the test's own: what its progress line
// counts on a terminal, and how the run ends.
#include "support/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

const fs::path SCRIPT = fs::path(ORTHAVEL_SOURCE_ROOT) / "scripts" / "test";

// A build directory whose tests are the given CTest lines.
fs::path build_with(const std::string& tests) {
    const fs::path build = testkit::make_temp_dir("build");
    testkit::write_file(build / "CTestTestfile.cmake", tests);
    return build;
}

struct Ran {
    int status;
    std::string last_progress; // the progress line as a terminal shows it at the end
};

// The script run on a terminal (script(1) gives it one).
Ran on_a_terminal(const fs::path& build) {
    const auto r = testkit::run({"script", "-qec",
                                 "JOBS=1 BUILD='" + build.string() + "' '" + SCRIPT.string() + "'",
                                 "/dev/null"});
    // The line is rewritten in place: what stays is the last text after a carriage return.
    std::string last;
    std::size_t at = 0;
    while ((at = r.out.find("test: ", at)) != std::string::npos) {
        const std::size_t end = r.out.find_first_of("\r\n", at);
        const std::string piece = r.out.substr(at, end - at);
        if (piece.find(" done, ") != std::string::npos)
            last = piece.substr(0, piece.find("  ("));
        at = end;
    }
    return {r.status, last};
}

} // namespace

TEST(TestScript, SkippedAndDisabledTestsAreCountedApartFromFailures) {
    const fs::path build = build_with(R"(add_test(passes "/bin/true")
add_test(skips "/bin/sh" "-c" "echo 'Skipped'; echo 'no sound here'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(asked_for_by_name "/bin/true")
set_tests_properties(asked_for_by_name PROPERTIES DISABLED TRUE)
)");
    const Ran ran = on_a_terminal(build);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.last_progress, "test: 3/3 done, 0 failed, 2 not run");
}

TEST(TestScript, AFailedTestIsCountedAndEndsTheRunWithAFailure) {
    const fs::path build = build_with(R"(add_test(passes "/bin/true")
add_test(fails "/bin/false")
add_test(skips "/bin/sh" "-c" "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
)");
    const Ran ran = on_a_terminal(build);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.last_progress, "test: 3/3 done, 1 failed, 1 not run");
}
