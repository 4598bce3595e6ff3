// Takes through the main window, offscreen: the synthetic model in memory, the virtual
// microphone (the private sound server) as the default input, the take's files in a
// directory of the test's own; Record and Stop pressed as a user presses them.
#pragma once

#include "orthavel/core/history/take_writer.h"
#include "orthavel/window/main/gui_qt.h"
#include "orthavel/window/widgets/qt_meter.h"
#include "support/model_window.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orthavel::testkit {

class TakeWindowTest : public ModelWindowTest {
protected:
    void SetUp() override {
        ModelWindowTest::SetUp();
        install(RU_SMALL);
        out = dir() / "out";
    }
    void TearDown() override {
        // A take's end runs on its writer's thread; no test leaves one behind.
        EXPECT_TRUE(take_writer::wait_for_ends(std::chrono::seconds(60)));
        qt_workers::wait_for_tasks();
        ModelWindowTest::TearDown();
    }

    config::Config take_settings() {
        config::Config cfg = settings("ru", "small");
        cfg.save_audio = true;
        cfg.output_dir = out.string();
        return cfg;
    }

    // A shown window whose model is in memory.
    std::unique_ptr<gui_qt::MainWindow> ready(config::Config cfg,
                                              gui_qt::Services services = quiet()) {
        auto win = make(std::move(cfg), std::move(services));
        win->show();
        EXPECT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));
        return win;
    }

    static std::vector<Segment> words(const std::vector<std::string>& said) {
        return shared_speech_model().say(said, 0.3);
    }

    // Record, as a user clicks it; true once the take runs.
    static bool record(gui_qt::MainWindow& win) {
        QTest::mouseClick(win.btn_record, Qt::LeftButton);
        return win._recording_active && win._mic_task;
    }
    // Stop, then the take's end: the window released, and its writer done with the files and
    // the row.
    static bool stop(gui_qt::MainWindow& win) {
        QTest::mouseClick(win.btn_stop, Qt::LeftButton);
        return settle([&] { return !win._recording_active; }, 30000) && ended(win);
    }
    // Every take's end the window handed over is complete (and told to the window), or could
    // not save its text and told so.
    static bool ended(gui_qt::MainWindow& win) {
        const bool done = settle(
            [&] {
                return std::all_of(win._ends.begin(), win._ends.end(), [](const auto& end) {
                    return end.second.text_told && !end.second.saved && end.second.box_shown;
                });
            },
            30000);
        // A box the end opened is answered by the test's watcher in a moment.
        settle([] { return !QApplication::activeModalWidget(); }, 500);
        return done;
    }
    // Ends that could not save their text stop trying: the test's folders go with it.
    static void let_go(gui_qt::MainWindow& win) {
        for (auto& [id, end] : win._ends)
            if (end.writer && end.text_told && !end.saved)
                end.writer->discard();
    }

    std::filesystem::path out;
};

} // namespace orthavel::testkit
