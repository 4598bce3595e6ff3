// The main window's file transcription through the real engine and ffmpeg, and the copy and
// clear of its transcript, offscreen.
#include "orthavel/window/gui_qt.h"

#include "orthavel/core/config.h"
#include "orthavel/window/qt_meter.h"
#include "support/gui.h"
#include "support/sound_server.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace orthavel;
using gui_qt::MainWindow;

namespace {

// Registered during static initialisation, so it is in place before the tests run; widgets need a
// QApplication to exist first. GoogleTest owns the environment and deletes it.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
// Environments are set up in the order of registration and torn down in reverse, so this one
// starts after the application and ends before it.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

std::string u8(const QString& text) {
    return text.toStdString();
}

class Transcript : public testkit::WindowTest {
protected:
    std::unique_ptr<MainWindow> make() {
        config::Config cfg;
        cfg.ui_lang = "en";
        // Fixed language and no first run, so the captions can be compared with the English texts
        // whatever the machine's settings are.
        cfg.first_run = false;
        gui_qt::Services services;
        services.system_audio = [] { return false; };
        auto win = std::make_unique<MainWindow>(std::move(cfg), std::move(services));
        win->resize(1000, 760);
        return win;
    }
    // The view as a finished result leaves it.
    static void show_result(MainWindow& win, const std::string& text) {
        // The transcript gets its text first, as _render is what brings the view up to date with
        // it.
        win.transcript.set_authoritative(text);
        win._render();
    }
    static std::string clipboard() { return u8(QApplication::clipboard()->text()); }
};

// What the clear question showed, and the answer it got.
struct ClearBox {
    QString title, text, default_button;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// The returned object keeps a reference to `seen`, which therefore has to be declared before it
// and outlive it. The answer itself is copied.
testkit::ModalAnswer answer_clear(ClearBox& seen, std::function<void(QMessageBox&)> answer) {
    return testkit::ModalAnswer([&seen, answer](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // A fatal assertion leaves just this lambda, not the test, which is why the tests also
        // check answered().
        ASSERT_NE(box, nullptr);
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        // With no default button the pointer is null and the string stays empty; the clear test
        // relies on that.
        if (box->defaultButton())
            seen.default_button = box->defaultButton()->text();
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text();
        // Comes last, since the answer may close the box and its details have to be read before.
        answer(*box);
    });
}

std::function<void(QMessageBox&)> press(const QString& caption) {
    return [caption](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == caption)
                return button->click();
        ADD_FAILURE() << "no button " << u8(caption);
        // Ends the modal loop when the caption is not found; otherwise the test would hang in the
        // open box instead of failing.
        box.reject();
    };
}

} // namespace

// ---- Copy and clear -------------------------------------------------------------------------

TEST_F(Transcript, CopyTakesTheViewWithoutTheWhiteSpaceAround) {
    auto win = make();
    // The outer line breaks and spaces go, the empty line between the two texts stays.
    win->text->setPlainText(QStringLiteral("\n\n  first line\n\nsecond  \n \n"));
    EXPECT_TRUE(win->btn_copy_text->isEnabled());
    win->btn_copy_text->click();
    EXPECT_EQ(clipboard(), "first line\n\nsecond");
    EXPECT_EQ(u8(win->status->text()), u8(en("status.copied")));

    // Blank lines only: the buttons are off, the menu entry answers, the clipboard stays.
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    win->text->setPlainText(QStringLiteral(" \n\t\n"));
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    // The menu entry is not disabled along with the button, so it needs an answer of its own in
    // the status line.
    win->act_copy->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
    EXPECT_EQ(clipboard(), "kept");
}

TEST_F(Transcript, CopyWithTimesTakesTheLastCuesNotTheView) {
    auto win = make();
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    // Text in the view without cues counts as nothing to copy for this action.
    show_result(*win, "text without cues");
    win->act_copy_times->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
    EXPECT_EQ(clipboard(), "kept");

    // The start time alone is shown, in whole seconds: 3.2 gives 00:03, and 3725 = 3600 + 2 * 60 +
    // 5 gives 1:02:05, with an hour part that is not padded.
    win->_last_cues = {{3.2, 4.0, "a", {}}, {3725.0, 3726.5, "b", {}}};
    // An emptied view (a cancelled file job) still copies the previous result's cues.
    win->text->clear();
    win->act_copy_times->trigger();
    EXPECT_EQ(clipboard(), "[00:03] a\n[1:02:05] b");
    EXPECT_EQ(u8(win->status->text()), u8(en("status.copied_times")));
}

TEST_F(Transcript, ClearAsksWithoutADefaultAndKeepsEverythingUnlessConfirmed) {
    auto win = make();
    // Three ways to leave the box without confirming; they must have the same outcome.
    const std::vector<std::pair<const char*, std::function<void(QMessageBox&)>>> refusals = {
        {"cancel", press(en("btn.cancel"))},
        {"escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"closed", [](QMessageBox& box) { box.close(); }},
    };
    for (const auto& [name, refuse] : refusals) {
        // Text, cues, clock and status are set anew for each refusal, so a loss in one round
        // cannot hide in the next.
        show_result(*win, "words of a take");
        win->_last_cues = {{1.0, 2.0, "words", {}}};
        win->clock->setText(QStringLiteral("01:07"));
        win->_set_status("status.finished");
        ClearBox seen;
        // Has to be armed before the click, which opens a modal box and returns when that box is
        // closed.
        const auto answer = answer_clear(seen, refuse);
        win->btn_clear_text->click();
        ASSERT_TRUE(answer.answered()) << name;
        EXPECT_EQ(seen.title, en("clear.confirm_title")) << name;
        EXPECT_EQ(seen.text, en("clear.confirm_text")) << name;
        EXPECT_EQ(seen.icon, QMessageBox::Warning) << name;
        EXPECT_EQ(seen.buttons, (QStringList{en("btn.clear"), en("btn.cancel")})) << name;
        // No default button means that a stray Enter has no preset choice to confirm.
        EXPECT_TRUE(seen.default_button.isEmpty()) << name;
        EXPECT_EQ(u8(win->text->toPlainText()), "words of a take") << name;
        EXPECT_EQ(win->_last_cues.size(), 1u) << name;
        EXPECT_EQ(u8(win->clock->text()), "01:07") << name;
        EXPECT_EQ(win->status->text(), en("status.finished")) << name;
    }

    ClearBox seen;
    const auto answer = answer_clear(seen, press(en("btn.clear")));
    // Set by hand, so that the check below shows the clearing resets it.
    win->_text_dirty = true;
    win->btn_clear_text->click();
    ASSERT_TRUE(answer.answered());
    EXPECT_TRUE(win->text->toPlainText().isEmpty());
    EXPECT_TRUE(win->_last_cues.empty());
    EXPECT_FALSE(win->_text_dirty);
    EXPECT_EQ(u8(win->clock->text()), "00:00");
    EXPECT_EQ(u8(win->btn_record->text()), u8(en("btn.start_record")));
    EXPECT_EQ(u8(win->status->text()), u8(en("status.cleared")));
    EXPECT_FALSE(win->btn_copy_text->isEnabled());
    EXPECT_FALSE(win->btn_clear_text->isEnabled());
    // The cues went with the text: the same action that copies them from an emptied view after a
    // cancelled job now finds none.
    win->act_copy_times->trigger();
    EXPECT_EQ(u8(win->status->text()), u8(en("status.nothing_to_copy")));
}

TEST_F(Transcript, ClearingAnEmptyViewAsksNothing) {
    auto win = make();
    win->text->setPlainText(QStringLiteral("  \n"));
    win->_set_status("status.finished");
    const testkit::ModalAnswer answer([](QWidget* modal) { modal->close(); }, 300);
    // Called directly because the button is disabled for a blank view, and a click on it would
    // never reach this code.
    win->_clear_transcript();
    // Read at once: the start-up's model check writes the status line later.
    EXPECT_EQ(u8(win->status->text()), u8(en("status.finished")));
    // Lets the event loop run before the check, so that a box opened with a delay would be noticed
    // too.
    testkit::WindowTest::pump(400);
    EXPECT_FALSE(answer.answered());
}
