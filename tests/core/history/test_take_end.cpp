// The end of a take in one routine: the end's record, the text file, the recording, the row
// and the journal removed last; each step found done when it is run again. Real files, real
// SQLite, a child process whose files cannot grow for a disk that is full.
#include "orthavel/core/history/take_end.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_journal.h"
#include "support/env.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::names;
using testkit::read_file;

namespace {

// Runs `body` in a child whose files may not grow past `bytes`, as on a disk that is full.
void with_full_disk(rlim_t bytes, const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            body();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class TakeEnd : public ::testing::Test {
protected:
    void SetUp() override {
        out = testkit::make_temp_dir("out");
        db = testkit::make_temp_dir("db") / "history.db";
        take.info.kind = "mic";
        take.info.prefix = "mic";
        take.info.stamp = "20250309_140307";
        take.info.text_file = out / "mic_20250309_140307.txt";
        take.info.recording = out / "mic_20250309_140307.wav";
        take.info.history = db;
        take.text = "Привет мир. Да нет.";
        take.entry.kind = "mic";
        take.entry.created_at = "2025-03-09T14:03:30";
        take.entry.lang = "ru";
        take.entry.audio_s = 1.0;
        take.cues = {{0.0, 1.0, "привет мир"}, {1.0, 2.0, "да нет"}};
        take.part = out / "mic_20250309_140307.wav.part";
    }

    // The take as its writer left it at its end: the journal with its phrases, the recording
    // closed under its ".part" name.
    std::unique_ptr<take_journal::Journal> take_ran() {
        auto journal = std::make_unique<take_journal::Journal>(take.info);
        journal->append("привет мир");
        journal->append("да нет");
        audio_sink::AudioSink sink(*take.info.recording, 16000);
        sink.write(testkit::pcm_from_script({{1.0, 440.0}}));
        sink.close();
        return journal;
    }

    std::vector<storage::Row> rows() const {
        if (!fs::exists(db))
            return {};
        return storage::Storage(db).list(100);
    }

    fs::path out;
    fs::path db;
    take_end::Take take;
};

} // namespace

TEST_F(TakeEnd, EveryStepIsDoneOnceAndTheJournalGoesLast) {
    auto journal = take_ran();
    take_end::Progress progress;
    std::vector<std::string> seen;
    take_end::run(take, progress, journal.get(), {}, [&](const take_end::Progress& p) {
        // What is on the disk at each report: the journal stays until the end.
        seen.push_back(std::to_string(p.text_saved) + std::to_string(p.recording_final) +
                       std::to_string(p.row == take_end::Progress::Row::written) +
                       std::to_string(fs::exists(journal->path)));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1001", "1111"}));
    EXPECT_TRUE(progress.complete());
    EXPECT_TRUE(progress.journal_removed);
    EXPECT_TRUE(progress.row_added);
    EXPECT_EQ(names(out),
              (std::vector<std::string>{"mic_20250309_140307.txt", "mic_20250309_140307.wav"}));
    EXPECT_EQ(read_file(take.info.text_file), take.text + "\n");
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("output_path").get<std::string>(), take.info.text_file.string());
    EXPECT_EQ(all[0].at("audio_path").get<std::string>(), take.info.recording->string());
    EXPECT_EQ(storage::Storage(db).cues(all[0].at("id").get<std::int64_t>()).size(), 2u);
    EXPECT_TRUE(take_journal::listed_open().empty());

    // Run again from the start (the next start, a retry): every step finds its work done.
    take_end::Progress again;
    take_end::run(take, again);
    EXPECT_TRUE(again.complete());
    EXPECT_FALSE(again.row_added);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(read_file(take.info.text_file), take.text + "\n");
}

TEST_F(TakeEnd, ADiskFullAtTheEndKeepsTheJournalUntilTheTextAndTheRowAreWritten) {
    auto journal = take_ran();
    // No file may take a byte more: the end's record, the text and the history all fail.
    with_full_disk(16, [&] {
        take_end::Progress progress;
        take_end::run(take, progress, journal.get());
        if (progress.text_saved || progress.row == take_end::Progress::Row::written ||
            progress.journal_removed)
            _exit(3);
    });
    // Nothing is lost: the journal is there, with the phrases.
    EXPECT_EQ(take_journal::read_phrases(journal->path),
              (std::vector<std::string>{"привет мир", "да нет"}));
    EXPECT_FALSE(fs::exists(take.info.text_file));
    EXPECT_TRUE(rows().empty());
    // Room again: the same routine, run again, finishes the take.
    take_end::Progress progress;
    take_end::run(take, progress);
    EXPECT_TRUE(progress.complete());
    EXPECT_EQ(read_file(take.info.text_file), take.text + "\n");
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_FALSE(fs::exists(journal->path));
}

TEST_F(TakeEnd, TheEndsRecordHoldsTheTakeWhole) {
    take.entry.device = "3+None";
    take.entry.model_size = "small";
    take.cues = {
        {0.25, 1.5, "привет мир", {{0.25, 0.75, "привет", 0.875}, {0.75, 1.5, "мир", 0.5}}}};
    const std::string record = take_end::record_of(take);
    EXPECT_EQ(record.find('\n'), std::string::npos);
    take_journal::TakeInfo start = take.info;
    start.text_file = out / "mic_other.txt";
    const auto back = take_end::take_of(start, record);
    ASSERT_TRUE(back);
    // The record names the text file its end writes, whatever the journal's first line says.
    EXPECT_EQ(back->info.text_file, take.info.text_file);
    EXPECT_EQ(back->text, take.text);
    EXPECT_EQ(back->entry.kind, "mic");
    EXPECT_EQ(back->entry.created_at, take.entry.created_at);
    EXPECT_EQ(back->entry.device, "3+None");
    EXPECT_EQ(back->entry.model_size, "small");
    EXPECT_EQ(back->entry.audio_s, 1.0);
    EXPECT_EQ(back->cues, take.cues);
    EXPECT_EQ(back->part, take.part);
    EXPECT_FALSE(take_end::take_of(start, "not json"));
    EXPECT_FALSE(take_end::take_of(start, "{\"kind\":\"mic\"}"));
}

TEST_F(TakeEnd, ARecordingWhoseFolderWasRemovedIsWrittenAgainFromWhatItHolds) {
    const std::string sound = testkit::pcm_from_script({{1.0, 440.0}});
    {
        audio_sink::AudioSink sink(*take.info.recording, 16000);
        sink.write(sound.substr(0, sound.size() / 2));
        // The output folder goes while the take runs.
        fs::remove_all(out);
        sink.write(sound.substr(sound.size() / 2));
        ASSERT_EQ(sink.close(), take.part);
    }
    take_end::Progress progress;
    take_end::run(take, progress);
    EXPECT_TRUE(progress.complete());
    EXPECT_FALSE(progress.audio_lost);
    EXPECT_EQ(testkit::read_wav(*take.info.recording).pcm, sound);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].at("audio_path").get<std::string>(), take.info.recording->string());
}

TEST_F(TakeEnd, ARecordingThatIsGoneIsToldAndTheRowNamesWhatExists) {
    take_end::Progress progress;
    take_end::run(take, progress);
    EXPECT_TRUE(progress.complete());
    ASSERT_TRUE(progress.audio_lost);
    EXPECT_NE(progress.audio_lost->find(take.part->string()), std::string::npos);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_TRUE(rows()[0].at("audio_path").is_null());
    EXPECT_EQ(rows()[0].at("output_path").get<std::string>(), take.info.text_file.string());
}
