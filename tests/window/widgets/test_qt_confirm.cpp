// Questions that delete or discard: the keeping answer is the default and the escape button,
// for the helper itself and for every such question of the windows, in English and Russian.
#include "orthavel/window/widgets/qt_confirm.h"

#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/history/player.h"
#include "orthavel/window/main/gui_qt.h"
#include "support/history_fixture.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Captions readable in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace fs = std::filesystem;
using namespace orthavel;
using history_fixture::History;

namespace {

// Return as a user types it: to the widget that has the keyboard in the box.
void press_return(QMessageBox& box) {
    QWidget* focused = box.focusWidget();
    QTest::keyClick(focused ? focused : &box, Qt::Key_Return);
}

// What an open question showed of its buttons.
struct Seen {
    bool asked = false;
    QString title;
    QString default_text;
    QString escape_text;
    QString focused_text;
    QStringList buttons;
};

class Questions : public testkit::WindowTest {
protected:
    // Answers the next question with `answer`, after noting it (and saving its picture when
    // `shot` names one).
    static testkit::ModalAnswer
    answer_question(Seen& seen, std::function<void(QMessageBox&)> answer, QString shot = {}) {
        return testkit::ModalAnswer([&seen, answer, shot](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) {
                ADD_FAILURE() << "not a question: " << modal->metaObject()->className();
                modal->close();
                return;
            }
            seen.asked = true;
            seen.title = box->windowTitle();
            if (box->defaultButton())
                seen.default_text = box->defaultButton()->text();
            if (box->escapeButton())
                seen.escape_text = box->escapeButton()->text();
            if (auto* button = qobject_cast<QAbstractButton*>(box->focusWidget()))
                seen.focused_text = button->text();
            for (QAbstractButton* button : box->buttons())
                seen.buttons << button->text();
            if (!shot.isEmpty()) {
                // In front, as on a desktop: the focused default button shows its accent.
                box->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(box, 1000));
                screenshot(*box, shot);
            }
            answer(*box);
        });
    }
};

} // namespace

TEST_F(Questions, OnlyTheActingButtonActs) {
    struct Row {
        const char* what;
        bool standard; // Yes and No instead of buttons of its own
        std::function<void(QMessageBox&)> answer;
        bool acts;
    };
    const auto click = [](const QString& caption) {
        return [caption](QMessageBox& box) {
            for (QAbstractButton* button : box.buttons())
                if (button->text() == caption)
                    return button->click();
            ADD_FAILURE() << "no button " << caption.toStdString();
            box.reject();
        };
    };
    const std::vector<Row> rows = {
        {"return", false, press_return, false},
        {"escape", false, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
        {"closed", false, [](QMessageBox& box) { box.close(); }, false},
        {"keep", false, click("Keep"), false},
        {"remove", false, click("Remove"), true},
        {"standard return", true, press_return, false},
        {"standard escape", true, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); },
         false},
        {"standard no", true, [](QMessageBox& box) { box.button(QMessageBox::No)->click(); },
         false},
        {"standard yes", true, [](QMessageBox& box) { box.button(QMessageBox::Yes)->click(); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Seen seen;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        QString keep;
        const auto answer = answer_question(seen, [&](QMessageBox& box) {
            icon = box.icon();
            format = box.textFormat();
            keep = row.standard ? box.button(QMessageBox::No)->text() : QStringLiteral("Keep");
            row.answer(box);
        });
        const bool acted = row.standard ? qt_confirm::confirm(nullptr, "Title", "Remove it?")
                                        : qt_confirm::confirm(nullptr, "Title", "Remove <b>it</b>?",
                                                              "Remove", "Keep");
        EXPECT_EQ(acted, row.acts);
        ASSERT_TRUE(seen.asked);
        EXPECT_EQ(seen.title, "Title");
        EXPECT_EQ(icon, row.standard ? QMessageBox::Question : QMessageBox::Warning);
        EXPECT_EQ(format, Qt::PlainText);
        ASSERT_EQ(seen.buttons.size(), 2);
        EXPECT_EQ(seen.buttons.back(), keep);
        // The keeping button is the default, the escape and the focus.
        EXPECT_EQ(seen.default_text, keep);
        EXPECT_EQ(seen.escape_text, keep);
        EXPECT_EQ(seen.focused_text, keep);
    }
}

// Each question of the windows, opened by its own control and answered with Return, keeps
// what it would have removed.
TEST_F(Questions, ReturnInEveryQuestionKeepsTheData) {
    History h;
    storage::Entry e = history_fixture::entry("mic", "kept words");
    e.audio_path = h.recording("20250101_000001", 0.5).string();
    h.add(e, {{0.0, 1.0, "kept words"}});

    struct Row {
        const char* what;
        std::string title_key;
        std::string keep_key; // empty: the standard No
        // Opens the question in the window language `lang`; gives whether the data is kept.
        std::function<bool(const std::string& lang, const QString& shot, Seen& seen)> run;
    };
    const auto window = [this](const std::string& lang) {
        config::Config cfg;
        cfg.ui_lang = lang;
        cfg.first_run = false;
        gui_qt::Services services;
        services.system_audio = [] { return false; };
        auto win = std::make_unique<gui_qt::MainWindow>(std::move(cfg), std::move(services));
        win->resize(1000, 760);
        return win;
    };
    // The dialog keeps the translator: it must outlive every window of the test.
    static const i18n::I18n in_en("en");
    static const i18n::I18n in_ru("ru");
    // Over the main window, as the program opens it (its look comes from there).
    const auto history = [&h](const std::string& lang, QWidget* parent) {
        return std::make_unique<history_fixture::HistoryDialog>(
            (lang == "ru" ? in_ru : in_en).translator(), std::make_unique<storage::Storage>(h.db),
            parent);
    };
    const std::vector<Row> rows = {
        {"clear the transcript", "clear.confirm_title", "btn.cancel",
         [&](const std::string& lang, const QString& shot, Seen& seen) {
             auto win = window(lang);
             win->transcript.set_authoritative("words of a take");
             win->_render();
             const auto answer = answer_question(seen, press_return, shot);
             win->btn_clear_text->click();
             return win->text->toPlainText() == QStringLiteral("words of a take");
         }},
        {"exit with unsaved text", "confirm.exit_title", "",
         [&](const std::string& lang, const QString& shot, Seen& seen) {
             auto win = window(lang);
             win->show();
             win->transcript.set_authoritative("unsaved words");
             win->_render();
             win->_text_dirty = true;
             const auto answer = answer_question(seen, press_return, shot);
             const bool closed = win->close();
             return !closed && !win->_closing && win->isVisible();
         }},
        {"delete an entry", "history.delete", "",
         [&](const std::string& lang, const QString& shot, Seen& seen) {
             const auto win = window(lang);
             auto d = history(lang, win.get());
             d->show();
             if (!history_fixture::settled(*d))
                 return false;
             const auto answer = answer_question(seen, press_return, shot);
             d->delete_btn->click();
             if (!history_fixture::settled(*d))
                 return false;
             return h.store.count() == 1 && d->table->rowCount() == 1 && fs::exists(*e.audio_path);
         }},
        {"clear the history", "history.clear", "",
         [&](const std::string& lang, const QString& shot, Seen& seen) {
             const auto win = window(lang);
             auto d = history(lang, win.get());
             d->show();
             if (!history_fixture::settled(*d))
                 return false;
             const auto answer = answer_question(seen, press_return, shot);
             d->clear_btn->click();
             if (!history_fixture::settled(*d))
                 return false;
             return h.store.count() == 1 && d->table->rowCount() == 1 && fs::exists(*e.audio_path);
         }},
    };
    const std::vector<std::string> shots = {"question-clear-transcript", "question-exit",
                                            "question-delete-entry", "question-clear-history"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        for (const std::string lang : {"en", "ru"}) {
            SCOPED_TRACE(std::string(row.what) + ", " + lang);
            const i18n::I18n tr(lang);
            Seen seen;
            const bool kept =
                row.run(lang, QString::fromStdString(shots[i] + "-" + lang + ".png"), seen);
            ASSERT_TRUE(seen.asked);
            EXPECT_TRUE(kept);
            EXPECT_EQ(seen.title, QString::fromStdString(tr.t(row.title_key)));
            const QString keep = row.keep_key.empty() ? seen.buttons.back()
                                                      : QString::fromStdString(tr.t(row.keep_key));
            EXPECT_EQ(seen.default_text, keep);
            EXPECT_EQ(seen.escape_text, keep);
            EXPECT_EQ(seen.focused_text, keep);
        }
    }
}
