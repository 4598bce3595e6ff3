// Makes the Wine prefix a test run shares and its home (`make`), or stops its server and
// removes both (`remove`). Without Wine, `make` says so and ends with 77, which the tests count
// as skipped.
#include "support/wine.h"
#include "support/xvfb.h"

#include <cstdio>
#include <string>

namespace fs = std::filesystem;
namespace testkit = orthavel::testkit;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const fs::path prefix = testkit::wine_prefix();
    const fs::path why = fs::path(prefix.string() + ".failed");
    if (mode == "remove") {
        if (fs::exists(prefix))
            testkit::wine_stop();
        std::error_code ec;
        fs::remove_all(prefix, ec);
        fs::remove_all(testkit::wine_home(), ec);
        fs::remove(why, ec);
        // The servers' sockets and locks, which Wine keeps beside the prefix while it runs.
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
            if (entry.path().filename().string().starts_with("wine-"))
                fs::remove_all(entry.path(), ec);
        return ec ? 1 : 0;
    }
    if (mode != "make")
        return 2;
    if (testkit::run({"sh", "-c", "command -v wine && command -v wineserver"}).status != 0) {
        std::puts("skipped: Wine is not installed (scripts/bootstrap installs it)");
        return 77;
    }
    testkit::RunResult made;
    fs::create_directories(testkit::wine_home());
    {
        testkit::Xvfb display;
        made = testkit::wine_run(display.display(), {"wineboot", "-i"});
        testkit::wine_stop();
    }
    if (made.status != 0 || !fs::exists(prefix / "system.reg")) {
        const std::string reason =
            "wineboot ended with " + std::to_string(made.status) + ": " + made.out + made.err;
        testkit::write_file(why, reason);
        std::printf("skipped: the Wine prefix could not be made: %s\n", reason.c_str());
        return 77;
    }
    std::printf("Wine prefix made in %s\n", prefix.c_str());
    return 0;
}
