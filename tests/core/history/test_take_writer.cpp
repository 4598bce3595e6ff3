// The disk work of a take on a thread of its own: the recogniser hands over sound and phrases
// without waiting, whatever the disk does (held through the writer's gate, as a frozen file
// system holds it); the phrase being heard at most once a second; the take's end tried again
// until it is complete. Real files, real SQLite, another process holding the history.
#include "orthavel/core/history/take_writer.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_journal.h"
#include "support/env.h"
#include "support/held_history.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A disk that does not answer until it is let go: every write of the writer waits at the gate.
class Stall {
public:
    take_writer::Gate gate() {
        return [this] {
            std::unique_lock lock(_mutex);
            ++_waiting;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _open; });
            --_waiting;
            ++_passed;
        };
    }
    void open() {
        const std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool held() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 5s, [this] { return _waiting > 0; });
    }
    int passed() {
        const std::lock_guard lock(_mutex);
        return _passed;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    int _waiting = 0;
    int _passed = 0;
};

take_journal::TakeInfo info_in(const fs::path& dir, const fs::path& db) {
    take_journal::TakeInfo info;
    info.stamp = "20250309_140307";
    info.text_file = dir / "mic_20250309_140307.txt";
    info.recording = dir / "mic_20250309_140307.wav";
    info.history = db;
    return info;
}

take_end::Take take_of(const take_journal::TakeInfo& info, const std::string& text) {
    take_end::Take take;
    take.info = info;
    take.text = text;
    take.entry.kind = "mic";
    take.entry.created_at = "2025-03-09T14:03:30";
    return take;
}

} // namespace

TEST(TakeWriter, TheRecognisingThreadNeverWaitsOnADiskThatDoesNotAnswer) {
    const fs::path dir = testkit::make_temp_dir("take");
    const take_journal::TakeInfo info = info_in(dir, dir / "history.db");
    Stall disk;
    auto writer = std::make_shared<take_writer::TakeWriter>(
        std::make_unique<take_journal::Journal>(info),
        std::make_unique<audio_sink::AudioSink>(*info.recording, 16000), take_writer::Listener{},
        disk.gate());
    const std::string block = testkit::pcm_from_script({{0.375, 440.0}});
    // Ten seconds of a take while the disk holds its first write.
    const auto started = Clock::now();
    for (int i = 0; i < 27; ++i) {
        writer->sound(block);
        if (i % 9 == 8)
            writer->phrase("фраза " + std::to_string(i / 9));
        writer->hearing("слышу " + std::to_string(i));
    }
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 200ms) << "the recogniser waited on the disk";
    ASSERT_TRUE(disk.held());
    EXPECT_FALSE(writer->flush(300ms)) << "the disk is held: nothing can be on it";
    EXPECT_NEAR(writer->seconds(), 27 * 0.375, 0.01);

    // The disk answers: everything arrives, in order.
    disk.open();
    ASSERT_TRUE(writer->flush(10s));
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(info.text_file)),
              (std::vector<std::string>{"фраза 0", "фраза 1", "фраза 2", "слышу 26"}));
    EXPECT_EQ(writer->close_recording(10s), fs::path(*info.recording) += ".part");
    EXPECT_EQ(testkit::read_wav(fs::path(*info.recording) += ".part").pcm.size(),
              27 * block.size());
}

TEST(TakeWriter, ThePhraseBeingHeardGoesToTheJournalAtMostOnceASecond) {
    const fs::path dir = testkit::make_temp_dir("take");
    const take_journal::TakeInfo info = info_in(dir, dir / "history.db");
    std::atomic<int> writes{0};
    take_writer::TakeWriter writer(std::make_unique<take_journal::Journal>(info), nullptr, {},
                                   [&] { ++writes; });
    const auto until = Clock::now() + 2500ms;
    int asked = 0;
    while (Clock::now() < until) {
        writer.hearing("растущая фраза " + std::to_string(asked++));
        std::this_thread::sleep_for(20ms);
    }
    // The last state arrives within a second of being heard.
    const std::string last = "растущая фраза " + std::to_string(asked - 1);
    const auto deadline = Clock::now() + 1500ms;
    while (Clock::now() < deadline && take_journal::read_phrases(take_journal::journal_path(
                                          info.text_file)) != std::vector<std::string>{last})
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(info.text_file)),
              std::vector<std::string>{last});
    EXPECT_GT(asked, 100);
    EXPECT_LE(writes.load(), 4) << "written " << writes.load() << " times in 2.5 s";
    EXPECT_GE(writes.load(), 2);
}

TEST(TakeWriter, AnEndAHeldHistoryRefusesIsTriedAgainAndWrittenOnceItLetsGo) {
    const fs::path dir = testkit::make_temp_dir("take");
    const fs::path db = dir / "history.db";
    storage::Storage{db};
    const take_journal::TakeInfo info = info_in(dir, db);
    auto writer = std::make_shared<take_writer::TakeWriter>(
        std::make_unique<take_journal::Journal>(info), nullptr);
    writer->phrase("держится");
    std::mutex mutex;
    std::vector<take_end::Progress> told;
    std::optional<take_end::Progress> complete;
    testkit::HeldHistory held(db);
    ASSERT_TRUE(held.held);
    const auto hold_started = Clock::now();
    writer->end(
        take_of(info, "Держится."), {},
        [&](const take_end::Progress& p) {
            const std::lock_guard lock(mutex);
            told.push_back(p);
        },
        [&](const take_end::Progress& p) {
            const std::lock_guard lock(mutex);
            complete = p;
        });
    // The first try waits the store's time out and says why.
    const auto refused = [&] {
        const std::lock_guard lock(mutex);
        return std::any_of(told.begin(), told.end(), [](const take_end::Progress& p) {
            return p.row == take_end::Progress::Row::failed;
        });
    };
    while (!refused() && Clock::now() - hold_started < 40s)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(refused());
    {
        const std::lock_guard lock(mutex);
        EXPECT_TRUE(told.back().row_busy) << told.back().row_error;
        EXPECT_TRUE(told.back().text_saved);
    }
    // The journal stays while the row is not written.
    EXPECT_TRUE(fs::exists(take_journal::journal_path(info.text_file)));
    EXPECT_TRUE(take_writer::ends_pending());
    // Let go: the next try (now, or after its pause) writes the row, once.
    held.release();
    take_writer::retry_all_now();
    ASSERT_TRUE(take_writer::wait_for_ends(40s));
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(complete);
    EXPECT_TRUE(complete->complete());
    EXPECT_EQ(storage::Storage(db).count(), 1);
    EXPECT_FALSE(fs::exists(take_journal::journal_path(info.text_file)));
}

TEST(TakeWriter, SoundTheDiskCannotTakeForTooLongStopsTheRecordingNotTheTake) {
    const fs::path dir = testkit::make_temp_dir("take");
    const take_journal::TakeInfo info = info_in(dir, dir / "history.db");
    Stall disk;
    std::mutex mutex;
    std::optional<std::pair<std::error_code, double>> stopped;
    take_writer::Listener listener;
    listener.recording_failed = [&](const fs::path&, const std::error_code& error, double seconds) {
        const std::lock_guard lock(mutex);
        stopped = {error, seconds};
    };
    take_writer::TakeWriter writer(std::make_unique<take_journal::Journal>(info),
                                   std::make_unique<audio_sink::AudioSink>(*info.recording, 16000),
                                   listener, disk.gate());
    const std::string block(1u << 20, '\x01');
    const std::size_t blocks = take_writer::MAX_QUEUED_SOUND / block.size() + 4;
    for (std::size_t i = 0; i < blocks; ++i)
        writer.sound(block);
    writer.phrase("слова идут дальше");
    disk.open();
    ASSERT_TRUE(writer.flush(30s));
    EXPECT_EQ(take_journal::read_phrases(take_journal::journal_path(info.text_file)),
              std::vector<std::string>{"слова идут дальше"});
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->first, std::errc::no_buffer_space);
    // What was held is in the file (and the block the disk held when it stopped answering):
    // the recording stops where the memory ran out.
    const double held_s =
        static_cast<double>(take_writer::MAX_QUEUED_SOUND / block.size() * block.size()) / 32000.0;
    EXPECT_GE(stopped->second, held_s);
    EXPECT_LE(stopped->second, held_s + 1.5 * static_cast<double>(block.size()) / 32000.0);
}

TEST(TakeWriter, EveryWriterPutsWhatItHoldsOnTheDiskAtTheProgramsLastMoment) {
    const fs::path dir = testkit::make_temp_dir("take");
    std::vector<std::unique_ptr<take_writer::TakeWriter>> writers;
    for (const char* stamp : {"20250309_140307", "20250309_140308"}) {
        take_journal::TakeInfo info = info_in(dir, dir / "history.db");
        info.stamp = stamp;
        info.text_file = dir / ("mic_" + std::string(stamp) + ".txt");
        writers.push_back(std::make_unique<take_writer::TakeWriter>(
            std::make_unique<take_journal::Journal>(info), nullptr));
        writers.back()->phrase("закрыта");
        // Heard a moment ago: written at once, not a second later.
        writers.back()->hearing("ещё звучит");
    }
    ASSERT_TRUE(take_writer::flush_all(5s));
    for (const char* stamp : {"20250309_140307", "20250309_140308"})
        EXPECT_EQ(take_journal::read_phrases(dir / ("mic_" + std::string(stamp) + ".txt.part")),
                  (std::vector<std::string>{"закрыта", "ещё звучит"}));
}
