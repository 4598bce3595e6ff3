// A take whose folder is on a small file system of its own: the disk fills during the take,
// or is read-only. The file system is mounted in a mount namespace private to this test
// program (made before any thread starts), so nothing of it outlives the program; where the
// system allows no such namespace or mount, every case is skipped and says why.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/text/timefmt.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/model_window.h"
#include "support/sound_server.h"
#include "support/take_window.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::names;

namespace {

// The mount namespace of this program, made at its start while it has one thread only.
struct PrivateMounts {
    std::string refused; // empty: mounts here are this program's own
    PrivateMounts() {
        if (::unshare(CLONE_NEWNS) != 0)
            refused = std::string("no mount namespace of its own: ") + std::strerror(errno);
        else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            refused = std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
};
const PrivateMounts g_mounts;

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

std::string u8(const QString& text) {
    return text.toStdString();
}

class TakeOnASmallDisk : public testkit::TakeWindowTest {
protected:
    void TearDown() override {
        if (_mounted)
            ::umount2(out.c_str(), MNT_DETACH);
        TakeWindowTest::TearDown();
    }

    // The take's folder as a file system of `size` (tmpfs options); false, with the reason
    // in `refused`, where it cannot be made.
    bool mount_disk(const std::string& options) {
        if (!g_mounts.refused.empty()) {
            refused = g_mounts.refused;
            return false;
        }
        fs::create_directories(out);
        if (::mount("tmpfs", out.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            refused =
                "a small file system cannot be mounted here: " + std::string(std::strerror(errno));
            return false;
        }
        _mounted = true;
        return true;
    }
    // Writes into `file` until the disk is full.
    static void fill(const fs::path& file) {
        std::ofstream filler(file, std::ios::binary | std::ios::app);
        const std::string chunk(4096, 'f');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())))
            filler.flush();
    }
    // Watches the status the window shows right after each recording or journal failure.
    void watch(gui_qt::MainWindow& win) {
        const auto* hub = win._mic_task->signals_;
        QObject::connect(hub, &qt_workers::MicSignals::recording_failed, &_watcher,
                         [&](const QString&, int, const QString&, double) {
                             told.push_back(win.status->text());
                         });
    }
    static std::string disk_full() {
        return std::error_code(ENOSPC, std::generic_category()).message();
    }

    std::string refused;
    std::vector<QString> told;

private:
    bool _mounted = false;
    QObject _watcher;
};

} // namespace

TEST_F(TakeOnASmallDisk, AFullDiskStopsTheRecordingAtOnceAndTheTextIsSavedOnceThereIsRoom) {
    if (!mount_disk("size=192k"))
        GTEST_SKIP() << refused;
    // About two seconds of sound fit beside the filler.
    const fs::path filler = out / "filler";
    testkit::write_file(filler, std::string(112 * 1024, 'f'));
    config::Config cfg = take_settings();
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    testkit::Player player(words({"да", "нет", "low", "high"}));
    ASSERT_TRUE(record(*win));
    watch(*win);
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(
        settle([&] { return win->text->toPlainText().contains(QStringLiteral("high")); }, 30000));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(u8(told[0]),
              u8(en("status.recording_stopped", {{"reason", u8(en("write.disk_full"))},
                                                 {"detail", i18n::isolate(disk_full())}})));
    // The user makes room, then stops.
    fs::remove(filler);
    ASSERT_TRUE(stop(*win));
    const std::string stamp = *win->_audio_started;
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    const testkit::WavData sound = testkit::read_wav(wav);
    EXPECT_GT(sound.pcm.size(), 16000u);
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved_recording_cut",
                    {{"path", i18n::isolate(txt.string())},
                     {"time", timefmt::clock(static_cast<double>(sound.pcm.size()) / 32000.0)},
                     {"reason", u8(en("write.disk_full"))}})));
    EXPECT_NE(testkit::read_file(txt).find("igh"), std::string::npos) << testkit::read_file(txt);
    EXPECT_FALSE(win->_text_dirty);
    EXPECT_EQ(names(out),
              (std::vector<std::string>{txt.filename().string(), wav.filename().string()}));
}

TEST_F(TakeOnASmallDisk, ADiskStillFullAtTheEndKeepsTheTextOnScreenAndSaysWhy) {
    if (!mount_disk("size=128k"))
        GTEST_SKIP() << refused;
    config::Config cfg = take_settings();
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    testkit::Player player(words({"привет", "мир"}));
    ASSERT_TRUE(record(*win));
    watch(*win);
    const fs::path part = out / ("mic_" + *win->_audio_started + ".wav.part");
    ASSERT_TRUE(settle([&] { return fs::exists(part); }, 10000));
    // Something else fills the disk.
    fill(out / "other");
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(settle([&] { return !told.empty(); }, 10000));
    bool shot = false;
    testkit::Boxes boxes([&](QMessageBox& box) {
        if (!shot)
            screenshot(box, QStringLiteral("take-disk-full.png"));
        shot = true;
        box.accept();
    });
    ASSERT_TRUE(stop(*win));
    ASSERT_EQ(boxes.seen.size(), 1u);
    const testkit::SeenBox& box = boxes.seen[0];
    const fs::path txt = out / ("mic_" + *win->_audio_started + ".txt");
    const fs::path journal = take_journal::journal_path(txt);
    // The journal keeps the words; the box says so where its end's record fitted too.
    std::vector<std::string> kept;
    const take_journal::Contents contents =
        take_journal::read_journal(journal, [&](std::string_view p) { kept.emplace_back(p); });
    EXPECT_EQ(u8(box.text), u8(en("error.save_failed", {{"path", i18n::isolate(txt.string())},
                                                        {"reason", u8(en("write.disk_full"))}}) +
                               " " + en("error.save_failed_history") +
                               (contents.end ? " " + en("error.save_failed_journal") : QString())) +
                                "\n\n" + disk_full());
    // On screen, marked unsaved, and in the history; on disk nothing half-written, and the
    // journal still there with the words (the text is in no file yet).
    EXPECT_TRUE(win->_text_dirty);
    EXPECT_TRUE(win->text->toPlainText().contains(QStringLiteral("мир")));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(testkit::row_text(all[0], "text"), u8(win->text->toPlainText()));
    EXPECT_EQ(testkit::row_text(all[0], "output_path"), "<none>");
    for (const std::string& name : names(out)) {
        EXPECT_FALSE(name.ends_with(".saving")) << name;
        EXPECT_GT(fs::file_size(out / name), 0u) << name;
    }
    EXPECT_FALSE(fs::exists(txt));
    ASSERT_TRUE(fs::exists(journal)) << "the only copy on disk went while the text is in no file";
    std::string journalled;
    for (const std::string& phrase : kept)
        journalled += phrase + " ";
    EXPECT_NE(journalled.find("мир"), std::string::npos) << journalled;

    // Room again: the end tried again saves the text, and only then the journal goes.
    fs::remove(out / "other");
    take_writer::retry_all_now();
    ASSERT_TRUE(take_writer::wait_for_ends(std::chrono::seconds(30)));
    EXPECT_NE(testkit::read_file(txt).find("ир"), std::string::npos);
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(testkit::row_text(rows()[0], "output_path"), txt.string());
}

TEST_F(TakeOnASmallDisk, AReadOnlyFolderIsRefusedAtRecord) {
    if (!mount_disk("size=64k,ro"))
        GTEST_SKIP() << refused;
    auto win = ready(take_settings());
    testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
    QTest::mouseClick(win->btn_record, Qt::LeftButton);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(u8(boxes.seen[0].text),
              u8(en("error.output_unwritable", {{"path", i18n::isolate(out.string())},
                                                {"reason", u8(en("write.not_writable"))}})) +
                  "\n\n" + std::error_code(EROFS, std::generic_category()).message());
    EXPECT_FALSE(win->_recording_active);
    EXPECT_TRUE(win->btn_record->isEnabled());
}
