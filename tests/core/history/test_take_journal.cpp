// A take's text on disk: the journal kept phrase by phrase with the phrase being heard, the
// text file written whole or not at all, the list of open journals, and what an interrupted
// take left completed at the next start (real files, real SQLite, processes killed for real).
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_recovery.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/platform/brand.h"
#include "support/env.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using take_journal::Journal;
using testkit::names;
using testkit::read_file;
using testkit::write_file;

namespace {

// Runs `body` in a child process that ends by SIGKILL right after it, as a killed program
// ends; whether the child got that far.
bool killed_after(const std::function<void()>& body) {
    // The body runs in a forked copy of the test process, so what it does in memory, failed
    // expectations included, stays in the child. The parent learns from the files left on disk and
    // from the way the child ended.
    const pid_t child = fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
            // _exit ends the child at once. An exception let through would unwind into the child's
            // copy of the test framework, which would then carry on with tests the parent runs as
            // well.
            _exit(1);
        }
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by SIGKILL is the one outcome that counts: a body that threw ends with status 1, so
    // the caller does not go on to check files that were only half prepared.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `body` in a child whose files may grow to `bytes` only; the child's exit status:
// 0 when `body` returned, else the errno of the file-system error it threw.
int with_file_limit(rlim_t bytes, const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write past
        // the limit fails with EFBIG instead, and the code under test can report it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        // The hard limit is lowered too, and an unprivileged process cannot raise that again, so
        // the limit has to be set in a child that ends with the test.
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            body();
        } catch (const fs::filesystem_error& e) {
            // An exit status has eight bits. The mask keeps the errno within 0 to 127 and leaves
            // those the tests compare with as they are: EFBIG is 27 on Linux and comes through as
            // 27.
            _exit(e.code().value() & 0x7f);
        } catch (...) {
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 16-bit mono samples of a tone.
std::string samples(double seconds) {
    // One second comes to 32000 bytes at the rate of 16000 the sinks here are opened with; the
    // recovery tests work out sizes and durations from that.
    return testkit::pcm_from_script({{seconds, 440.0, 3000.0}});
}

// Splits base at its first underscore: "system_20250309_140307_2" gives the prefix "system" and
// the stamp "20250309_140307_2", so a number after the time stays in the stamp. A base without an
// underscore would become both prefix and stamp, as npos + 1 wraps to 0.
take_journal::TakeInfo info_for(const fs::path& dir, const std::string& base,
                                std::optional<fs::path> db = std::nullopt) {
    take_journal::TakeInfo info;
    info.prefix = base.substr(0, base.find('_'));
    info.kind = info.prefix;
    info.stamp = base.substr(base.find('_') + 1);
    info.text_file = dir / (base + ".txt");
    info.recording = dir / (base + ".wav");
    info.lang = "ru";
    info.model_size = "small";
    info.device = "3";
    info.postprocess = "heuristic";
    info.history = std::move(db);
    return info;
}

} // namespace

// ---- The journal ----------------------------------------------------------------------------

TEST(TakeJournal, EveryPhraseReachesTheSystemBeforeAppendReturns) {
    // Neither "new" nor "folder" exists yet, so the journal has to make both before it can open
    // its file.
    const fs::path dir = testkit::make_temp_dir("journal") / "new" / "folder";
    const fs::path text = dir / "mic_20250309_140307.txt";
    ASSERT_TRUE(killed_after([&] {
        Journal journal(text);
        journal.append("привет мир");
        // A line end inside a phrase would make two phrases of it.
        journal.append("да\nнет");
        journal.append("low");
    }));
    EXPECT_EQ(take_journal::journal_path(text), fs::path(text) += ".part");
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(text)),
              (std::vector<std::string>{"привет мир", "да нет", "low"}));
    EXPECT_EQ(names(dir), std::vector<std::string>{"mic_20250309_140307.txt.part"});
}

TEST(TakeJournal, TheFirstLineSaysWhoseTakeItIsAndThePhraseHeardIsKeptCurrent) {
    const fs::path dir = testkit::make_temp_dir("journal");
    const take_journal::TakeInfo info =
        info_for(dir, "system_20250309_140307_2", dir / "history.db");
    ASSERT_TRUE(killed_after([&] {
        Journal journal(info);
        journal.append("первая фраза");
        // The phrase being heard grows; each state replaces the one before.
        std::string growing;
        // The last of these states is 200 words of ten bytes with 199 spaces, 2199 bytes in all.
        // The phrase heard after it has 43, so replacing must also cut the file's tail, or the
        // rest of the longer state would stay behind.
        for (int i = 0; i < 200; ++i) {
            growing += (i ? " " : "") + std::string("слово");
            journal.hear(growing);
        }
        journal.hear("вторая фраза ещё звучит");
    }));
    const fs::path path = take_journal::journal_path(info.text_file);
    // Replaced, not appended: the file holds one state of it.
    EXPECT_EQ(fs::file_size(path), take_journal::header_line(info).size() + 1 +
                                       std::string("F первая фраза\n").size() +
                                       std::string("P вторая фраза ещё звучит\n").size())
        << "the heard phrase was appended";
    std::vector<std::string> phrases;
    // read_journal hands closed phrases to the callback and returns the heard one apart, whereas
    // read_phrases puts both into one list, the heard one last.
    const take_journal::Contents read =
        take_journal::read_journal(path, [&](std::string_view p) { phrases.emplace_back(p); });
    EXPECT_TRUE(read.ours);
    ASSERT_TRUE(read.info);
    EXPECT_EQ(*read.info, info);
    EXPECT_EQ(phrases, std::vector<std::string>{"первая фраза"});
    EXPECT_EQ(read.heard, "вторая фраза ещё звучит");
    EXPECT_FALSE(read.end);
    EXPECT_EQ(take_journal::read_phrases(path),
              (std::vector<std::string>{"первая фраза", "вторая фраза ещё звучит"}));
    EXPECT_EQ(read_file(path).rfind(std::string(take_journal::HEADER_MARK), 0), 0u);

    // A phrase that closes takes the heard one's place; the end's record goes last.
    {
        // Opening a journal where one already lies starts it afresh: the earlier phrases are gone
        // from the list below.
        Journal again(info);
        again.hear("почти");
        again.append("почти всё");
        again.end("{\"text\":\"x\"}");
    }
    phrases.clear();
    const take_journal::Contents closed =
        take_journal::read_journal(path, [&](std::string_view p) { phrases.emplace_back(p); });
    EXPECT_EQ(phrases, std::vector<std::string>{"почти всё"});
    // append has to clear the heard state, as otherwise "почти" would be read as a further phrase
    // after "почти всё".
    EXPECT_FALSE(closed.heard);
    EXPECT_EQ(closed.end, "{\"text\":\"x\"}");
}

TEST(TakeJournal, ALineCutByTheEndOfTheProcessIsLeftOut) {
    const fs::path dir = testkit::make_temp_dir("journal");
    const fs::path text = dir / "mic_20250309_140307.txt";
    {
        Journal journal(text);
        journal.append("один");
        journal.close();
        // A second close has to be harmless, and the file stays in place after both.
        journal.close();
    }
    // Written past the journal and without a line end, as a write cut off part-way leaves it. A
    // line counts once its end is there, so "два" must not be read.
    std::ofstream(take_journal::journal_path(text), std::ios::app | std::ios::binary) << "F два";
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(text)),
              std::vector<std::string>{"один"});
    // The older form, one phrase a line and no first line of its own, reads the same.
    write_file(dir / "mic_20250101_093000.txt.part", "старая\nзапись\nобрез");
    EXPECT_EQ(take_journal::read_phrases(dir / "mic_20250101_093000.txt.part"),
              (std::vector<std::string>{"старая", "запись"}));
    Journal gone(dir / "other.txt");
    gone.remove();
    EXPECT_FALSE(fs::exists(dir / "other.txt.part"));
    EXPECT_TRUE(take_journal::read_phrases(dir / "missing.txt.part").empty());
}

TEST(TakeJournal, AFolderThatCannotTakeItIsRefusedAtOnce) {
    // A regular file stands where the journal needs a folder. That fails even for a superuser,
    // which a folder without write permission would not ensure.
    const fs::path blocker = testkit::make_temp_dir("journal") / "a-file";
    write_file(blocker, "x");
    try {
        Journal journal(blocker / "mic_20250309_140307.txt");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(take_journal::trouble_of(e.code()), take_journal::Trouble::not_writable)
            << e.code().message();
    }
}

TEST(TakeJournal, AJournalThatCannotGrowSaysSo) {
    const fs::path dir = testkit::make_temp_dir("journal");
    // The phrase alone has 300 bytes, so it passes the limit of 200 whatever the first line takes.
    // The errno comes back as the child's exit status.
    const int error = with_file_limit(200, [&] {
        Journal journal(dir / "mic_20250309_140307.txt");
        journal.append(std::string(300, 'a'));
    });
    EXPECT_EQ(error, EFBIG);
}

TEST(TakeJournal, AFolderRemovedUnderTheJournalIsMadeAgainWithAllItHeld) {
    const fs::path dir = testkit::make_temp_dir("journal") / "out";
    Journal journal(info_for(dir, "mic_20250309_140307"));
    journal.append("до того");
    // On POSIX systems an open file can still be written after its name is gone, and the writes
    // succeed. The next append therefore has to notice the loss by itself, make the folder and
    // write the earlier phrase again.
    fs::remove_all(dir);
    journal.append("после того");
    journal.close();
    EXPECT_EQ(take_journal::read_phrases(journal.path),
              (std::vector<std::string>{"до того", "после того"}));
}

TEST(TakeJournal, TheOpenJournalsAreListedInTheDataFolderUntilTheyGo) {
    const fs::path a = testkit::make_temp_dir("a");
    const fs::path b = testkit::make_temp_dir("b");
    EXPECT_TRUE(take_journal::listed_open().empty());
    auto first = std::make_unique<Journal>(a / "mic_20250309_140307.txt");
    auto second = std::make_unique<Journal>(b / "notes.txt");
    EXPECT_EQ(take_journal::listed_open(), (std::vector<fs::path>{first->path, second->path}));
    // Open, it is another process's (this one's) take: a start leaves it alone.
    EXPECT_TRUE(take_journal::in_use(first->path));
    first->close();
    // close gives the journal up but keeps its file and its entry in the list, which is how a
    // later start can find it; remove takes the entry off as well.
    EXPECT_FALSE(take_journal::in_use(first->path));
    second->remove();
    EXPECT_EQ(take_journal::listed_open(), std::vector<fs::path>{first->path});
    first->remove();
    EXPECT_TRUE(take_journal::listed_open().empty());
    // is_empty throws for a path that does not exist, so the folder has to remain after its last
    // entry went.
    EXPECT_TRUE(fs::is_empty(brand::app_home() / "open-takes"));
}

TEST(TakeJournal, StampsAreRealTimesOnly) {
    for (const char* good :
         {"20250309_140307", "20240229_235959", "20250101_000000_2", "20250101_000000_17"})
        EXPECT_TRUE(take_journal::valid_stamp(good)) << good;
    // Besides impossible dates and times, such as February 29 in 2023 or second 60, this refuses
    // the suffixes 1 and 02, a digit moved across the underscore, another separator and the year
    // 1969.
    for (const char* bad :
         {"20250101_999999", "20251301_120000", "20250230_120000", "20230229_120000",
          "20250101_240000", "20250101_126000", "20250101_120060", "20250101_120000_1",
          "20250101_120000_02", "2025010_1200000", "20250101-120000", "19690101_120000"})
        EXPECT_FALSE(take_journal::valid_stamp(bad)) << bad;
}

// ---- The text file ----------------------------------------------------------------------------

TEST(SaveText, TheTextFileIsWholeOrAsItWas) {
    // target prepares the folder and returns the path to save to. With a limit the save runs in a
    // child, and error is then its exit status; left is empty where no regular file may be at the
    // target.
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& dir)> target;
        std::optional<rlim_t> limit;
        int error;                       // 0: saved
        std::optional<std::string> left; // what the target holds afterwards
    };
    const std::vector<Case> cases = {
        {"a new file in a new folder", [](const fs::path& d) { return d / "a" / "b.txt"; },
         std::nullopt, 0, "Слово за словом\n"},
        {"an older text replaced",
         [](const fs::path& d) {
             write_file(d / "old.txt", "older\n");
             return d / "old.txt";
         },
         std::nullopt, 0, "Слово за словом\n"},
        {"a folder that is a file",
         [](const fs::path& d) {
             write_file(d / "file", "x");
             return d / "file" / "b.txt";
         },
         std::nullopt, ENOTDIR, std::nullopt},
        {"a text that cannot be written whole leaves the older one",
         [](const fs::path& d) {
             // The parent writes the older text, outside the limit. The new one needs 29 bytes, 26
             // for its letters, two spaces and a line end, so it runs into the limit of 8 and the
             // older text has to stand.
             write_file(d / "old.txt", "older\n");
             return d / "old.txt";
         },
         rlim_t(8), EFBIG, "older\n"},
        {"a folder in the text file's place",
         [](const fs::path& d) {
             // A folder with something in it: the save has to give EISDIR rather than clear the
             // place for its text.
             fs::create_directories(d / "taken.txt" / "inside");
             return d / "taken.txt";
         },
         std::nullopt, EISDIR, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = testkit::make_temp_dir("save");
        const fs::path target = c.target(dir);
        const auto save = [&] { take_journal::save_text(target, "Слово за словом"); };
        int error = 0;
        if (c.limit) {
            error = with_file_limit(*c.limit, save);
        } else {
            try {
                save();
            } catch (const fs::filesystem_error& e) {
                error = e.code().value();
            }
        }
        EXPECT_EQ(error, c.error) << std::error_code(error, std::generic_category()).message();
        if (c.left) {
            EXPECT_EQ(read_file(target), *c.left);
        } else {
            // Holds both for a folder at that place and for a path below a regular file, as
            // is_regular_file answers false for ENOTDIR instead of throwing.
            EXPECT_FALSE(fs::is_regular_file(target));
        }
        // No temporary, and no empty file, is left anywhere.
        for (const auto& item : fs::recursive_directory_iterator(dir)) {
            EXPECT_FALSE(item.path().string().ends_with(".saving")) << item.path();
            if (item.is_regular_file()) {
                EXPECT_GT(fs::file_size(item.path()), 0u) << item.path();
            }
        }
    }
}

TEST(SaveText, TroublesAreToldApart) {
    using take_journal::Trouble;
    // ENOTDIR, EISDIR and EEXIST count as not writable because something of another kind stands in
    // the way. EFBIG, which the file limit brings about in these tests, is not taken for a full
    // disk.
    const std::vector<std::pair<int, Trouble>> table = {
        {ENOSPC, Trouble::disk_full},    {EDQUOT, Trouble::disk_full},
        {EACCES, Trouble::not_writable}, {EPERM, Trouble::not_writable},
        {EROFS, Trouble::not_writable},  {ENOTDIR, Trouble::not_writable},
        {EISDIR, Trouble::not_writable}, {EEXIST, Trouble::not_writable},
        {EIO, Trouble::other},           {EFBIG, Trouble::other},
    };
    for (const auto& [code, trouble] : table)
        EXPECT_EQ(take_journal::trouble_of(std::error_code(code, std::generic_category())), trouble)
            << code;
}

// ---- What an interrupted take left ----------------------------------------------------------

namespace {

// interrupted leaves files as a killed take would, recover completes them, and told settles the
// latest result, so told has to come after recover. The journal stays on disk between the two.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        out = testkit::make_temp_dir("out");
        db = testkit::make_temp_dir("db") / "history.db";
    }

    // A take killed mid-way: its journal (with its first line, or of the older form) with
    // `phrases` and the phrase `heard` still being heard, its recording with `seconds` of sound
    // and `torn` bytes of a block the end of the process cut.
    void interrupted(const std::string& base, const std::vector<std::string>& phrases,
                     double seconds, int torn = 0, const std::string& heard = {},
                     bool older = false) {
        ASSERT_TRUE(killed_after([&] {
            std::optional<Journal> journal;
            // A Journal made from a TakeInfo writes a first line, so the older form is written by
            // hand: an empty file before the recording starts, then all phrases at once further
            // down.
            if (older)
                write_file(out / (base + ".txt.part"), "");
            else
                journal.emplace(info_for(out, base, db));
            std::optional<audio_sink::AudioSink> sink;
            if (seconds > 0) {
                sink.emplace(out / (base + ".wav"), 16000);
                sink->write(samples(seconds));
            }
            std::string lines;
            for (const std::string& phrase : phrases) {
                if (older)
                    lines += phrase + "\n";
                else
                    journal->append(phrase);
            }
            if (older)
                write_file(out / (base + ".txt.part"), lines);
            // A heard phrase needs the newer form: with older set no Journal was made, and this
            // call would go through an empty optional.
            if (!heard.empty())
                journal->hear(heard);
            if (torn > 0) {
                // Goes to the ".part" name, which the recording bears until its take is completed.
                std::ofstream part(out / (base + ".wav.part"), std::ios::app | std::ios::binary);
                part << std::string(static_cast<std::size_t>(torn), '\x11');
            }
        }));
    }

    std::vector<storage::Row> rows() const {
        if (!fs::exists(db))
            return {};
        return storage::Storage(db).list(100);
    }

    std::vector<take_recovery::Recovered> recover(std::optional<std::string> mode = "heuristic") {
        const take_recovery::Completed done =
            take_recovery::complete(take_recovery::find_leftovers({out}), db, std::move(mode));
        last = done;
        return done.takes;
    }
    // As the window does once the user was told.
    void told() { take_recovery::settle(last); }

    static std::string text_of(const storage::Row& row, const std::string& key) {
        const auto it = row.find(key);
        return it == row.end() || it->second.is_null() ? "<none>" : it->second.get<std::string>();
    }

    fs::path out;
    fs::path db;
    take_recovery::Completed last;
};

} // namespace

TEST_F(Recovery, AKilledTakeGetsItsTextRecordingAndRow) {
    const std::string base = "mic_20250309_140307";
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "a journal of the older form" : "a journal with its first line");
        // Both forms use the same names, so files and database have to go before the next round,
        // or its row would be counted with the last one's.
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(db);
        // One second is 32000 bytes. Of the 1001 torn ones 1000 make 500 whole samples and the
        // last is half a sample, which leaves 33000 bytes, or 1.03125 seconds.
        interrupted(base, {"привет мир", "да нет"}, 1.0, 1001, {}, older);
        const auto done = recover();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].prefix, "mic");
        EXPECT_EQ(done[0].stamp, "20250309_140307");
        EXPECT_TRUE(done[0].ended_during_take);
        EXPECT_EQ(done[0].text, out / (base + ".txt"));
        EXPECT_EQ(done[0].audio, out / (base + ".wav"));
        EXPECT_TRUE(done[0].in_history);
        EXPECT_TRUE(done[0].problems.empty());
        // The journal goes only once the user was told.
        EXPECT_EQ(names(out),
                  (std::vector<std::string>{base + ".txt", base + ".txt.part", base + ".wav"}));
        told();
        EXPECT_EQ(names(out), (std::vector<std::string>{base + ".txt", base + ".wav"}));
        // Post-processed as a take's end would have done it.
        EXPECT_EQ(read_file(out / (base + ".txt")), "Привет мир. Да нет.\n");
        // The torn block's whole samples count, its odd byte does not.
        const testkit::WavData sound = testkit::read_wav(out / (base + ".wav"));
        EXPECT_EQ(sound.rate, 16000);
        EXPECT_EQ(sound.pcm.size(), 32000u + 1000u);

        const auto all = rows();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(text_of(all[0], "kind"), "mic");
        EXPECT_EQ(text_of(all[0], "text"), "Привет мир. Да нет.");
        // No end's record gives a time here, so the row takes the one in the stamp,
        // 20250309_140307.
        EXPECT_EQ(text_of(all[0], "created_at"), "2025-03-09T14:03:07");
        EXPECT_EQ(text_of(all[0], "output_path"), (out / (base + ".txt")).string());
        EXPECT_EQ(text_of(all[0], "audio_path"), (out / (base + ".wav")).string());
        // What the first line kept of the take.
        EXPECT_EQ(text_of(all[0], "lang"), older ? "<none>" : "ru");
        // The older form has no line that could hold the language or the device, so both stay
        // without a value.
        EXPECT_EQ(text_of(all[0], "device"), older ? "<none>" : "3");
        // The store keeps two decimals.
        EXPECT_NEAR(all[0].at("audio_s").get<double>(), 33000.0 / 32000.0, 0.005);
        // A journal's phrases carry no times, so no cues can be made from them; those come with an
        // end's record.
        EXPECT_TRUE(storage::Storage(db).cues(all[0].at("id").get<std::int64_t>()).empty());

        // Told once: the next start finds nothing.
        EXPECT_TRUE(recover().empty());
        EXPECT_EQ(rows().size(), 1u);
    }
}

TEST_F(Recovery, ThePhraseBeingHeardWhenTheProgramEndedIsKept) {
    // Continuous speech: no phrase closed, only the one being heard.
    interrupted("mic_20250309_140307", {}, 2.0, 0, "сорок шесть слов без паузы");
    // The journal holds a P line and no F line, so the text has to come from the heard phrase,
    // finished like a closed one with a capital and a full stop.
    const auto done = recover();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(read_file(out / "mic_20250309_140307.txt"), "Сорок шесть слов без паузы.\n");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(text_of(rows()[0], "text"), "Сорок шесть слов без паузы.");
}

TEST_F(Recovery, ATextWithoutWordsIsNeverWrittenNorAnnounced) {
    interrupted("mic_20250309_140307", {}, 1.0);
    const auto done = recover();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].text);
    EXPECT_EQ(done[0].audio, out / "mic_20250309_140307.wav");
    EXPECT_FALSE(fs::exists(out / "mic_20250309_140307.txt"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(text_of(rows()[0], "output_path"), "<none>");
    EXPECT_EQ(text_of(rows()[0], "audio_path"), (out / "mic_20250309_140307.wav").string());
}

TEST_F(Recovery, EachWayATakeCanBeCutShort) {
    // leave sets up the folder, and the rest is what one recovery must make of it. told can be 0
    // although files were there: scratch is cleared and foreign names are passed over without a
    // take being reported.
    struct Case {
        const char* what;
        std::function<void()> leave;
        // Names in the folder afterwards, once told.
        std::vector<std::string> left;
        // Recovered takes, and rows afterwards with their kind and text.
        std::size_t told;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const std::string a = "system_20250101_093000";
    const std::string b = "mic_20250101_093000_2";
    const std::vector<Case> cases = {
        {"a journal alone, without a recording",
         [&] {
             interrupted(a, {"low", "high"}, 0);
         },
         {a + ".txt"},
         1,
         {{"system", "Low. High."}}},
        {"a take that heard nothing leaves nothing", [&] { interrupted(b, {}, 0); }, {}, 0, {}},
        {"a recording that never got a sample is dropped",
         [&] {
             interrupted(b, {}, 0);
             write_file(out / (b + ".wav.part"), audio_sink::_wav_header(16000, 1, 2, 0));
         },
         {},
         0,
         {}},
        {"the end came after the text file was in place",
         [&] {
             interrupted(b, {"да"}, 0, 0, {}, true);
             // The same text the phrase "да" gives. The journal is still there, so the take counts
             // as unfinished and is told, though its text is already in place.
             write_file(out / (b + ".txt"), "Да.\n");
         },
         {b + ".txt"},
         1,
         {{"mic", "Да."}}},
        {"a clean-up cut short: its scratch goes, the row follows the recording",
         [&] {
             audio_sink::AudioSink sink(out / (b + ".wav"), 16000);
             sink.write(samples(0.5));
             sink.close();
             write_file(out / (b + ".cleanup-0123456789abcdef.wav"), "RIFF-half");
             storage::Entry entry;
             entry.kind = "mic";
             entry.text = "Уже сохранён.";
             entry.audio_path = (out / (b + ".wav.part")).string();
             entry.output_path = (out / (b + ".txt")).string();
             // The row names the ".part" file. The recovery gives the recording its final name and
             // has to correct this row, not add another: one row is expected, and a check below
             // refuses paths ending in ".part".
             storage::Storage(db).add(entry);
             write_file(out / (b + ".txt"), "Уже сохранён.\n");
         },
         {b + ".txt", b + ".wav"},
         1,
         {{"mic", "Уже сохранён."}}},
        {"a clean-up cut short before the take's row was written: the row takes the text",
         [&] {
             audio_sink::AudioSink sink(out / (b + ".wav"), 16000);
             sink.write(samples(0.5));
             sink.close();
             write_file(out / (b + ".cleanup-0123456789abcdef.wav"), "RIFF-half");
             // With no journal and no row, the text file is the one source of the words; its
             // closing line end does not go into the row.
             write_file(out / (b + ".txt"), "Сохранён без строки.\n");
         },
         {b + ".txt", b + ".wav"},
         1,
         {{"mic", "Сохранён без строки."}}},
        {"a clean-up that had put its result in place",
         [&] {
             write_file(out / (b + ".wav"), "cleaned");
             // The finished ".wav" wins and the raw ".part" goes. No text exists, so the row's
             // text is empty, and the take is still told for its recording.
             write_file(out / (b + ".wav.part"), "raw");
         },
         {b + ".wav"},
         1,
         {{"mic", ""}}},
        {"a save of a take's text that never finished",
         [&] {
             write_file(out / (b + ".txt.saving"), "half");
             write_file(out / (b + ".txt"), "whole\n");
         },
         {b + ".txt"},
         0,
         {}},
        {"names the program does not give are left alone",
         [&] {
             // Each name fails on some part of the pattern: no stamp, an ending after ".part", the
             // prefix voice, or a clean-up mark unlike the sixteen digits used above.
             for (const char* name :
                  {"notes.txt.part", "mic_draft.txt.part", "mic_20250101_093000.txt.part.bak",
                   "voice_20250101_093000.wav.part", "mic_20250101_093000.cleanup-xyz.wav",
                   "meeting.txt.saving"})
                 write_file(out / name, "mine");
             fs::create_directories(out / "mic_20250101_093000.wav.part");
         },
         {"meeting.txt.saving", "mic_20250101_093000.cleanup-xyz.wav",
          "mic_20250101_093000.txt.part.bak", "mic_20250101_093000.wav.part", "mic_draft.txt.part",
          "notes.txt.part", "voice_20250101_093000.wav.part"},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(db);
        c.leave();
        const auto done = recover();
        EXPECT_EQ(done.size(), c.told);
        for (const auto& take : done)
            EXPECT_TRUE(take.problems.empty()) << take.problems.front();
        told();
        EXPECT_EQ(names(out), c.left);
        std::vector<std::pair<std::string, std::string>> seen;
        for (const storage::Row& row : rows())
            seen.emplace_back(text_of(row, "kind"), text_of(row, "text"));
        EXPECT_EQ(seen, c.rows);
        for (const storage::Row& row : rows()) {
            const std::string audio = text_of(row, "audio_path");
            EXPECT_FALSE(audio.ends_with(".part")) << audio;
        }
        EXPECT_TRUE(recover().empty()) << "told twice";
    }
}

TEST_F(Recovery, ARecoveryCutShortAtAnyStepIsFinishedByTheNextStart) {
    // What a kill (or a full disk) leaves at each step of a recovery: the next one finishes
    // it with the text, the recording and one row that names both.
    const std::string base = "mic_20250309_140307";
    const fs::path txt = out / (base + ".txt");
    const fs::path wav = out / (base + ".wav");
    // cut does by hand what a recovery had done before it stopped. Each later case repeats the
    // steps of the one before and adds one, in the order recording, text, row.
    struct Case {
        const char* what;
        std::function<void()> cut;
    };
    const std::vector<Case> cases = {
        {"cut before anything", [] {}},
        {"cut after the recording took its name",
         [&] { fs::rename(out / (base + ".wav.part"), wav); }},
        {"cut after the text",
         [&] {
             fs::rename(out / (base + ".wav.part"), wav);
             write_file(txt, "Привет мир.\n");
         }},
        {"cut after the row, before the journal went",
         [&] {
             fs::rename(out / (base + ".wav.part"), wav);
             write_file(txt, "Привет мир.\n");
             storage::Entry entry;
             entry.kind = "mic";
             entry.text = "Привет мир.";
             entry.created_at = "2025-03-09T14:03:07";
             entry.output_path = txt.string();
             entry.audio_path = wav.string();
             entry.audio_s = 1.0;
             // A row naming these files is already there, so the next recovery has to recognise it
             // and still report the take as in the history. Adding without looking would give two.
             storage::Storage(db).add(entry);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(db);
        // The journal is left in every case, being the last thing a recovery removes; it still
        // holds the phrase from which the next start can finish the work.
        interrupted(base, {"привет мир"}, 1.0);
        c.cut();
        const auto done = recover();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].text, txt);
        EXPECT_EQ(done[0].audio, wav);
        EXPECT_TRUE(done[0].in_history);
        EXPECT_TRUE(done[0].problems.empty());
        told();
        EXPECT_EQ(names(out), (std::vector<std::string>{base + ".txt", base + ".wav"}));
        const auto all = rows();
        ASSERT_EQ(all.size(), 1u) << "written twice";
        EXPECT_EQ(text_of(all[0], "output_path"), txt.string());
        EXPECT_EQ(text_of(all[0], "audio_path"), wav.string());
        EXPECT_NEAR(all[0].at("audio_s").get<double>(), 1.0, 0.01);
    }
}

TEST_F(Recovery, AnEndedTakeIsFinishedFromItsEndRecordWithItsCues) {
    // The take's end had written its record, then the program ended before the row.
    const std::string base = "mic_20250309_140307";
    const take_journal::TakeInfo info = info_for(out, base, db);
    take_end::Take take;
    take.info = info;
    // A take named by its end (it recorded nothing) has another text file than its journal.
    take.info.recording.reset();
    take.info.text_file = out / "mic_20250309_140500.txt";
    // The journal is named after the text file the take began with, ending in 140307, which cannot
    // be worked out from the one it ends with, 140500; so the take carries the path itself.
    take.journal = take_journal::journal_path(info.text_file);
    take.text = "Привет мир.";
    take.entry.kind = "mic";
    take.entry.text = take.text;
    take.entry.created_at = "2025-03-09T14:05:00";
    take.entry.lang = "ru";
    take.entry.audio_s = 2.5;
    take.cues = {{0.5, 1.5, "привет мир", {{0.5, 1.0, "привет", 0.9}, {1.0, 1.5, "мир", 0.8}}}};
    ASSERT_TRUE(killed_after([&] {
        take_journal::TakeInfo start = info;
        start.recording.reset();
        Journal journal(start);
        journal.append("привет мир");
        // The record is the last line written. From here the take can be finished without the
        // phrases, as its text, times and cues are all in the record.
        journal.end(take_end::record_of(take));
    }));
    const auto done = recover();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].ended_during_take);
    EXPECT_EQ(done[0].text, take.info.text_file);
    told();
    EXPECT_EQ(names(out), std::vector<std::string>{"mic_20250309_140500.txt"});
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    // Taken from the end's record: the stamp in the journal's name would have given 14:03:07.
    EXPECT_EQ(text_of(all[0], "created_at"), "2025-03-09T14:05:00");
    EXPECT_NEAR(all[0].at("audio_s").get<double>(), 2.5, 0.001);
    const auto cues = storage::Storage(db).cues(all[0].at("id").get<std::int64_t>());
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(text_of(cues[0], "text"), "привет мир");
}

TEST_F(Recovery, OnlyItsOwnFilesAreTakenAndWhatItCannotTakeIsToldOnce) {
    std::mt19937 noise(7);
    std::string bytes(4096, '\0');
    for (char& c : bytes)
        c = static_cast<char>(noise());
    const std::vector<std::string> foreign = {
        "mic_20250309_140307.txt.part", // named like a journal, holding other bytes
        "mic_20250101_999999.txt.part", // a stamp that is no time
        "system_20251332_120000.wav.part",
    };
    write_file(out / foreign[0], bytes);
    write_file(out / foreign[1], "слова\n");
    write_file(out / foreign[2], bytes);
    // A take whose recording is beyond repair: its text and row are kept all the same.
    interrupted("mic_20250309_150000", {"да"}, 0);
    write_file(out / "mic_20250309_150000.wav.part", "not a recording at all");
    const std::vector<std::string> before = names(out);

    const auto done = recover();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].text, out / "mic_20250309_150000.txt");
    EXPECT_FALSE(done[0].audio);
    // The damaged recording is reported as a stray, not as a problem of the take, whose text and
    // row are complete.
    EXPECT_TRUE(done[0].problems.empty());
    std::vector<std::pair<std::string, take_recovery::Stray::Why>> strays;
    for (const take_recovery::Stray& stray : last.strays)
        strays.emplace_back(stray.path.filename().string(), stray.why);
    std::sort(strays.begin(), strays.end());
    EXPECT_EQ(strays,
              (std::vector<std::pair<std::string, take_recovery::Stray::Why>>{
                  {"mic_20250101_999999.txt.part", take_recovery::Stray::Why::not_ours},
                  {"mic_20250309_140307.txt.part", take_recovery::Stray::Why::not_ours},
                  {"mic_20250309_150000.wav.part", take_recovery::Stray::Why::unrepairable},
                  {"system_20251332_120000.wav.part", take_recovery::Stray::Why::not_ours}}));
    told();
    // Untouched, every byte.
    EXPECT_EQ(read_file(out / foreign[0]), bytes);
    EXPECT_EQ(read_file(out / foreign[1]), "слова\n");
    EXPECT_EQ(read_file(out / "mic_20250309_150000.wav.part"), "not a recording at all");
    EXPECT_EQ(rows().size(), 1u);

    // Told once: the next start says nothing of them.
    const auto again = recover();
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(last.strays.empty());
    // A file that changes is looked at again.
    write_file(out / foreign[1], "другие слова\n");
    // The content grew from 11 to 24 bytes, so this file is told anew while the three other strays
    // stay quiet.
    recover();
    ASSERT_EQ(last.strays.size(), 1u);
    EXPECT_EQ(last.strays[0].path, out / foreign[1]);
}

TEST_F(Recovery, TakesAreFoundWhereverTheirFolderWasThroughTheListOfOpenJournals) {
    // Killed with one output folder; the setting names another now.
    const fs::path elsewhere = testkit::make_temp_dir("elsewhere");
    // recover looks into out alone, so these two journals can be found only through the list,
    // which has to outlast the killed process.
    ASSERT_TRUE(killed_after([&] {
        Journal journal(info_for(elsewhere, "mic_20250309_140307", db));
        audio_sink::AudioSink sink(elsewhere / "mic_20250309_140307.wav", 16000);
        sink.write(samples(0.5));
        journal.append("в другой папке");
    }));
    // And a command line's take under a name of its own.
    ASSERT_TRUE(killed_after([&] {
        take_journal::TakeInfo info = info_for(elsewhere, "mic_20250309_150000", db);
        // This name holds neither prefix nor stamp, so it cannot be recognised by its pattern as
        // the files in the output folder are.
        info.text_file = elsewhere / "notes.txt";
        info.recording.reset();
        Journal journal(info);
        journal.append("заметки");
    }));
    const auto done = recover();
    ASSERT_EQ(done.size(), 2u);
    told();
    EXPECT_EQ(names(elsewhere), (std::vector<std::string>{"mic_20250309_140307.txt",
                                                          "mic_20250309_140307.wav", "notes.txt"}));
    EXPECT_EQ(read_file(elsewhere / "notes.txt"), "Заметки.\n");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(take_journal::listed_open().empty());
}

TEST_F(Recovery, AJournalIsReadLineByLineInMemoryOfAboutTheTextItWrites) {
    // 64 MiB of phrases: reading it whole into lines would take several times that.
    const std::string base = "mic_20250309_140307";
    std::string phrase(200, 'a');
    std::size_t written = 0;
    {
        Journal journal(info_for(out, base, db));
        journal.close();
        std::ofstream more(take_journal::journal_path(out / (base + ".txt")),
                           std::ios::app | std::ios::binary);
        const std::string line = "F " + phrase + "\n";
        // A line has 203 bytes, so the loop stops after 330586 of them, just past 64 MiB.
        while (written < (64u << 20)) {
            more << line;
            written += line.size();
        }
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        rusage before{};
        // ru_maxrss is the peak of resident memory, in KiB on Linux, and does not fall when memory
        // is freed. The difference of two readings is how far the recovery pushed that peak.
        getrusage(RUSAGE_SELF, &before);
        const auto done =
            take_recovery::complete(take_recovery::find_leftovers({out}), db, "heuristic");
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long grown_kib = done.takes.size() == 1 ? after.ru_maxrss - before.ru_maxrss : -1;
        [[maybe_unused]] const ssize_t sent = write(fds[1], &grown_kib, sizeof grown_kib);
        _exit(0);
    }
    // If the parent kept this end open, a child that died before writing would leave the read
    // waiting for ever; closed, the read returns 0 and the assertion fails.
    close(fds[1]);
    long grown_kib = -1;
    ASSERT_EQ(read(fds[0], &grown_kib, sizeof grown_kib), static_cast<ssize_t>(sizeof grown_kib));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    // Each phrase gains a full stop and a separator, about 202 bytes together, which makes some
    // 63.7 MiB of text.
    const double text_mib = static_cast<double>(fs::file_size(out / (base + ".txt"))) / (1 << 20);
    ASSERT_GT(text_mib, 60.0);
    std::printf("memory grew %ld MiB for a text of %.0f MiB\n", grown_kib / 1024, text_mib);
    // The text in memory for its file and its row, and what SQLite needs to write the row.
    EXPECT_LT(static_cast<double>(grown_kib) / 1024.0, 2.5 * text_mib + 16.0)
        << "grew " << grown_kib / 1024 << " MiB for a text of " << text_mib << " MiB";
}

TEST_F(Recovery, FoldersAreReadOnceAndAHistorySwitchedOffIsLeftAlone) {
    interrupted("mic_20250309_140307", {"low"}, 0.5, 0, {}, true);
    // The second path is the first in another spelling and the third does not exist: the take must
    // be found once, and a missing folder is no error.
    const take_recovery::Found found =
        take_recovery::find_leftovers({out, out / "." / "", out / "missing"});
    ASSERT_EQ(found.takes.size(), 1u);
    EXPECT_TRUE(found.takes[0].journal);
    EXPECT_TRUE(found.takes[0].recording);
    // nullopt switches the history off. The older form of journal names no database either, so the
    // take is completed with its files alone and no database may appear.
    const auto done = take_recovery::complete(found, std::nullopt, "off").takes;
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].in_history);
    EXPECT_FALSE(fs::exists(db));
    // The mode "off" keeps the words as heard.
    EXPECT_EQ(read_file(out / "mic_20250309_140307.txt"), "low\n");
}
