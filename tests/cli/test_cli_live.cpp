// The command line run as the built program: live takes from a virtual microphone and
// Ctrl+C, which only a separate process can receive the way a user sends it.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_recovery.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/models.h"
#include "support/env.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <cctype>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// environment of that moment, so a variable such as TMPDIR has to be set before a Child is made.
extern char** environ;

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::read_file;

namespace {

// The variable exists so that the registration runs during static initialisation, before gtest
// starts the tests. gtest owns the environment object and deletes it.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// The program running in the background, its output going to files under the test's home.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        const fs::path dir = testkit::make_temp_dir("child");
        _out = dir / "out.txt";
        _err = dir / "err.txt";
        std::vector<std::string> words{testkit::program()};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of words, so that vector has to be complete before
        // this loop and must not grow afterwards. The list ends with a null pointer, as exec-style
        // calls require.
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Output goes to files rather than pipes: the child cannot block on a full pipe, and the
        // tests can read the text again at any moment, also after it has ended.
        posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, _err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number instead of setting errno. The actions are already
        // released, and since the constructor throws, the destructor does not run on a process
        // that was never started.
        if (rc != 0)
            throw std::runtime_error("cannot start the program");
    }
    ~Child() {
        // A test that fails halfway leaves no program running: it is killed and then reaped. After
        // a reap _pid is -1, and the check matters because kill with -1 would signal every process
        // this account may reach.
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until standard output holds `text`; false when the program ended first.
    bool wait_for_output(const std::string& text) {
        while (read_file(_out).find(text) == std::string::npos) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs. Once it returns the pid the
            // child is reaped, so the status is kept for a later wait(). The output is read once
            // more because the text may have come between the last read and the exit.
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return read_file(_out).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void interrupt() {
        if (_pid > 0)
            kill(_pid, SIGINT);
    }
    // Ends it as a crash or kill -9 does.
    void kill_now() {
        // This only sends the signal. Call wait() afterwards, so that the process is really gone
        // before its files are examined.
        if (_pid > 0)
            kill(_pid, SIGKILL);
    }
    int wait() {
        // A second call, or one after wait_for_output saw the end, skips the waiting and returns
        // the stored status. An end by signal gives -1, which no real exit code can equal.
        if (_pid > 0) {
            int status = 0;
            waitpid(_pid, &status, 0);
            _pid = -1;
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return _status;
    }
    std::string out() const { return read_file(_out); }
    std::string err() const { return read_file(_err); }

private:
    // Above zero only while there is a child that has not been reaped; every signal and wait
    // depends on that.
    pid_t _pid = -1;
    int _status = -1;
    fs::path _out, _err;
};

fs::path data_dir() {
    return brand::app_home();
}

class CliLiveTest : public testkit::RecognitionTest {
protected:
    void SetUp() override {
        models::_reset_for_tests();
        install_model(data_dir() / "models");
    }
};

} // namespace

TEST_F(CliLiveTest, VersionAndUsageThroughTheProgram) {
    auto r = testkit::run({testkit::program(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, brand::NAME() + " " + brand::VERSION() + "\n");
    r = testkit::run({testkit::program(), "history", "--kind", "both"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("использование: orthavel history"), std::string::npos) << r.err;
    // A well-formed request for a missing record ends with 1, apart from the 2 of a usage error
    // above.
    r = testkit::run({testkit::program(), "history", "show", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Запись #3 не найдена\n");
}

TEST_F(CliLiveTest, MicrophoneTakeEndsWithCtrlCAndIsSaved) {
    const auto script = say({"low", "high"}, 0.5, 0.4, 0.5);
    // The extra 1.5 seconds of silence go to the microphone alone, so the last word is well past
    // when Ctrl+C arrives. The expected text comes from the script without them.
    std::vector<testkit::Segment> played = script;
    played.push_back(testkit::silence(1.5));
    const std::string text = decode(script).text();
    ASSERT_FALSE(text.empty());

    Child child({"mic", "--no-punct"});
    // Sound played before the program listens would be lost, so playback waits for this line.
    ASSERT_TRUE(
        child.wait_for_output("Слушаю микрофон. Говорите. Ctrl+C — остановка и сохранение."))
        << child.err();
    {
        testkit::Player player(played);
        ASSERT_TRUE(player.wait());
    }
    child.interrupt();
    // For the microphone Ctrl+C is the normal way to finish, so the status is 0, unlike a file
    // job, which ends with 130.
    ASSERT_EQ(child.wait(), 0) << child.err();

    // The name carries the time of the take, which the test cannot know, so the file is found by
    // its prefix and only the length of the stamp is compared: 4 + 8 + 1 + 6 = 19 characters.
    fs::path transcript;
    for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().rfind("mic_", 0) == 0)
            transcript = e.path();
    ASSERT_FALSE(transcript.empty()) << child.out();
    EXPECT_EQ(transcript.extension(), ".txt");
    EXPECT_EQ(transcript.stem().string().size(), std::string("mic_20260101_000000").size());
    EXPECT_EQ(read_file(transcript), text + "\n");
    EXPECT_NE(child.out().find("\nСохранено: " + transcript.string() + "\n"), std::string::npos)
        << child.out();

    storage::Storage store;
    const auto rows = store.list(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("kind"), "mic");
    EXPECT_EQ(rows[0].at("text"), text);
    EXPECT_EQ(rows[0].at("lang"), "ru");
    EXPECT_EQ(rows[0].at("model_size"), "small");
    EXPECT_TRUE(rows[0].at("source").is_null());
    EXPECT_TRUE(rows[0].at("device").is_string()); // the default input's index
    EXPECT_EQ(rows[0].at("output_path"), transcript.string());
    EXPECT_GT(rows[0].at("audio_s").get<double>(), 1.0);

    // The history command lists what the take wrote.
    const auto listed = testkit::run({testkit::program(), "history"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, "Показано 1 из 1. База: " + (data_dir() / "history.db").string() +
                              "\n\n" + storage::format_entry(rows[0]) + "\n");
}

TEST_F(CliLiveTest, AKilledMicrophoneTakeLeavesItsWordsForTheWindowsNextStart) {
    const fs::path out = testkit::home() / "notes.txt";
    Child child({"mic", "-o", out.string()});
    ASSERT_TRUE(child.wait_for_output("Слушаю микрофон.")) << child.err();
    {
        testkit::Player player(say({"low", "high"}, 0.5, 0.4, 0.5));
        ASSERT_TRUE(player.wait());
    }
    // Once the words are in the take's journal, the take is killed.
    const fs::path journal = take_journal::journal_path(out);
    // Reads the journal from disk at each call, while the other process is still adding to it.
    // Only one word is looked for, since this take runs without --no-punct and its exact text may
    // differ.
    const auto heard = [&] {
        std::string all;
        for (const std::string& phrase : take_journal::read_phrases(journal))
            all += phrase + " ";
        return all.find("high") != std::string::npos;
    };
    // At most 400 pauses of 25 ms, about ten seconds. The ASSERT after the loop asks again,
    // because the loop also ends when the time is up.
    for (int i = 0; i < 400 && !heard(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(heard()) << child.out();
    child.kill_now();
    child.wait();
    // Until the take ends properly its words are only in the journal; the transcript appears with
    // the recovery below, together with the history row.
    EXPECT_FALSE(fs::exists(out));
    // Listed in the data folder: the window's start finds it under its own name.
    EXPECT_EQ(take_journal::listed_open(), std::vector<fs::path>{journal});
    const auto done =
        take_recovery::complete(take_recovery::find_leftovers({}), std::nullopt, std::nullopt);
    ASSERT_EQ(done.takes.size(), 1u);
    EXPECT_EQ(done.takes[0].text, out);
    EXPECT_NE(read_file(out).find("high"), std::string::npos) << read_file(out);
    ASSERT_EQ(storage::Storage().count(), 1);
}

TEST_F(CliLiveTest, CtrlCDuringAFileEndsWith130AndLeavesNoTemporaryWav) {
    // Ten minutes of audio: the conversion and the recognition both outlast the signal.
    const fs::path source = wav("long.wav", {testkit::silence(600.0)});
    const fs::path mp3 = testkit::home() / "long.mp3";
    testkit::to_mp3(source, mp3);
    const fs::path tmp = testkit::make_temp_dir("tmp");
    // Set after the test's own conversion and before the child starts, so whatever appears in this
    // folder comes from the program.
    testkit::ScopedEnv tmpdir("TMPDIR", tmp.string());

    Child child({"file", mp3.string()});
    // The first entry in the folder shows that the conversion has begun, and the signal is sent
    // then. The wait is limited to 2000 pauses of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && fs::is_empty(tmp); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child.interrupt();
    // 130 is 128 plus 2, the number of SIGINT. The program has to catch the signal, clean up and
    // exit with this code; dying from the signal itself would give -1 here.
    EXPECT_EQ(child.wait(), 130) << child.err();
    EXPECT_EQ(child.err(), "\nKeyboardInterrupt: прервано с клавиатуры\n");
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_FALSE(fs::exists(data_dir() / "long.txt"));
    EXPECT_FALSE(fs::exists(data_dir() / "history.db"));
}

TEST_F(CliLiveTest, AConvertedCopyAKilledFileJobLeftIsRemovedByTheNextOne) {
    const fs::path source = wav("long.wav", {testkit::silence(600.0)});
    const fs::path mp3 = testkit::home() / "long.mp3";
    testkit::to_mp3(source, mp3);
    const fs::path tmp = testkit::make_temp_dir("tmp");
    testkit::ScopedEnv tmpdir("TMPDIR", tmp.string());
    // Another run's copy, of a process that still runs (this one): it stays.
    std::string name = brand::NAME();
    // tolower is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The process number in the name tells whose copy it is. With this test's own number the owner
    // is plainly alive, so the clean-up must leave the file.
    const fs::path running = tmp / (name + "-" + std::to_string(getpid()) + "-AbC123.wav");
    testkit::write_file(running, "in use");

    Child child({"file", mp3.string()});
    // Killed once the conversion is done and the recognition reads it.
    fs::path copy;
    // The copy counts as finished once it is larger than 600 × 32000 = 19,200,000 bytes, the sound
    // data alone; the WAV header takes a complete file past that. A smaller one is still being
    // written and is looked at again 5 ms later.
    for (int i = 0; i < 4000 && copy.empty(); ++i) {
        for (const auto& item : fs::directory_iterator(tmp))
            if (item.path() != running && item.path().extension() == ".wav" &&
                fs::file_size(item.path()) > 600u * 32000u)
                copy = item.path();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(copy.empty()) << "no converted copy";
    child.kill_now();
    child.wait();
    ASSERT_TRUE(fs::exists(copy)) << "nothing was left behind to remove";

    // The next file job removes what the killed one left, and nothing else.
    const fs::path small = wav("small.wav", say({"да"}));
    // A different and much shorter recording: the clean-up does not depend on being given the same
    // source again.
    Child next({"file", small.string()});
    EXPECT_EQ(next.wait(), 0) << next.err();
    EXPECT_FALSE(fs::exists(copy)) << "the copy of a gone process outlived it";
    EXPECT_TRUE(fs::exists(running));
}

TEST_F(CliLiveTest, MicrophoneTakeStoppedBeforeAnyWordStillWritesItsTranscript) {
    Child child({"mic", "-o", (testkit::home() / "quiet.txt").string()});
    ASSERT_TRUE(child.wait_for_output("Слушаю микрофон.")) << child.err();
    child.interrupt();
    ASSERT_EQ(child.wait(), 0) << child.err();
    // No words still give a file, holding just the closing line break, and the take is counted in
    // the history.
    EXPECT_EQ(read_file(testkit::home() / "quiet.txt"), "\n");
    storage::Storage store;
    EXPECT_EQ(store.count(), 1);
}

TEST_F(CliLiveTest, SpeechFileFromTheCommandLine) {
    const fs::path wav = testkit::home() / "speech.wav";
    ASSERT_EQ(testkit::run({"espeak-ng", "-v", "ru", "-w", wav.string(), "Добрый день, как дела?"})
                  .status,
              0);
    const fs::path ogg = testkit::home() / "day.ogg";
    testkit::to_ogg(wav, ogg);

    const auto r = testkit::run({testkit::program(), "file", ogg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path transcript = data_dir() / "day.txt";
    ASSERT_TRUE(fs::is_regular_file(transcript));
    EXPECT_NE(r.out.find("\nСохранено: " + transcript.string() + "\n"), std::string::npos) << r.out;
    const std::string text = read_file(transcript);
    // The text read back ends in its own line break, so one more before the message means an empty
    // line between them.
    EXPECT_NE(r.out.find(text + "\nСохранено: "), std::string::npos);

    storage::Storage store;
    const auto rows = store.list(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("kind"), "file");
    EXPECT_EQ(rows[0].at("source"), ogg.string());
    EXPECT_EQ(rows[0].at("text").get<std::string>() + "\n", text);

    // A file that is there but holds no audio reaches ffmpeg, whose refusal ends the run.
    const fs::path noise = testkit::home() / "noise.ogg";
    testkit::write_file(noise, "no audio at all");
    const auto unreadable = testkit::run({testkit::program(), "file", noise.string()});
    // Here the recognition error that leaves the dispatcher as an exception has become status 1
    // and a message on standard error.
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_NE(unreadable.err.find("ffmpeg не смог прочитать "), std::string::npos)
        << unreadable.err;
    // The model read meanwhile is never announced for audio that was not there.
    EXPECT_EQ(unreadable.out.find("Загружаю модель"), std::string::npos) << unreadable.out;
    // The count is still that of the first run: a refused file adds no row.
    EXPECT_EQ(store.count(), 1);
}
