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
                                "TALVORIA_PRESET",
                                "MEROVANE_PRESET",
                                "TALVORIA_NO_HOTKEYS",
                                "TALVORIA_NO_SINGLE_INSTANCE",
                                "MEROVANE_NO_SINGLE_INSTANCE",
                                "XDG_RUNTIME_DIR",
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
        setenv("LANG", "C.UTF-8", 1);
        for (const char* v : kCleared)
            unsetenv(v);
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
    char tmpl[] = "/tmp/orthavel-test-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root)
        return 2;
    setenv("HOME", root, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome(root));
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
