// The built program against real processes: signals in the middle of a download or a
// conversion, killed runs, several runs at once, another account, bytes that are no UTF-8.
#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

#include "support/background.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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
    // The program reads its identity from the checkout: run as nobody, it cannot show what
    // this test looks for when the checkout lies where nobody may not go (root's own home).
    const std::string product = (fs::path(ORTHAVEL_SOURCE_ROOT) / "product.json").string();
    if (testkit::run(testkit::as_nobody({"/bin/sh", "-c", "test -r \"$1\"", "sh", product}))
            .status != 0)
        GTEST_SKIP() << "the account nobody cannot read " << product;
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

// ---- Downloads that are stopped or killed ----------------------------------------------------

namespace {

// A model host on a local HTTPS server and the program's models directory in the test's home.
class ProgramDownload : public ::testing::Test {
protected:
    const std::string name = models::model_name("uk", "small");
    const fs::path models_dir = testkit::home() / ".talvoria" / "models";

    std::vector<std::string> env() const {
        return {std::string(models::MODEL_HOST_ENV) + "=" + server.url(""),
                std::string(curl_lib::CA_BUNDLE_ENV) + "=" + server.ca_file().string()};
    }

    void serve(testkit::HttpResponse response) {
        server.route("/vosk/models/" + name + ".zip", std::move(response));
    }

    // The model's required parts and `fillers` entries of one byte each, which keep the
    // unpacking busy for a while; `padding` bytes of noise make the transfer long.
    std::string archive(int fillers = 0, std::size_t padding = 0) const {
        std::vector<testkit::ZipMember> members = {
            {name + "/am/final.mdl", "am"},
            {name + "/conf/mfcc.conf", "--sample-frequency=16000\n"},
            {name + "/graph/phones/word_boundary.int", "1 nonword\n"},
            {name + "/graph/HCLG.fst", "fst"},
        };
        for (int i = 0; i < fillers; ++i)
            members.push_back(
                {name + "/filler/" + std::to_string(i / 1000) + "/" + std::to_string(i), "x", false,
                 true});
        if (padding) {
            std::string noise(padding, '\0');
            std::uint32_t x = 7;
            for (char& c : noise)
                c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
            members.push_back({name + "/padding.bin", noise, false, true});
        }
        return read_file(testkit::make_zip(testkit::make_temp_dir("zip") / "a.zip", members));
    }

    // Names in the models directory that start with `prefix`.
    std::vector<std::string> entries(const std::string& prefix) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            if (n.rfind(prefix, 0) == 0)
                out.push_back(n);
        }
        return out;
    }

    // Waits (at most a minute) until the unpacking has begun.
    bool unpacking_begun() const {
        for (int i = 0; i < 60000; ++i) {
            if (!entries(".unpack-").empty())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    testkit::HttpsServer server;
};

} // namespace

TEST_F(ProgramDownload, CtrlCEndsTheTransferAtOnceAndNothingIsTriedAgain) {
    struct Case {
        std::string what;
        testkit::HttpResponse response;
    };
    testkit::HttpResponse silent;
    silent.body = archive();
    silent.stall_after = 100;
    testkit::HttpResponse slow;
    slow.body = archive(0, 256 * 1024);
    slow.pace_bytes = 1024;
    slow.pace_ms = 250;
    for (const Case& c : {Case{"a server gone silent", silent}, Case{"a slow server", slow}}) {
        SCOPED_TRACE(c.what);
        serve(c.response);
        const std::size_t before = server.requests().size();
        testkit::Background run({testkit::program(), "download", "--lang", "uk"}, env());
        while (server.requests().size() == before && !run.wait(10ms))
            ;
        // Under way: the head and the first bytes are in.
        std::this_thread::sleep_for(500ms);
        run.signal(SIGINT);
        // Well within what one more attempt (a minute of silence) or the slow body would take.
        const auto r = run.wait(15s);
        ASSERT_TRUE(r) << "still downloading after the interruption";
        EXPECT_EQ(r->status, 130) << r->err;
        EXPECT_EQ(r->err, "\nKeyboardInterrupt: прервано с клавиатуры\n");
        EXPECT_TRUE(server.wait_idle());
        EXPECT_EQ(server.requests().size(), before + 1) << "a request after the interruption";
        EXPECT_EQ(entries(name), std::vector<std::string>{});
        EXPECT_EQ(entries(".unpack-"), std::vector<std::string>{});
    }
}

TEST_F(ProgramDownload, CtrlCWhileUnpackingInstallsNothing) {
    testkit::HttpResponse response;
    response.body = archive(20000);
    serve(response);
    testkit::Background run({testkit::program(), "download", "--lang", "uk"}, env());
    ASSERT_TRUE(unpacking_begun());
    run.signal(SIGINT);
    const auto r = run.wait(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 130) << r->out << r->err;
    EXPECT_EQ(r->out.find("Модель готова"), std::string::npos) << r->out;
    EXPECT_EQ(entries(name), std::vector<std::string>{}) << "installed after the interruption";
    EXPECT_EQ(entries(".unpack-"), std::vector<std::string>{});
}

TEST_F(ProgramDownload, TheUnpackingOfAKilledDownloadIsClearedByTheNext) {
    testkit::HttpResponse response;
    response.body = archive(20000);
    serve(response);
    {
        testkit::Background run({testkit::program(), "download", "--lang", "uk"}, env());
        ASSERT_TRUE(unpacking_begun());
        run.signal(SIGKILL);
        const auto r = run.wait(60s);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 128 + SIGKILL);
    }
    ASSERT_EQ(entries(".unpack-").size(), 1u) << "the killed run left its unpacking";
    const auto r = testkit::run({testkit::program(), "download", "--lang", "uk"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(name), std::vector<std::string>{name});
    EXPECT_EQ(entries(".unpack-"), std::vector<std::string>{});
}

// ---- A conversion that is interrupted ------------------------------------------------------

namespace {

// The processes whose command line names `word`, with their ids.
std::vector<pid_t> processes_naming(const std::string& word) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string id = e.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (cmdline.find(word) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return out;
}

} // namespace

TEST(ProgramFile, CtrlCDuringTheConversionEndsFfmpegAndTheRun) {
    // An input that never ends: a pipe that this test keeps open and feeds a little only.
    const fs::path input = testkit::home() / "talk.mp3";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    const int feeder = ::open(input.c_str(), O_RDWR);
    ASSERT_GE(feeder, 0);
    const std::string some(4096, '\0');
    ASSERT_EQ(::write(feeder, some.data(), some.size()), static_cast<ssize_t>(some.size()));
    const fs::path temp = testkit::make_temp_dir("tmp");
    testkit::Background run({testkit::program(), "file", input.string(), "--lang", "ru"},
                            {"TMPDIR=" + temp.string()});
    bool converting = false;
    for (int i = 0; i < 3000 && !converting && !run.wait(10ms); ++i)
        converting = processes_naming("file:" + input.string()).size() == 1;
    ASSERT_TRUE(converting) << "ffmpeg did not start";

    run.signal(SIGINT);
    const auto r = run.wait(15s);
    EXPECT_TRUE(r) << "the run waits for ffmpeg";
    if (r) {
        EXPECT_EQ(r->status, 130) << r->err;
        EXPECT_EQ(r->err, "\nKeyboardInterrupt: прервано с клавиатуры\n");
    }
    EXPECT_EQ(processes_naming("file:" + input.string()), std::vector<pid_t>{})
        << "ffmpeg outlived the run";
    EXPECT_TRUE(fs::is_empty(temp)) << "the converted copy stayed";
    // Whatever a failed run left running ends with its input.
    for (const pid_t pid : processes_naming("file:" + input.string()))
        ::kill(pid, SIGKILL);
    ::close(feeder);
}
