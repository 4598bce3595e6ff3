// The transcription commands through the dispatcher and the built program: audio that cannot
// be read, files through ffmpeg and the engine, and what reaches the history.
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/recognition_fixture.h"
#include "support/speech_model.h"
#include "support/wav.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::read_file;
using testkit::write_file;
using namespace cli_fixture;

// The common slips with the audio of `file`, in the built program: one plain line naming the
// file and status 1, before any model is looked up (none is installed, and a download would
// go to a host that does not answer), and nothing written.
TEST_F(CliTest, AudioThatCannotBeReadIsOneLineBeforeAnyModel) {
    // The run's own home, which an unprivileged account can use: the test's home is its
    // owner's alone.
    std::string tmpl = (fs::temp_directory_path() / "orthavel-audio-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it gets the string's own writable
    // buffer, and the path is copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path home = tmpl;
    // Clears the temporary home on each way out of the test, the early returns of ASSERT and
    // GTEST_SKIP included. The error-code form of remove_all keeps the destructor from throwing
    // over a file that will not go.
    struct Remove {
        fs::path dir;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove{home};
    // A folder that carries an audio extension: the refusal has to come from what the path is, not
    // from how it is spelled.
    fs::create_directories(home / "takes.wav");
    write_file(home / "locked.wav", "RIFF");
    // With no permission bits the file still exists and is a regular file, so this case differs
    // from "not found" and from "a folder". Deleting it later depends on the folder around it, not
    // on these bits.
    fs::permissions(home / "locked.wav", fs::perms::none);

    // Root reads whatever the permissions say; the refusal is an unprivileged account's.
    std::vector<std::string> as_user;
    // mkdtemp makes the folder for its owner alone, so it is handed to the same numeric account
    // that setpriv switches to. The chown does not reach inside: locked.wav stays root's. When the
    // tests do not run as root, as_user stays empty and the program is started directly.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // The expected text has no line break; the comparison below adds one, which also proves that
    // nothing follows the line. The last field picks the case that has to run through as_user.
    const struct {
        fs::path audio;
        std::string err;
        bool unprivileged;
    } cases[] = {
        {home / "no-such.wav", "Аудиофайл не найден: " + (home / "no-such.wav").string(), false},
        {home / "gone" / "take.wav", "Аудиофайл не найден: " + (home / "gone/take.wav").string(),
         false},
        {home / "takes.wav", "Это папка, а не аудиофайл: " + (home / "takes.wav").string(), false},
        {home / "locked.wav", "Нет доступа к аудиофайлу: " + (home / "locked.wav").string(), true},
    };
    std::string skipped;
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.unprivileged ? as_user : std::vector<std::string>{};
        if (!argv.empty()) {
            // The other account may be unable to reach the built program through the folders above
            // it. Running "test -x" as that account finds this out first, and then only this case
            // is set aside while the loop goes on.
            std::vector<std::string> reach = argv;
            reach.insert(reach.end(), {"test", "-x", testkit::program()});
            if (testkit::run(reach).status != 0) {
                skipped = "an unprivileged account cannot run " + testkit::program();
                continue;
            }
        }
        argv.insert(argv.end(), {testkit::program(), "file", c.audio.string(), "--lang", "uk"});
        const auto r = testkit::run(argv, {"HOME=" + home.string(), "XDG_RUNTIME_DIR",
                                           "ORTHAVEL_MODEL_HOST=https://127.0.0.1:9"});
        EXPECT_EQ(r.status, 1) << c.audio;
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "") << c.audio;
    }
    // All the cases share one home, so a single look after the loop catches a write by any of
    // them. no-such.txt is the name a transcript of no-such.wav would get.
    EXPECT_FALSE(fs::exists(home / ".talvoria" / "models"));
    EXPECT_FALSE(fs::exists(home / ".talvoria" / "history.db"));
    EXPECT_FALSE(fs::exists(home / ".talvoria" / "no-such.txt"));
    // The skip comes last because GTEST_SKIP returns at once; placed earlier it would drop the
    // checks on the cases that did run.
    if (!skipped.empty())
        GTEST_SKIP() << "the unreadable file is not tried: " << skipped;
}

namespace {

// cli_run works inside the test process (an exception from it reaches EXPECT_THROW below), so
// model state could pass from one test to the next. The reset therefore comes first, then a model
// goes into this test's data folder.
class CliFileTest : public testkit::RecognitionTest {
protected:
    void SetUp() override {
        models::_reset_for_tests();
        install_model(data_dir() / "models");
    }
};

// Real speech: espeak-ng's voice, converted by ffmpeg into an MP3.
fs::path speech_mp3(const std::string& name) {
    const fs::path wav = testkit::home() / "speech.wav";
    const auto said = testkit::run(
        {"espeak-ng", "-v", "ru", "-w", wav.string(), "Привет, это проверка распознавания речи."});
    // ASSERT macros need a function that returns void; this one returns a path, so a failure is
    // thrown and gtest reports it as the failure of the calling test.
    if (said.status != 0)
        throw std::runtime_error("espeak-ng failed: " + said.err);
    const fs::path mp3 = testkit::home() / name;
    testkit::to_mp3(wav, mp3);
    // Only the converted file stays behind, so a later command cannot pick up the intermediate
    // WAV.
    fs::remove(wav);
    return mp3;
}

// The names in the data folder that begin with the store's: the store and what goes with it.
std::vector<std::string> store_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // Both the constructor and increment report through ec, so a data folder that does not exist
    // gives an empty list instead of an exception. The match is a prefix: "history.db" and
    // "history.db-x" count, "old-history.db" does not. The order is the file system's, so compare
    // only lists of at most one name without sorting.
    for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec))
        if (const std::string name = it->path().filename().string();
            name.rfind("history.db", 0) == 0)
            names.push_back(name);
    return names;
}

// The default argument is worked out at each call, so it follows the home of the running test. At
// most 100 rows come back, far above what these tests write.
std::vector<storage::Row> history_rows(const fs::path& db = db_file()) {
    storage::Storage store(db);
    return store.list(100);
}

} // namespace

TEST_F(CliFileTest, ToneFileBecomesTranscriptAndOneHistoryRow) {
    // The expected text is not written down here: the fixture decodes the same script directly,
    // and the command has to arrive at the same words by way of the WAV file. An empty decode
    // would make the comparisons meaningless, hence the ASSERT.
    const auto script = say({"low", "high"});
    const fs::path audio = wav("talk.final.wav", script);
    const std::string text = decode(script).text();
    ASSERT_FALSE(text.empty());

    const CliRun r = cli_run({"file", audio.string(), "--no-punct"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the last extension is replaced: talk.final.wav gives talk.final.txt, not talk.txt.
    const fs::path transcript = data_dir() / "talk.final.txt";
    EXPECT_EQ(read_file(transcript), text + "\n");
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this line.
    EXPECT_EQ(
        r.out.rfind("Загружаю модель: " + std::string(testkit::DEFAULT_MODEL_NAME) + "  [small/ru]",
                    0),
        0u)
        << r.out;
    const std::string tail = "\n" + text + "\n\nСохранено: " + transcript.string() + "\n";
    // Without this guard an output shorter than the tail would make the subtraction wrap around,
    // and substr would throw instead of showing the mismatch.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    const auto rows = history_rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    EXPECT_EQ(row.at("kind"), "file");
    EXPECT_EQ(row.at("text"), text);
    EXPECT_EQ(row.at("lang"), "ru");
    EXPECT_EQ(row.at("source"), audio.string());
    EXPECT_EQ(row.at("model_size"), "small");
    // Fields that do not apply to this run are stored as null, not as empty strings, and readers
    // of the history have to allow for that.
    EXPECT_TRUE(row.at("model_name").is_null());
    EXPECT_TRUE(row.at("device").is_null());
    EXPECT_TRUE(row.at("audio_path").is_null());
    EXPECT_EQ(row.at("output_path"), transcript.string());
    EXPECT_NEAR(row.at("audio_s").get<double>(), testkit::script_seconds(script), 0.01);
    // The comparison is with the whole list, so a side file left next to the store would fail it
    // too.
    EXPECT_EQ(store_files(), std::vector<std::string>{"history.db"});
}

TEST_F(CliFileTest, SpeechThroughFfmpegThenTheHistoryCommands) {
    const fs::path mp3 = speech_mp3("speech.mp3");
    // Neither folder exists yet and the name has no extension: the command has to create the
    // folders and use the name exactly as given.
    const fs::path out = testkit::home() / "out" / "deep" / "result";

    CliRun r = cli_run({"file", mp3.string(), "-o", out.string(), "--lang", "RU"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_regular_file(out));
    const std::string transcript = read_file(out);
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.back(), '\n');
    // The transcript already ends in a line break, so the one added here produces the empty line
    // before the closing message.
    EXPECT_NE(r.out.find("\n" + transcript + "\nСохранено: " + out.string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(data_dir() / "speech.txt"));

    auto rows = history_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The language code is accepted in capitals and recorded as typed, not lowered to "ru".
    EXPECT_EQ(rows[0].at("lang"), "RU");
    EXPECT_EQ(rows[0].at("source"), mp3.string());
    EXPECT_EQ(rows[0].at("text").get<std::string>() + "\n", transcript);
    EXPECT_GT(rows[0].at("audio_s").get<double>(), 1.0);

    // The history commands see the row the command wrote.
    r = cli_run({"history"});
    EXPECT_EQ(r.out, "Показано 1 из 1. База: " + db_file().string() + "\n\n" +
                         storage::format_entry(rows[0]) + "\n");
    r = cli_run({"history", "show", "1"});
    EXPECT_NE(r.out.find("  file  язык=RU  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nисточник: " + mp3.string() + "\nфайл:     " + out.string() + "\n"),
              std::string::npos);
    // The capitals differ from the stored name, and the phrase spoken is Russian, so the hit shows
    // that the search ignores case and looks at the source path.
    r = cli_run({"history", "--search", "speech.MP3"});
    EXPECT_EQ(r.out.rfind("Показано 1 из 1.", 0), 0u) << r.out;
    r = cli_run({"history", "delete", "1"});
    EXPECT_EQ(r.out, "Запись #1 удалена\n");
    EXPECT_TRUE(fs::exists(mp3)); // the user's audio is never touched
    // Row 1 is already gone: clearing an empty history reports zero and is not an error.
    r = cli_run({"history", "clear", "--yes"});
    EXPECT_EQ(r.out, "Удалено записей: 0\n");
}

TEST_F(CliFileTest, AutoLanguageRecordsTheDetectedOne) {
    const auto script = say({"low"});
    const fs::path audio = wav("a.wav", script);
    // The run without history has to come first: once the second run has made the store, its
    // absence could no longer be checked.
    const CliRun r = cli_run({"file", audio.string(), "--lang", "auto", "--no-history"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Определён язык: ru\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(db_file()));
    EXPECT_TRUE(fs::exists(data_dir() / "a.txt"));

    const CliRun again = cli_run({"file", audio.string(), "--lang", "auto"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The row holds the detected code, not the word "auto". at(0) throws on an empty list, so a
    // missing row fails the test too.
    EXPECT_EQ(history_rows().at(0).at("lang"), "ru");
}

TEST_F(CliFileTest, BadInputChangesNothing) {
    write_file(testkit::home() / "noise.mp3", "this is no audio at all");
    const fs::path audio = wav("ok.wav", say({"low"}));
    fs::create_directories(testkit::home() / "empty");
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    // The second case points away from the model SetUp installed, which leaves detection nothing
    // to work with. The third shows that "auto", valid for files, is refused for the microphone
    // and answered with the list of codes.
    const std::vector<Case> cases = {
        {{"file", audio.string(), "--lang", "xx"},
         "Неизвестный язык 'xx'. Доступны: " + known_codes() + "\n"},
        {{"file", audio.string(), "--lang", "auto", "--model-dir",
          (testkit::home() / "empty").string()},
         "Для --lang auto нужна хотя бы одна установленная модель\n"},
        {{"mic", "--lang", "auto"}, "Неизвестный язык 'auto'. Доступны: " + known_codes() + "\n"},
        {{"mic", "--device", "99"}, "Устройство с индексом 99 не является входным каналом\n"},
    };
    for (const auto& c : cases) {
        const CliRun r = cli_run(c.argv);
        EXPECT_EQ(r.status, 1) << c.argv.back();
        if (c.argv.back() == "99" && r.err.find("PortAudio") != std::string::npos)
            continue; // no audio library here: the device error names it instead
        EXPECT_EQ(r.err, c.err);
    }
    // An unknown value in the settings stops the run before a transcript is written. The file is
    // removed afterwards, or the next command would stop here too and never reach ffmpeg.
    write_file(config_file(), R"({"postprocess": "fancy"})");
    CliRun r = cli_run({"file", audio.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("postprocess='fancy'"), std::string::npos) << r.err;
    fs::remove(config_file());

    // ffmpeg's refusal is no stop: it leaves the dispatcher as the recognition error.
    EXPECT_THROW(cli_run({"file", (testkit::home() / "noise.mp3").string()}),
                 transcribe::TranscribeError);
    EXPECT_FALSE(fs::exists(data_dir() / "noise.txt"));
    EXPECT_FALSE(fs::exists(data_dir() / "ok.txt"));
    EXPECT_TRUE(store_files().empty()); // nor a store made ready aside
}

TEST_F(CliFileTest, HistoryFailureIsReportedAndTheTranscriptStays) {
    const fs::path blocked = testkit::home() / "blocked";
    // A path below a regular file cannot be created by any account, root included, so the failure
    // does not depend on who runs the tests.
    write_file(blocked, "a file where a folder should be");
    write_file(config_file(), nlohmann::json{{"db_path", (blocked / "h.db").string()},
                                             {"output_dir", (testkit::home() / "t").string()}}
                                  .dump());
    const fs::path audio = wav("x.wav", say({"low"}));
    const CliRun r = cli_run({"file", audio.string()});
    // The transcript is the main result: a failed history write turns into a warning on standard
    // output and leaves the status at 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(testkit::home() / "t" / "x.txt"));
    EXPECT_NE(r.out.find("\n(!) не удалось сохранить в историю: "), std::string::npos) << r.out;

    // This replaces the whole settings file, so db_path falls back to the default. Only then does
    // the missing db_file() below say something about the history switch.
    write_file(config_file(), R"({"history": false})");
    const CliRun off = cli_run({"file", audio.string()});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out.find("(!)"), std::string::npos);
    EXPECT_FALSE(fs::exists(db_file()));
}
