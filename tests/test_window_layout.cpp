// Every window and tab in every interface language, at the size it opens at and at its
// smallest, in the states a user meets (an update found, a check failed, a model half
// installed): each text fits the rectangle it is drawn in (measured with the font it is drawn
// with), no word is broken by a label too narrow for it, a placeholder is read whole, a list
// keeps its current row in sight, no widget overlaps another or sticks out of its parent, and a
// screenshot of each is saved beside the other window pictures.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/history/qt_history.h"
#include "orthavel/window/main/gui_qt.h"
#include "orthavel/window/settings/qt_language.h"
#include "orthavel/window/settings/qt_model_dialog.h"
#include "orthavel/window/settings/qt_settings.h"
#include "orthavel/window/widgets/qt_style.h"
#include "support/light_style.h"
#include "support/model_host.h"
#include "support/model_window.h"
#include "support/own_case.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextDocumentFragment>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Whether the widget belongs to a layout of its parent, directly or in a nested one.
bool laid_out(const QWidget* w) {
    const QWidget* parent = w->parentWidget();
    if (!parent || !parent->layout())
        return false;
    std::function<bool(QLayout*)> holds = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->widget() == w)
                return true;
            if (item->layout() && holds(item->layout()))
                return true;
        }
        return false;
    };
    return holds(parent->layout());
}

// The parts a compound widget draws itself (a scroll area's bars, a combo box's pop-up, a
// splitter's handles) are its own business.
bool inner_part(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QLineEdit*>(p) ||
            qobject_cast<const QScrollBar*>(p) || qobject_cast<const QTabBar*>(p))
            return true;
    return qobject_cast<const QScrollBar*>(w) || qobject_cast<const QSplitterHandle*>(w);
}

QString name_of(const QWidget* w) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w))
        text = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        text = button->text();
    else if (const auto* box = qobject_cast<const QGroupBox*>(w))
        text = box->title();
    const QString id = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                 : w->objectName();
    return id + QStringLiteral(" «") + text.left(60) + QStringLiteral("» ") +
           QStringLiteral("%1x%2").arg(w->width()).arg(w->height());
}

// The widest piece of a label's text that no line may break (a word; a single character of
// Chinese), as its font draws it: a wrapping label narrower than that breaks it in the middle.
int widest_word(const QLabel* label) {
    const QString text =
        label->textFormat() == Qt::PlainText ||
                (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()))
            ? label->text()
            : QTextDocumentFragment::fromHtml(label->text()).toPlainText();
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    int widest = 0;
    qsizetype from = 0;
    while (breaks.toNextBoundary() != -1) {
        const qsizetype to = breaks.position();
        widest = std::max(
            widest, label->fontMetrics().horizontalAdvance(text.mid(from, to - from).trimmed()));
        from = to;
    }
    return widest;
}

// The width a line edit leaves for its text: the style's text rectangle less the text
// margins, the edit's own 2 px a side and the buttons it shows inside (a clear button).
int text_room(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    room = room.marginsRemoved(edit->textMargins()).adjusted(2, 0, -2, 0);
    for (const QWidget* inside : edit->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (inside->isVisibleTo(edit) && inside->geometry().intersects(room)) {
            if (inside->geometry().center().x() > room.center().x())
                room.setRight(std::min(room.right(), inside->geometry().left() - 1));
            else
                room.setLeft(std::max(room.left(), inside->geometry().right() + 1));
        }
    return room.width();
}

// The part of a widget its ancestors up to `top` let be seen, in its own coordinates.
QRect seen_part(const QWidget* w, const QWidget* top) {
    QRect seen = w->rect();
    for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
        seen &= QRect(w->mapFrom(a, QPoint(0, 0)), a->size());
        if (a == top)
            break;
    }
    return seen;
}

// What does not fit in the window as it stands now, one line each.
std::vector<std::string> misfits(QWidget* top) {
    std::vector<std::string> out;
    const auto say = [&](const QWidget* w, const char* what) {
        out.push_back((name_of(w) + QStringLiteral(": ") + QLatin1String(what)).toStdString());
    };
    const QList<QWidget*> all = top->findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (w->isWindow() || !w->isVisibleTo(top) || inner_part(w, top))
            continue;
        if (const auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            if (w->width() == 0 || w->height() == 0)
                say(w, "a text with no room at all");
            else if (label->wordWrap() ? label->height() + 1 < label->heightForWidth(label->width())
                                       : label->width() + 1 < label->sizeHint().width() ||
                                             label->height() + 1 < label->sizeHint().height())
                say(w, "text cut");
            else if (label->wordWrap() && label->contentsRect().width() + 1 < widest_word(label))
                say(w, "a word broken: the label is narrower than its widest word");
        }
        // Measured as the edit draws it: elided to the room it has.
        if (const auto* edit = qobject_cast<QLineEdit*>(w);
            edit && edit->text().isEmpty() && !edit->placeholderText().isEmpty() &&
            edit->fontMetrics().elidedText(edit->placeholderText(), Qt::ElideRight,
                                           text_room(edit)) != edit->placeholderText())
            say(w, "placeholder cut");
        if (const auto* view = qobject_cast<QAbstractItemView*>(w);
            view && !qobject_cast<const QHeaderView*>(view) && view->currentIndex().isValid() &&
            !view->viewport()->rect().contains(view->visualRect(view->currentIndex())))
            say(w, "the current row is out of sight");
        if (const auto* button = qobject_cast<QAbstractButton*>(w);
            button && !button->text().isEmpty() && !qobject_cast<QTabBar*>(w->parentWidget())) {
            const QSize need = button->sizeHint();
            if (button->width() + 1 < need.width() || button->height() + 1 < need.height())
                say(w, "button text cut");
        }
        if (const auto* bar = qobject_cast<QTabBar*>(w)) {
            // The selected tab's title is bold: measured so, every title must fit its tab.
            QFont bold = bar->font();
            bold.setWeight(QFont::DemiBold);
            const QFontMetrics metrics(bold);
            for (int i = 0; i < bar->count(); ++i)
                if (!bar->rect().contains(bar->tabRect(i)) ||
                    bar->tabRect(i).width() < metrics.horizontalAdvance(bar->tabText(i)))
                    say(w, "tab title cut");
        }
        if (qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w))
            if (w->height() + 1 < w->sizeHint().height())
                say(w, "field cut in height");
        if (!laid_out(w))
            continue;
        const QWidget* parent = w->parentWidget();
        if (!parent->rect().adjusted(-1, -1, 1, 1).contains(w->geometry()))
            say(w, "sticks out of its parent");
        for (const QWidget* other : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other == w || !other->isVisibleTo(top) || other->isWindow() || !laid_out(other))
                continue;
            const QRect both = w->geometry().intersected(other->geometry());
            // Each pair once.
            if (w < other && both.width() > 1 && both.height() > 1)
                out.push_back(
                    (name_of(w) + QStringLiteral(" overlaps ") + name_of(other)).toStdString());
        }
    }
    return out;
}

QString shot_path(const std::string& view, const std::string& lang, const char* size) {
    return QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
        .filePath(QStringLiteral("layout-%1-%2-%3.png")
                      .arg(QString::fromStdString(view), QString::fromStdString(lang),
                           QLatin1String(size)));
}

class Layout : public testkit::ModelWindowTest {
protected:
    void SetUp() override {
        ModelWindowTest::SetUp();
        install(testkit::RU_SMALL);
        install(testkit::RU_LARGE);
        install(testkit::EN_US_SMALL);
    }
    void TearDown() override {
        qt_workers::wait_for_tasks();
        ModelWindowTest::TearDown();
    }

    config::Config in(const std::string& lang) {
        config::Config cfg = settings("ru", "small");
        cfg.ui_lang = lang;
        return cfg;
    }

    // The About window's update block as the window makes it after a check that found a newer
    // release with more changes than it lists, and after one that failed.
    static std::vector<std::pair<std::string, qt_about::UpdateState>>
    update_states(gui_qt::MainWindow& win) {
        std::vector<std::pair<std::string, qt_about::UpdateState>> states;
        win._update_checked = true;
        win._update = updater::Release{"99.0.0", "https://example.org/releases/99.0.0",
                                       "- Faster start\n- New languages\n- Fixes\n- More fixes\n"
                                       "- Even more\n- The last one",
                                       std::nullopt};
        states.emplace_back("about", win._about_update_state());
        win._update.reset();
        win._update_error =
            "GitHub вернул не JSON (Content-Type: text/html) — проверьте адрес: "
            "https://api.github.com/repos/talvoria-project/talvoria/releases/latest";
        win._update_failure = {errors::Cause::net_bad_answer, "UpdateError", win._update_error};
        states.emplace_back("about-error", win._about_update_state());
        win._update_error.clear();
        return states;
    }

    // The window at the size it opens at, then at its smallest; both must fit. `also` looks at
    // what only this window knows and says what is wrong, or nothing.
    void check(QWidget& window, const std::string& view, const std::string& lang,
               const std::function<void()>& settle_it = {},
               const std::function<std::string()>& also = {}) {
        window.show();
        QApplication::processEvents();
        if (settle_it)
            settle_it();
        for (const char* size : {"default", "minimum"}) {
            if (std::string(size) == "minimum")
                window.resize(1, 1);
            // A caption that changes late (the model's warm-up, the device lists) relays the
            // window out once more: what counts is the layout it settles at.
            static_cast<void>(QTest::qWaitFor([&] { return misfits(&window).empty(); }, 2000));
            const QString path = shot_path(view, lang, size);
            EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
            std::vector<std::string> found = misfits(&window);
            if (also)
                if (const std::string wrong = also(); !wrong.empty())
                    found.push_back(wrong);
            std::string all;
            for (const std::string& line : found)
                all += "\n  " + line;
            EXPECT_TRUE(found.empty()) << view << " in " << lang << " at its " << size << " size ("
                                       << window.width() << "x" << window.height() << "):" << all;
        }
        window.hide();
    }
};

} // namespace

TEST_F(Layout, TheMainWindowFitsItsTextsInEveryLanguage) {
    for (const std::string& lang : i18n::available()) {
        auto win = make(in(lang));
        // Measured with the device lists in, which come right after the first frame.
        check(*win, "main", lang,
              [&] { EXPECT_TRUE(QTest::qWaitFor([&] { return win->_devices_listed; }, 10000)); });
    }
}

TEST_F(Layout, EveryTabOfTheSettingsFitsItsTextsInEveryLanguage) {
    for (const std::string& lang : i18n::available()) {
        auto win = make(in(lang));
        for (int tab = 0; tab < 4; ++tab) {
            config::Config cfg = in(lang);
            qt_settings::SettingsDialog d(cfg, win->_translator(), win.get());
            d.tabs->setCurrentIndex(tab);
            static const char* const names[] = {"settings-device", "settings-models",
                                                "settings-interface", "settings-output"};
            check(d, names[tab], lang);
        }
    }
}

TEST_F(Layout, TheModelsTabKeepsItsBlocksWholeDuringADownload) {
    testkit::ModelHost host;
    testkit::HttpResponse stalled;
    // Past the first report, which comes with each full chunk, and then nothing more.
    stalled.stall_after = static_cast<long long>(models::DOWNLOAD_CHUNK) * 3 / 2;
    host.serve_model("vosk-model-small-uk-v3-nano", stalled, models::DOWNLOAD_CHUNK * 4);
    for (const std::string& lang : i18n::available()) {
        auto win = make(in(lang));
        config::Config cfg = in(lang);
        qt_settings::SettingsDialog d(cfg, win->_translator(), win.get());
        d.tabs->setCurrentIndex(1);
        d.show();
        const int row = d._row_of_lang("uk");
        ASSERT_GE(row, 0);
        d.models_list->setCurrentRow(row);
        d._box("small").download->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.dl_progress->value() > 0; }, 20000)) << lang;
        check(d, "settings-models-downloading", lang);
        d.show();
        d.btn_dl_cancel->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return d._download_task == nullptr; }, 20000)) << lang;
    }
}

TEST_F(Layout, TheAboutWindowAndItsUpdateStatusFitInEveryLanguage) {
    for (const std::string& lang : i18n::available()) {
        // Parented as the window parents it, so it takes the window's look.
        auto win = make(in(lang));
        for (const auto& [view, state] : update_states(*win)) {
            qt_about::AboutDialog d(win->_translator(), "1.0.0", state, {}, {}, win.get());
            d.fit_to_content();
            check(d, view, lang, {}, [&] {
                // The status takes the footer's whole width before it wraps: it is read, not
                // squeezed beside the buttons.
                const QLabel* status = d.update_status;
                const int whole = status->parentWidget()->contentsRect().width() - 26 - 26;
                const int line = status->fontMetrics().horizontalAdvance(status->text());
                return status->width() + 1 >= std::min(whole, line)
                           ? std::string()
                           : "the update status gets " + std::to_string(status->width()) +
                                 " px of " + std::to_string(std::min(whole, line));
            });
        }
    }
}

TEST_F(Layout, TheStartDialogsAndTheHistoryFitInEveryLanguage) {
    storage::Entry entry;
    entry.kind = "mic";
    entry.text = "привет мир";
    entry.lang = "ru";
    entry.audio_s = 4.5;
    storage::Storage(db_path()).add(entry);
    for (const std::string& lang : i18n::available()) {
        const i18n::I18n tr(lang);
        {
            qt_model_dialog::ModelDownloadDialog d(tr.translator(), "ru", "small", models_dir());
            check(d, "model-dialog", lang);
        }
        {
            qt_language::LanguageDialog d(tr.translator(), lang);
            d.setStyleSheet(qt_style::STYLESHEET());
            check(d, "language-dialog", lang);
        }
        {
            auto win = make(in(lang));
            qt_history::HistoryDialog d(win->_translator(),
                                        std::make_unique<storage::Storage>(db_path()), win.get());
            check(d, "history", lang);
        }
    }
}

// A failed download leaves a sentence and the server's words under the fields: the dialog makes
// room for all of it, at the size it had and at its smallest.
TEST_F(Layout, TheModelDialogKeepsAFailedDownloadsSentenceWhole) {
    testkit::ModelHost host; // every attempt is a 404
    for (const std::string& lang : i18n::available()) {
        const i18n::I18n tr(lang);
        // A model not installed here.
        qt_model_dialog::ModelDownloadDialog d(tr.translator(), "uk", "small", models_dir());
        d.show();
        d.download_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.download_btn->isEnabled(); }, 60000)) << lang;
        ASSERT_TRUE(
            d.status->text().startsWith(QString::fromStdString(tr.t("error.net_not_found"))))
            << d.status->text().toStdString();
        check(d, "model-dialog-failed", lang);
    }
}

// On a real screen with room for it, the About window is as tall as its page: no scroll bar in
// any language, whether it opens on a check's result or the result comes while it is open. Run
// as a child of this test on a private X display.
TEST_F(Layout, TheAboutWindowNeedsNoScrollBarOnAScreenWithRoom) {
    if (std::getenv("ORTHAVEL_LAYOUT_ON_XCB")) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const int room = QGuiApplication::primaryScreen()->availableGeometry().height() - 80;
        for (const std::string& lang : i18n::available()) {
            auto win = make(in(lang));
            const i18n::I18n tr(lang);
            const auto states = update_states(*win);
            std::vector<std::pair<std::string, std::optional<qt_about::UpdateState>>> openings;
            for (const auto& [view, state] : states)
                openings.emplace_back(view, state);
            // Opened before the check, its result coming while it is open.
            openings.emplace_back("about-arriving", std::nullopt);
            for (const auto& [view, state] : openings) {
                qt_about::AboutDialog d(
                    win->_translator(), "1.0.0",
                    state.value_or(qt_about::UpdateState{tr.t("about.update_checking")}), {}, {},
                    win.get());
                d.fit_to_content();
                d.show();
                QApplication::processEvents();
                if (!state)
                    d.set_update(states.front().second);
                QTest::qWait(50);
                auto* scroll = d.findChild<QScrollArea*>();
                ASSERT_NE(scroll, nullptr);
                EXPECT_TRUE(d.grab().save(shot_path(view + "-screen", lang, "default")));
                if (d.height() < room) {
                    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                        << view << " in " << lang << ": " << d.width() << "x" << d.height();
                }
                const std::vector<std::string> found = misfits(&d);
                EXPECT_TRUE(found.empty())
                    << view << " in " << lang << ": " << (found.empty() ? "" : found.front());
            }
        }
        return;
    }
    testkit::Xvfb display(1280, 1024);
    const auto run = testkit::run_own_case(
        display, QStringLiteral("Layout.TheAboutWindowNeedsNoScrollBarOnAScreenWithRoom"),
        {{QStringLiteral("ORTHAVEL_LAYOUT_ON_XCB"), QStringLiteral("1")}});
    EXPECT_TRUE(run.passed()) << run.out.toStdString();
}

// The Models tab on a language with one of its sizes installed, as a new user meets it: the
// warning about the other size takes room, and the hint under the blocks stays in sight, not
// half under the blocks' scroll area.
TEST_F(Layout, TheModelsTabKeepsItsHintInSightBesideAWarning) {
    for (const std::string& lang : i18n::available()) {
        auto win = make(in(lang));
        config::Config cfg = in(lang);
        qt_settings::SettingsDialog d(cfg, win->_translator(), win.get());
        d.tabs->setCurrentIndex(1);
        const int row = d._row_of_lang("en-us");
        ASSERT_GE(row, 0);
        d.models_list->setCurrentRow(row);
        check(d, "settings-models-one-size", lang, {}, [&] {
            if (!d.model_warn->isVisible())
                return std::string("no warning shown for a language with one size installed");
            const QRect seen = seen_part(d.warm_hint_label, &d);
            return seen == d.warm_hint_label->rect()
                       ? std::string()
                       : "the hint is seen " + std::to_string(seen.height()) + " px of " +
                             std::to_string(d.warm_hint_label->height());
        });
    }
}
