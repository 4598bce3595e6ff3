// Shared main of every test program: a fresh HOME per test and a clean environment.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Variables that point the program at user data or change its behaviour.
const char* const kCleared[] = {"ORTHAVEL_CONFIG",
                                "ORTHAVEL_DB",
                                "ORTHAVEL_MODEL_HOST",
                                "ORTHAVEL_RELEASE_HOST",
                                "ORTHAVEL_CA_BUNDLE",
                                "TALVORIA_PRESET",
                                "MEROVANE_PRESET",
                                "TALVORIA_NO_HOTKEYS",
                                "TALVORIA_NO_SINGLE_INSTANCE",
                                "MEROVANE_NO_SINGLE_INSTANCE",
                                "XDG_CACHE_HOME",
                                "XDG_CONFIG_HOME",
                                "XDG_DATA_HOME",
                                "LC_ALL",
                                "LC_MESSAGES",
                                "LANGUAGE",
                                "USERPROFILE",
                                "LOCALAPPDATA",
                                "APPDATA",
                                "VOSK_ASCII_ROOT"};

// A private runtime directory, as a desktop session has one: without it the sound library and
// Qt fall back to directories of their own in the temporary directory and leave them there.
void fresh_runtime_dir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

class FreshHome : public ::testing::EmptyTestEventListener {
public:
    explicit FreshHome(fs::path root) : _root(std::move(root)) {}

    void OnTestStart(const ::testing::TestInfo& info) override {
        std::string leaf = std::string(info.test_suite_name()) + "." + info.name();
        for (char& c : leaf)
            if (c == '/')
                c = '_';
        _home = _root / leaf;
        std::error_code ec;
        fs::remove_all(_home, ec);
        fs::create_directories(_home);
        setenv("HOME", _home.c_str(), 1);
        fresh_runtime_dir(_root / "run");
        setenv("LANG", "C.UTF-8", 1);
        for (const char* v : kCleared)
            unsetenv(v);
        // A window kept open starts its release check: it goes to a closed local port, never
        // to the real host, unless the test points it at a server of its own.
        setenv("ORTHAVEL_RELEASE_HOST", "https://127.0.0.1:9", 1);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        fs::remove_all(_home, ec);
    }

private:
    fs::path _root;
    fs::path _home;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "orthavel-test-XXXXXX").string();
    const char* root = mkdtemp(tmpl.data());
    if (!root)
        return 2;
    setenv("HOME", root, 1);
    fresh_runtime_dir(fs::path(root) / "run");
    // Sound clients reach only the private servers the tests start: never the user's own
    // server, and never one the sound library would start and leave running.
    setenv("PULSE_SERVER", (std::string("unix:") + root + "/no-sound-server").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome(root));
    int status = RUN_ALL_TESTS();
    fs::remove_all(root, ec);
    return status;
}
