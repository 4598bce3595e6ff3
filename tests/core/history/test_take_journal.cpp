// A take's text on disk: the journal kept phrase by phrase, the text file written whole or not
// at all, and what an interrupted take left completed at the next start (real files, real
// SQLite, processes killed for real).
#include "orthavel/core/history/take_journal.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "support/env.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using take_journal::Journal;
using testkit::read_file;
using testkit::write_file;

namespace {

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(dir, error))
        found.push_back(item.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Runs `body` in a child process that ends by SIGKILL right after it, as a killed program
// ends; whether the child got that far.
bool killed_after(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
            _exit(1);
        }
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `body` in a child whose files may grow to `bytes` only; the child's exit status:
// 0 when `body` returned, else the errno of the file-system error it threw.
int with_file_limit(rlim_t bytes, const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            body();
        } catch (const fs::filesystem_error& e) {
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
    return testkit::pcm_from_script({{seconds, 440.0, 3000.0}});
}

} // namespace

// ---- The journal ----------------------------------------------------------------------------

TEST(TakeJournal, EveryPhraseIsOnDiskWhenAppendReturns) {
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

TEST(TakeJournal, ALineCutByTheEndOfTheProcessIsLeftOut) {
    const fs::path dir = testkit::make_temp_dir("journal");
    const fs::path text = dir / "mic_20250309_140307.txt";
    {
        Journal journal(text);
        journal.append("один");
        journal.close();
        journal.close();
    }
    std::ofstream(take_journal::journal_path(text), std::ios::app | std::ios::binary) << "два";
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(text)),
              std::vector<std::string>{"один"});
    Journal gone(dir / "other.txt");
    gone.remove();
    EXPECT_FALSE(fs::exists(dir / "other.txt.part"));
    EXPECT_TRUE(take_journal::read_phrases(dir / "missing.txt.part").empty());
}

TEST(TakeJournal, AFolderThatCannotTakeItIsRefusedAtOnce) {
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
    const int error = with_file_limit(8, [&] {
        Journal journal(dir / "mic_20250309_140307.txt");
        journal.append("a phrase longer than the file may grow");
    });
    EXPECT_EQ(error, EFBIG);
}

// ---- The text file ----------------------------------------------------------------------------

TEST(SaveText, TheTextFileIsWholeOrAsItWas) {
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
             write_file(d / "old.txt", "older\n");
             return d / "old.txt";
         },
         rlim_t(8), EFBIG, "older\n"},
        {"a folder in the text file's place",
         [](const fs::path& d) {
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

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        out = testkit::make_temp_dir("out");
        db = testkit::make_temp_dir("db") / "history.db";
    }

    // A take killed mid-way: its journal with `phrases`, its recording with `seconds` of
    // sound and `torn` bytes of a block the end of the process cut.
    void interrupted(const std::string& base, const std::vector<std::string>& phrases,
                     double seconds, int torn = 0) {
        ASSERT_TRUE(killed_after([&] {
            Journal journal(out / (base + ".txt"));
            std::optional<audio_sink::AudioSink> sink;
            if (seconds > 0) {
                sink.emplace(out / (base + ".wav"), 16000);
                sink->write(samples(seconds));
            }
            for (const std::string& phrase : phrases)
                journal.append(phrase);
            if (torn > 0) {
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

    std::vector<take_journal::Recovered> recover(std::optional<std::string> mode = "heuristic") {
        return take_journal::complete(take_journal::find_leftovers({out}), db, std::move(mode));
    }

    static std::string text_of(const storage::Row& row, const std::string& key) {
        const auto it = row.find(key);
        return it == row.end() || it->second.is_null() ? "<none>" : it->second.get<std::string>();
    }

    fs::path out;
    fs::path db;
};

} // namespace

TEST_F(Recovery, AKilledTakeGetsItsTextRecordingAndRow) {
    const std::string base = "mic_20250309_140307";
    interrupted(base, {"привет мир", "да нет"}, 1.0, 1001);
    const auto done = recover();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].prefix, "mic");
    EXPECT_EQ(done[0].stamp, "20250309_140307");
    EXPECT_EQ(done[0].text, out / (base + ".txt"));
    EXPECT_EQ(done[0].audio, out / (base + ".wav"));
    EXPECT_TRUE(done[0].row_added);
    EXPECT_TRUE(done[0].problems.empty());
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
    EXPECT_EQ(text_of(all[0], "created_at"), "2025-03-09T14:03:07");
    EXPECT_EQ(text_of(all[0], "output_path"), (out / (base + ".txt")).string());
    EXPECT_EQ(text_of(all[0], "audio_path"), (out / (base + ".wav")).string());
    // The store keeps two decimals.
    EXPECT_NEAR(all[0].at("audio_s").get<double>(), 33000.0 / 32000.0, 0.005);
    EXPECT_TRUE(storage::Storage(db).cues(all[0].at("id").get<std::int64_t>()).empty());

    // Told once: the next start finds nothing.
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Recovery, EachWayATakeCanBeCutShort) {
    struct Case {
        const char* what;
        std::function<void()> leave;
        // Names in the folder afterwards.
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
             interrupted(b, {"да"}, 0);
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
             write_file(out / (b + ".txt"), "Сохранён без строки.\n");
         },
         {b + ".txt", b + ".wav"},
         1,
         {{"mic", "Сохранён без строки."}}},
        {"a clean-up that had put its result in place",
         [&] {
             write_file(out / (b + ".wav"), "cleaned");
             write_file(out / (b + ".wav.part"), "raw");
         },
         {b + ".wav"},
         1,
         {{"mic", ""}}},
        {"a save that never finished",
         [&] {
             write_file(out / "meeting.txt.saving", "half");
             write_file(out / "meeting.txt", "whole\n");
         },
         {"meeting.txt"},
         0,
         {}},
        {"names the program does not give are left alone",
         [&] {
             for (const char* name :
                  {"notes.txt.part", "mic_draft.txt.part", "mic_20250101_093000.txt.part.bak",
                   "voice_20250101_093000.wav.part", "mic_20250101_093000.cleanup-xyz.wav"})
                 write_file(out / name, "mine");
             fs::create_directories(out / "mic_20250101_093000.wav.part");
         },
         {"mic_20250101_093000.cleanup-xyz.wav", "mic_20250101_093000.txt.part.bak",
          "mic_20250101_093000.wav.part", "mic_draft.txt.part", "notes.txt.part",
          "voice_20250101_093000.wav.part"},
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

TEST_F(Recovery, FoldersAreReadOnceAndAHistorySwitchedOffIsLeftAlone) {
    interrupted("mic_20250309_140307", {"low"}, 0.5);
    const take_journal::Found found =
        take_journal::find_leftovers({out, out / "." / "", out / "missing"});
    ASSERT_EQ(found.takes.size(), 1u);
    EXPECT_TRUE(found.takes[0].journal);
    EXPECT_TRUE(found.takes[0].recording);
    const auto done = take_journal::complete(found, std::nullopt, "off");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].row_added);
    EXPECT_FALSE(fs::exists(db));
    // The mode "off" keeps the words as heard.
    EXPECT_EQ(read_file(out / "mic_20250309_140307.txt"), "low\n");
}
