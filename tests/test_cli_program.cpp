// The built program against real processes: signals in the middle of a download or a
// conversion, killed runs, several runs at once, another account, bytes that are no UTF-8.
#include "orthavel/core/models.h"
#include "orthavel/core/utf8text.h"

#include "support/background.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;
using testkit::read_file;
using testkit::write_file;

namespace {

// A home the unprivileged account can reach: the tests' own temporary tree is private.
class SharedHome {
public:
    SharedHome() {
        std::string pattern = (fs::temp_directory_path() / "talvoria-shared-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        _dir = pattern;
        fs::permissions(_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~SharedHome() {
        std::error_code ec;
        // Give the removal back the rights a test may have taken away.
        for (auto it = fs::recursive_directory_iterator(
                 _dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(_dir, ec);
    }
    SharedHome(const SharedHome&) = delete;
    SharedHome& operator=(const SharedHome&) = delete;

    const fs::path& dir() const { return _dir; }

private:
    fs::path _dir;
};

} // namespace

// ---- Settings the account may not read -----------------------------------------------------

TEST(ProgramSettings, AnUnreadableSettingsFileIsReportedInOneLine) {
    struct Case {
        std::string what;
        fs::path locked; // relative to the data directory; "" for the directory itself
    };
    const std::vector<Case> cases = {
        {"a settings file of mode 000", "config.json"},
        {"a data directory that may not be searched", ""},
    };
    for (const auto& c : cases) {
        SharedHome home;
        const fs::path data = home.dir() / ".talvoria";
        const fs::path settings = data / "config.json";
        write_file(settings, "{\"lang\": \"uk\"}\n");
        fs::permissions(data, fs::perms::all);
        fs::permissions(settings,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(data / c.locked, fs::perms::none);
        for (const std::string command : {"config", "list", "history"}) {
            const auto r = testkit::run(testkit::as_nobody({testkit::program(), command}),
                                        {"HOME=" + home.dir().string(), "XDG_RUNTIME_DIR"});
            EXPECT_EQ(r.status, 1) << c.what << ", " << command << ": " << r.err;
            EXPECT_EQ(r.err, "Не удалось прочитать " + settings.string() + ": Permission denied\n")
                << c.what << ", " << command;
            EXPECT_EQ(r.out, "") << c.what << ", " << command;
        }
    }
}

// ---- What reaches the terminal ---------------------------------------------------------------

TEST(ProgramOutput, BytesThatAreNoUtf8ReachBothStreamsAsQuestionMarks) {
    const std::string home = testkit::home().string();
    const std::string program = testkit::program();
    // A file name with a stray byte and a cut character, on standard error.
    auto r = testkit::run({program, "file", home + "/x\xffy\xd0.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Аудиофайл не найден: " + home + "/x?y?.wav\n");
    // The excerpt of a parse error quotes the settings file's broken text.
    write_file(testkit::home() / ".talvoria" / "config.json", "{\"lang\": \"\xff\xfe\"}");
    r = testkit::run({program, "config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("last read: '\"?'"), std::string::npos) << r.err;
    EXPECT_EQ(utf8text::replace_unencodable(r.err), r.err);
    // A path with a stray byte on standard output.
    r = testkit::run({program, "config", "--path", home + "/s\xff.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Файл настроек: " + home + "/s?.json");
    EXPECT_EQ(utf8text::replace_unencodable(r.out), r.out);
}

// ---- Several runs at once --------------------------------------------------------------------

TEST(ProgramSettings, SimultaneousSavesAllSucceedAndTheLastRenameWins) {
    const fs::path data = testkit::home() / ".talvoria";
    const std::vector<std::string> langs = {"uk", "de", "fr", "it", "es", "pl", "nl", "ru"};
    for (int wave = 0; wave < 8; ++wave) {
        std::vector<std::unique_ptr<testkit::Background>> runs;
        for (const auto& lang : langs)
            runs.push_back(std::make_unique<testkit::Background>(
                std::vector<std::string>{testkit::program(), "config", "lang=" + lang}));
        for (auto& run : runs) {
            const auto r = run->wait(60s);
            ASSERT_TRUE(r) << "a save did not end";
            EXPECT_EQ(r->status, 0) << "wave " << wave << ": " << r->err;
        }
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(data))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"config.json"}) << "wave " << wave;
        // Whole, and one of the values written.
        const auto listed = testkit::run({testkit::program(), "config"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto at = listed.out.find("  lang         = ");
        ASSERT_NE(at, std::string::npos) << listed.out;
        const std::string lang = listed.out.substr(at + 17, 2);
        EXPECT_NE(std::find(langs.begin(), langs.end(), lang), langs.end()) << lang;
    }
}
