// The machine set-up script's fetch of the speech engine library, run from a copy of the
// script against a package registry of the test's own (real npm, HTTPS on 127.0.0.1): every
// failure ends with its reason, and no run leaves a temporary behind.
#include "support/env.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Used for the package's own description, the registry's metadata and the tarball's name, which
// have to agree.
const std::string VERSION = "0.3.39";
const fs::path SCRIPT = fs::path(ORTHAVEL_SOURCE_ROOT) / "scripts" / "bootstrap";
// The real library of this source tree. Tests that need a successful fetch publish its bytes, and
// skip when it is absent.
const fs::path ENGINE = fs::path(ORTHAVEL_SOURCE_ROOT) / "third_party" / "vosk" / "libvosk.so";

// The packages the script would install when missing: a run here must find them all, or it
// would start installing.
std::vector<std::string> missing_packages() {
    // The list is taken from the script itself, so a package added there is checked here too. The
    // pattern wants PACKAGES=( at the start of a line and takes everything up to the first closing
    // parenthesis, across line breaks.
    const std::string script = testkit::read_file(SCRIPT);
    std::smatch list;
    std::vector<std::string> missing;
    if (!std::regex_search(script, list, std::regex(R"(\nPACKAGES=\(([^)]*)\))"))) {
        // An unreadable list counts as something missing, so the tests skip rather than risk an
        // installation.
        missing.push_back("(no package list in the script)");
        return missing;
    }
    std::istringstream words(list[1].str());
    for (std::string word; words >> word;) {
        // The status text is compared because dpkg also knows packages that were removed but left
        // their configuration behind.
        const auto r = testkit::run({"dpkg-query", "-W", "-f=${Status}", word});
        if (r.out.find("install ok installed") == std::string::npos)
            missing.push_back(word);
    }
    if (testkit::run({"/bin/sh", "-c", "command -v npm"}).status != 0)
        missing.push_back("npm");
    return missing;
}

// Directories are listed as well as files, so even an empty folder left behind shows up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(entry.path(), dir).string());
    return names;
}

// Each test gets a checkout holding nothing but a copy of the script, with empty directories for
// its home and temporaries. The usual course is to publish a package, run bootstrap against the
// registry, then look at the exit status, the messages and the files left.
class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        // This must come before any test body: a skip in SetUp keeps the body from running, and
        // with it the script.
        const auto missing = missing_packages();
        if (!missing.empty()) {
            std::string names;
            for (const std::string& name : missing)
                names += " " + name;
            GTEST_SKIP() << "this machine lacks packages the set-up would install:" << names;
        }
        fs::create_directories(checkout / "scripts");
        fs::copy_file(SCRIPT, checkout / "scripts" / "bootstrap");
    }

    // The registry's answers for the engine's package, holding `library` (none: no library).
    void publish(const std::optional<std::string>& library) {
        // npm packages hold their files under a top folder named "package", so the tree is built
        // that way and packed from its parent.
        const fs::path pack = testkit::make_temp_dir("pack");
        testkit::write_file(pack / "package" / "package.json",
                            R"({"name": "vosk", "version": ")" + VERSION + R"("})");
        if (library)
            testkit::write_file(pack / "package" / "lib" / "linux-x86_64" / "libvosk.so", *library);
        const fs::path tgz = pack / "vosk.tgz";
        // A failed assertion leaves only this helper, not the test that called it; the routes
        // below are then not set.
        ASSERT_EQ(
            testkit::run({"tar", "-czf", tgz.string(), "-C", pack.string(), "package"}).status, 0);
        // npm asks for the metadata first and follows the tarball address in it. That address is
        // built from the same path as the second route, so the download comes back to this
        // registry.
        const std::string tarball = "/vosk/-/vosk-" + VERSION + ".tgz";
        registry.route("/vosk",
                       {200,
                        {{"Content-Type", "application/json"}},
                        R"({"name": "vosk", "dist-tags": {"latest": ")" + VERSION +
                            R"("}, "versions": {")" + VERSION +
                            R"(": {"name": "vosk", "version": ")" + VERSION +
                            R"(", "dist": {"tarball": ")" + registry.url(tarball) + R"("}}}})"});
        registry.route(
            tarball,
            {200, {{"Content-Type", "application/octet-stream"}}, testkit::read_file(tgz)});
    }

    // HOME and TMPDIR lead to the directories that expect_nothing_left inspects. The CA file lets
    // npm accept the test server's certificate, and zero retries make a refused connection fail
    // without delay. The last three settings switch off npm features that have no part in the
    // fetch.
    testkit::RunResult bootstrap(const std::string& registry_url) {
        return testkit::run({(checkout / "scripts" / "bootstrap").string()},
                            {"HOME=" + home.string(), "TMPDIR=" + tmp.string(),
                             "npm_config_registry=" + registry_url,
                             "npm_config_cafile=" + registry.ca_file().string(),
                             "npm_config_fetch_retries=0", "npm_config_update_notifier=false",
                             "npm_config_audit=false", "npm_config_fund=false"});
    }

    // Nothing of the run is left in the temporary directory or the home.
    void expect_nothing_left() {
        EXPECT_EQ(entries(tmp), std::vector<std::string>{});
        EXPECT_EQ(entries(home), std::vector<std::string>{});
    }

    testkit::HttpsServer registry;
    const fs::path checkout = testkit::make_temp_dir("checkout");
    const fs::path tmp = testkit::make_temp_dir("tmp");
    const fs::path home = testkit::make_temp_dir("home");
    // Built from `checkout`, which must therefore stay declared above it.
    const fs::path installed = checkout / "third_party" / "vosk" / "libvosk.so";
};

} // namespace

TEST_F(Bootstrap, AnUnreachableRegistryEndsWithNpmsReason) {
    // A port of this host that nobody listens on.
    const auto r = bootstrap("https://127.0.0.1:9/");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("bootstrap: fetching libvosk from the npm registry failed"),
              std::string::npos)
        << r.err;
    // npm's own error code has to reach the script's error output, not just the script's general
    // message.
    EXPECT_NE(r.err.find("ECONNREFUSED"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(installed));
    // This marker is expected only after a complete run, as the test of the successful
    // installation shows.
    EXPECT_FALSE(fs::exists(checkout / "third_party" / ".bootstrap-done"));
    // The whole log stays where the message says.
    EXPECT_NE(r.err.find("third_party/bootstrap.log"), std::string::npos) << r.err;
    EXPECT_NE(testkit::read_file(checkout / "third_party" / "bootstrap.log").find("ECONNREFUSED"),
              std::string::npos);
    expect_nothing_left();
}

TEST_F(Bootstrap, APackageThatIsNotThePinnedLibraryInstallsNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> library;
        const char* reason;
    };
    // The two cases stop at different steps: the first package unpacks but holds the wrong bytes,
    // the second has no library to unpack.
    const std::vector<Case> cases = {
        {"another library", std::string("not the engine"), "libvosk.so checksum mismatch"},
        {"no library", std::nullopt, "unpacking the npm package failed"},
    };
    // Both cases share one checkout and one registry, so the second also runs over whatever the
    // first left there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.library);
        const auto r = bootstrap(registry.url("/"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(installed));
        // Checked separately because expect_nothing_left looks at the temporary directory and the
        // home, not at the checkout.
        EXPECT_FALSE(fs::exists(installed.parent_path() / "libvosk.so.tmp"));
        expect_nothing_left();
    }
}

TEST_F(Bootstrap, ThePinnedLibraryIsInstalledAndTheRunCleansUp) {
    if (!fs::exists(ENGINE))
        GTEST_SKIP() << "no engine library in third_party (scripts/bootstrap fetches it)";
    // Only the real bytes can get past the checksum that the previous test sees fail.
    publish(testkit::read_file(ENGINE));
    const auto r = bootstrap(registry.url("/"));
    // Fatal, since the lines below read the installed file.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::read_file(installed), testkit::read_file(ENGINE));
    EXPECT_TRUE(fs::exists(checkout / "third_party" / ".bootstrap-done"));
    // The log is kept after a failure, as the unreachable registry shows, but goes away after a
    // success.
    EXPECT_FALSE(fs::exists(checkout / "third_party" / "bootstrap.log"));
    expect_nothing_left();
    // Once done, a second run returns at once without asking the registry again.
    const size_t asked = registry.requests().size();
    const auto again = bootstrap(registry.url("/"));
    EXPECT_EQ(again.status, 0) << again.err;
    // The repeated run must also be silent, not merely successful.
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(registry.requests().size(), asked);
}

TEST_F(Bootstrap, ACommandThatFailsOutsideTheStepsIsSaidOnceWithItsStatus) {
    if (!fs::exists(ENGINE))
        GTEST_SKIP() << "no engine library in third_party (scripts/bootstrap fetches it)";
    // With the real library on offer, neither the unpacking nor the checksum can be what fails,
    // which leaves the blocked folder.
    publish(testkit::read_file(ENGINE));
    // A file where the library's folder goes: the folder cannot be made.
    testkit::write_file(installed.parent_path(), "in the way");
    const auto r = bootstrap(registry.url("/"));
    EXPECT_EQ(r.status, 1) << r.err;
    // Only the script's general failure lines are collected; other error output, such as that of
    // mkdir itself, does not count.
    std::vector<std::string> said;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("bootstrap: failed"))
            said.push_back(line);
    // Exactly one line is required, so a failure reported twice is caught too. The assertion is
    // fatal because said[0] is read next.
    ASSERT_EQ(said.size(), 1u) << r.err;
    EXPECT_NE(said[0].find("mkdir -p"), std::string::npos) << said[0];
    // The status in the message is that of the failed command, checked apart from the script's own
    // exit status above.
    EXPECT_TRUE(said[0].ends_with("(status 1)")) << said[0];
    EXPECT_FALSE(fs::exists(checkout / "third_party" / ".bootstrap-done"));
    expect_nothing_left();
}
