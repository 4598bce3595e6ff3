// A take whose folder is on a file system of its own: the disk fills during the take, is
// read-only, or stops answering (frozen), or the folder goes under the take. The file system
// is mounted in a mount namespace private to this test program (made before any thread
// starts), so nothing of it outlives the program; where the system allows no such namespace or
// mount, every case is skipped and says why.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/text/timefmt.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/held_history.h"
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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
        thaw();
        TakeWindowTest::TearDown();
        if (_mounted)
            ::umount2(out.c_str(), MNT_DETACH);
    }

    // The take's folder as an ext4 file system in an image of its own (one that can be
    // frozen, as tmpfs cannot); false, with the reason in `refused`, where it cannot be made.
    bool mount_ext4() {
        if (!g_mounts.refused.empty()) {
            refused = g_mounts.refused;
            return false;
        }
        const fs::path image = dir() / "disk.img";
        fs::create_directories(out);
        const std::string path = "PATH=$PATH:/usr/sbin:/sbin ";
        if (std::system(("truncate -s 32M '" + image.string() + "' && " + path +
                         "mkfs.ext4 -q -F '" + image.string() + "' >/dev/null 2>&1")
                            .c_str()) != 0) {
            refused = "no ext4 file system can be made here (mkfs.ext4)";
            return false;
        }
        if (std::system((path + "mount -o loop '" + image.string() + "' '" + out.string() +
                         "' >/dev/null 2>&1")
                            .c_str()) != 0) {
            refused = "a file system in an image cannot be mounted here (no loop device)";
            return false;
        }
        _mounted = true;
        return true;
    }
    // The file system stops answering writes, as a frozen one does, until thaw(); false, with
    // the reason, where the system refuses. A process of its own thaws it should this one end
    // first.
    bool freeze() {
        _frozen = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (_frozen < 0 || ::ioctl(_frozen, FIFREEZE, 0) != 0) {
            refused = std::string("the file system cannot be frozen: ") + std::strerror(errno);
            return false;
        }
        int fds[2];
        if (::pipe(fds) != 0)
            return true;
        _guard = ::fork();
        if (_guard == 0) {
            ::close(fds[1]);
            char byte = 0;
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::ioctl(_frozen, FITHAW, 0);
            ::_exit(0);
        }
        ::close(fds[0]);
        _guard_pipe = fds[1];
        return true;
    }
    void thaw() {
        if (_frozen < 0)
            return;
        ::ioctl(_frozen, FITHAW, 0);
        ::close(_frozen);
        _frozen = -1;
        if (_guard_pipe >= 0)
            ::close(_guard_pipe);
        _guard_pipe = -1;
        if (_guard > 0)
            ::waitpid(_guard, nullptr, 0);
        _guard = -1;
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
    int _frozen = -1;
    pid_t _guard = -1;
    int _guard_pipe = -1;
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

TEST_F(TakeOnASmallDisk, ACleanedCopyTheFullDiskCutShortNeverReplacesTheRecording) {
    if (!mount_disk("size=256k"))
        GTEST_SKIP() << refused;
    // The recording is cleaned by the real ffmpeg, as the settings have it by default.
    auto win = ready(take_settings());
    testkit::Player player(words({"привет", "мир", "да"}));
    ASSERT_TRUE(record(*win));
    watch(*win);
    const std::string stamp = *win->_audio_started;
    const fs::path part = out / ("mic_" + stamp + ".wav.part");
    ASSERT_TRUE(settle([&] { return fs::exists(part) && fs::file_size(part) > 64000; }, 10000));
    // Something else fills the disk: the recording stops where it stands.
    fill(out / "other");
    ASSERT_TRUE(settle([&] { return !told.empty(); }, 10000));
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    const std::string recorded = testkit::read_file(part);
    // Then a little room: enough for the text, not for a cleaned copy of the recording.
    fs::resize_file(out / "other", fs::file_size(out / "other") - 24 * 1024);
    testkit::Boxes boxes([](QMessageBox& box) { box.accept(); });
    ASSERT_TRUE(stop(*win));
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_TRUE(testkit::read_file(wav) == recorded)
        << "the recording became a copy of " << fs::file_size(wav) << " bytes of "
        << recorded.size();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(testkit::row_text(rows()[0], "audio_path"), wav.string());
    EXPECT_EQ(names(out), (std::vector<std::string>{"mic_" + stamp + ".txt",
                                                    wav.filename().string(), "other"}));
}

TEST_F(TakeOnASmallDisk, ATextAndARowTheFullDiskRefusesAreSaidToWaitInTheJournalAndBothLand) {
    for (const std::string lang : {"en", "ru"}) {
        SCOPED_TRACE(lang);
        if (!mount_disk("size=192k"))
            GTEST_SKIP() << refused;
        // The history is on the same small disk as the take's files.
        const fs::path db = out / "history.db";
        storage::Storage{db};
        config::Config cfg = take_settings();
        cfg.enhance_audio = false;
        cfg.db_path = db.string();
        cfg.ui_lang = lang;
        const i18n::I18n tr(lang);
        auto win = ready(cfg);
        testkit::Player player(words({"привет", "мир"}));
        ASSERT_TRUE(record(*win));
        const std::string stamp = *win->_audio_started;
        const fs::path txt = out / ("mic_" + stamp + ".txt");
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(settle([&] { return win->text->toPlainText().contains(QStringLiteral("мир")); },
                           30000));
        ASSERT_TRUE(win->_mic_task->writer()->flush(std::chrono::seconds(10)));
        // Something else fills the disk just before Stop.
        fill(out / "other");
        const QString waiting =
            QString::fromStdString(tr.t("history.row_failed_journal", {{"path", db.string()}}));
        std::vector<testkit::SeenBox> seen;
        {
            testkit::Boxes boxes([&](QMessageBox& box) {
                if (box.text().startsWith(waiting))
                    screenshot(
                        box, QString::fromStdString("take-history-full-journal-" + lang + ".png"));
                box.accept();
            });
            ASSERT_TRUE(stop(*win));
            ASSERT_TRUE(settle([&] { return boxes.seen.size() == 2u; }, 30000));
            seen = boxes.seen;
        }
        // One box for the text, one for the row (the later one on top), and neither says the
        // words are in this window alone: the journal keeps them.
        const bool row_first = seen[0].text.startsWith(waiting);
        const QString& save = row_first ? seen[1].text : seen[0].text;
        const QString& row = row_first ? seen[0].text : seen[1].text;
        EXPECT_TRUE(save.contains(QString::fromStdString(tr.t("error.save_failed_journal"))))
            << u8(save);
        EXPECT_FALSE(save.contains(QString::fromStdString(tr.t("error.save_failed_history"))))
            << u8(save);
        EXPECT_TRUE(row.startsWith(waiting)) << u8(row);
        const QString alone =
            QString::fromStdString(tr.t("history.row_failed_unsaved", {{"path", db.string()}}));
        for (const testkit::SeenBox& box : seen)
            EXPECT_FALSE(box.text.startsWith(alone)) << u8(box.text);
        EXPECT_EQ(win->_status_key, "status.not_saved_yet");
        EXPECT_TRUE(fs::exists(take_journal::journal_path(txt)));

        // Room again: the text and the row land, and the window holds nothing unsaved.
        fs::remove(out / "other");
        take_writer::retry_all_now();
        ASSERT_TRUE(take_writer::wait_for_ends(std::chrono::seconds(30)));
        ASSERT_TRUE(settle([&] { return win->_status_key == "status.finished"; }, 10000))
            << win->_status_key.value_or("");
        EXPECT_FALSE(win->_text_dirty);
        EXPECT_EQ(testkit::read_file(txt), u8(win->text->toPlainText()) + "\n");
        const auto all = storage::Storage(db).list();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(testkit::row_text(all[0], "output_path"), txt.string());
        {
            // Closing asks nothing: everything is saved.
            testkit::Boxes boxes(testkit::Boxes::press(QStringLiteral("&No")));
            EXPECT_TRUE(win->close());
            EXPECT_TRUE(boxes.seen.empty());
        }
        win.reset();
        ::umount2(out.c_str(), MNT_DETACH);
        fs::remove_all(out);
    }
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

TEST_F(TakeOnASmallDisk, ADiskThatStopsAnsweringDelaysTheFilesNeverTheWords) {
    if (!mount_ext4())
        GTEST_SKIP() << refused;
    config::Config cfg = take_settings();
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    {
        testkit::Player player(words({"привет", "мир"}));
        ASSERT_TRUE(record(*win));
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(settle([&] { return win->text->toPlainText().contains(QStringLiteral("мир")); },
                           30000));
    }
    const std::string stamp = *win->_audio_started;
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    if (!freeze())
        GTEST_SKIP() << refused;
    // Words go on while the disk answers nothing: the text grows all the same.
    {
        testkit::Player player(words({"да", "нет", "low"}));
        ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
        ASSERT_TRUE(
            settle([&] { return win->text->toPlainText().contains(QStringLiteral("low")); }, 30000))
            << "the words stopped with the disk: " << u8(win->text->toPlainText());
    }
    // From Stop on the window never waits for the disk.
    testkit::StallWatch watch;
    QTest::mouseClick(win->btn_stop, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !win->_recording_active; }, 30000));
    // Every recognised word on screen, marked unsaved with the reason, the window free.
    const QString shown = win->text->toPlainText();
    for (const char* word : {"ривет", "мир", "да", "нет", "low"})
        EXPECT_TRUE(shown.toLower().contains(QString::fromUtf8(word))) << word << " " << u8(shown);
    ASSERT_TRUE(settle([&] { return win->_status_key == "status.not_saved_yet"; }, 10000));
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.disk_waiting", {{"path", i18n::isolate(txt.string())}})));
    EXPECT_TRUE(win->btn_record->isEnabled());
    EXPECT_LT(watch.longest_ms(), 100) << "the window waited on the disk";
    screenshot(*win, QStringLiteral("take-disk-not-answering.png"));
    {
        // Closing now would lose what the disk has not taken: it asks.
        testkit::Boxes boxes(testkit::Boxes::press(QStringLiteral("&No")));
        EXPECT_FALSE(win->close());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, en("confirm.exit_title"));
    }

    // The disk answers: the text with every word, the whole recording, the row.
    thaw();
    ASSERT_TRUE(ended(*win));
    EXPECT_EQ(testkit::read_file(txt), u8(shown) + "\n");
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved", {{"path", i18n::isolate(txt.string())}})));
    EXPECT_EQ(win->_status_key, "status.finished");
    EXPECT_GT(testkit::read_wav(wav).pcm.size(), 5u * 32000u) << "the recording lost its end";
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(testkit::row_text(rows()[0], "output_path"), txt.string());
    EXPECT_EQ(testkit::row_text(rows()[0], "audio_path"), wav.string());
    EXPECT_EQ(names(out), (std::vector<std::string>{"lost+found", txt.filename().string(),
                                                    wav.filename().string()}));
}

TEST_F(TakeOnASmallDisk, AFolderRemovedDuringTheTakeGetsItsTextAndItsRecordingBack) {
    config::Config cfg = take_settings();
    cfg.enhance_audio = false;
    auto win = ready(cfg);
    testkit::Player player(words({"привет", "мир"}));
    ASSERT_TRUE(record(*win));
    const std::string stamp = *win->_audio_started;
    const fs::path part = out / ("mic_" + stamp + ".wav.part");
    ASSERT_TRUE(settle([&] { return fs::exists(part); }, 10000));
    // The user clears the folder while the take runs.
    fs::remove_all(out);
    ASSERT_TRUE(settle([&] { return player.wait(); }, 30000));
    ASSERT_TRUE(
        settle([&] { return win->text->toPlainText().contains(QStringLiteral("мир")); }, 30000));
    ASSERT_TRUE(stop(*win));
    const fs::path txt = out / ("mic_" + stamp + ".txt");
    const fs::path wav = out / ("mic_" + stamp + ".wav");
    EXPECT_EQ(testkit::read_file(txt), u8(win->text->toPlainText()) + "\n");
    // The recording is written again from what the take held: all of it, the start too.
    EXPECT_GT(testkit::read_wav(wav).pcm.size(), 2u * 32000u);
    EXPECT_EQ(u8(win->statusBar()->currentMessage()),
              u8(en("status.saved", {{"path", i18n::isolate(txt.string())}})));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(testkit::row_text(rows()[0], "audio_path"), wav.string());
    EXPECT_EQ(names(out),
              (std::vector<std::string>{txt.filename().string(), wav.filename().string()}));
}
