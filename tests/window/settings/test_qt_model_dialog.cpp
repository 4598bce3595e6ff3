/*
 * Exercises the speech model download dialog against a local HTTP host, from preselection through
 * download, failure, retry and cancel. A click on the download button starts a task held in _task;
 * its results reach the widgets through the event loop, and the pointer is null again once the
 * dialog has left the downloading state. Tests therefore click, wait with settled(), and only then
 * read result(). Success accepts the dialog, cancelling rejects it, and a failure leaves it open
 * for another try. The host must be set up before the click, and its request count shows whether
 * anything was fetched.
 */
#include "orthavel/window/settings/qt_model_dialog.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/window/widgets/qt_style.h"

#include "support/console_capture.h"
#include "support/dialog_fixture.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/model_host.h"
#include "support/recognition_fixture.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::qt_model_dialog::ModelDownloadDialog;
using namespace dialog_fixture;

namespace {

// Serves both as the name the host offers and as the directory name under models_dir, so the two
// must agree.
constexpr const char* EN_US_SMALL = "vosk-model-small-en-us-0.15";

// Keeps the box's order, so comparing the result with a list checks count and order as well as
// texts.
std::vector<std::string> items_of(const QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(u8(box->itemText(i)));
    return out;
}

// The console lines that report a failed download (the download's own progress lines aside).
std::vector<std::string> failure_lines(const std::string& out) {
    static const std::string FAILED = "Не удалось скачать модель: ";
    std::vector<std::string> lines;
    size_t start = 0;
    // Walks complete lines only: for "a\nb\n" start goes 0, 2, 4 and ends equal to the size.
    // compare() clamps at the end of the text, so a line shorter than the prefix is simply no
    // match.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        if (out.compare(start, FAILED.size(), FAILED) == 0)
            lines.push_back(out.substr(start, end - start));
    // Text after the last newline would leave start short of the size, which exposes an
    // unterminated line.
    EXPECT_EQ(start, out.size()) << "a line without its end";
    return lines;
}

// Gives tests a shown, non-modal dialog on the fixture's models directory and a way to wait for
// its download to end.
class ModelDialog : public ModelsDirTest {
protected:
    std::unique_ptr<ModelDownloadDialog> open(const std::string& lang,
                                              std::optional<std::string> size) {
        auto dialog =
            std::make_unique<ModelDownloadDialog>(en.translator(), lang, size, models_dir);
        // show() returns at once, unlike exec(), so the test body itself can click and wait. The
        // caller owns the dialog.
        dialog->show();
        return dialog;
    }
    // Waits until the dialog has left the downloading state.
    static bool settled(ModelDownloadDialog& d) {
        // qWaitFor keeps the event loop running, which the dialog needs to receive the task's
        // outcome. It returns false after 30 seconds, so callers assert on it.
        return QTest::qWaitFor([&] { return !d._task; }, 30000);
    }

    // Fixed to English, so expected texts do not depend on the system language. As a fixture
    // member it outlives the dialogs local to a test.
    i18n::I18n en{"en"};
};

} // namespace

TEST_F(ModelDialog, PreselectsWhatItCanAndBuildsWithoutHandlers) {
    struct Case {
        std::string lang;
        std::optional<std::string> size;
        std::string want_lang;
        std::string want_size;
        std::vector<std::string> sizes;
    };
    // An absent or unknown size such as "auto" falls to the language's first one. The same happens
    // when the language lacks the size: ca has no large model, so "large" becomes "small".
    const std::vector<Case> cases = {
        {"ru",
         "large",
         "ru",
         "large",
         {"Small · vosk-model-small-ru-0.22", "Large · vosk-model-ru-0.42"}},
        {"ru",
         std::nullopt,
         "ru",
         "small",
         {"Small · vosk-model-small-ru-0.22", "Large · vosk-model-ru-0.42"}},
        {"ru",
         "auto",
         "ru",
         "small",
         {"Small · vosk-model-small-ru-0.22", "Large · vosk-model-ru-0.42"}},
        // Codes compare exactly; anything else falls to the first code, ar (large only).
        {"RU", "small", "ar", "large", {"Large · vosk-model-ar-mgb2-0.4"}},
        {"xx", std::nullopt, "ar", "large", {"Large · vosk-model-ar-mgb2-0.4"}},
        {"ca", "large", "ca", "small", {"Small · vosk-model-small-ca-0.4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang + " " + c.size.value_or("none"));
        ModelDownloadDialog d(en.translator(), c.lang, c.size);
        EXPECT_EQ(d.selected_language(), c.want_lang);
        EXPECT_EQ(d.selected_size(), c.want_size);
        EXPECT_EQ(items_of(d.size_box), c.sizes);
        EXPECT_EQ(u8(d.windowTitle()), "Speech model");
        EXPECT_EQ(d.lang_box->count(), static_cast<int>(models::known_langs().size()));
        // Entries are found by their code, while the text shown is the language's own name even in
        // an English interface.
        EXPECT_EQ(u8(d.lang_box->itemText(d.lang_box->findData(QStringLiteral("ru")))), "Русский");
        EXPECT_TRUE(d.download_btn->isEnabled());
        // The dialog is never shown here, so isVisible() would be false for every widget;
        // isHidden() tells which ones were hidden explicitly.
        EXPECT_TRUE(d.cancel_btn->isHidden());
        EXPECT_TRUE(d.progress->isHidden());
        EXPECT_EQ(u8(d.status->text()), "");
    }
}

TEST_F(ModelDialog, AnotherLanguageStartsAtItsFirstSize) {
    ModelDownloadDialog d(en.translator(), "ru", "large");
    // "large" was selected for ru and en-us has a large model too, yet the size goes back to the
    // first entry: a size is not carried over between languages.
    d.lang_box->setCurrentIndex(d.lang_box->findData(QStringLiteral("en-us")));
    EXPECT_EQ(d.selected_language(), "en-us");
    EXPECT_EQ(d.selected_size(), "small");
    d.size_box->setCurrentIndex(1);
    EXPECT_EQ(d.selected_size(), "large");
}

TEST_F(ModelDialog, DownloadInstallsAndAcceptsWithTheSelection) {
    testkit::ModelHost host;
    host.serve_model(EN_US_SMALL);
    ModelDownloadDialog d(en.translator(), "en-us", "small", models_dir);
    std::vector<std::string> seen;
    // Runs inside exec() below, once the dialog is open. It only starts the download and looks at
    // the locked controls; the dialog closes itself later.
    testkit::ModalAnswer answer([&](QWidget* w) {
        ASSERT_EQ(w, &d);
        d.download_btn->click();
        // Read before control returns to the event loop, so no progress update can have replaced
        // the starting text yet.
        seen.push_back(u8(d.status->text()));
        EXPECT_FALSE(d.lang_box->isEnabled());
        EXPECT_FALSE(d.later_btn->isEnabled());
        EXPECT_FALSE(d.download_btn->isEnabled());
        EXPECT_FALSE(d.cancel_btn->isHidden());
    });
    // Nobody confirms the dialog: exec() returns because the finished download accepts it.
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(seen, (std::vector<std::string>{"Starting the download…"}));
    EXPECT_EQ(d.selected_language(), "en-us");
    EXPECT_EQ(d.selected_size(), "small");
    // An empty result from validate_model_dir means it found nothing wrong with the installed
    // model.
    EXPECT_TRUE(models::validate_model_dir(models_dir / EN_US_SMALL).empty());
    EXPECT_FALSE(has_part_file(models_dir));
    EXPECT_EQ(d._task, nullptr);

    // Installed already: done at once, nothing fetched.
    const size_t requests = host.server.requests().size();
    auto again = open("en-us", "small");
    again->download_btn->click();
    ASSERT_TRUE(settled(*again));
    EXPECT_EQ(again->result(), QDialog::Accepted);
    EXPECT_EQ(host.server.requests().size(), requests);
}

// Opened for a damaged model, the dialog fetches that one again and puts it in the damaged
// one's place; any other model already there is taken as it is.
TEST_F(ModelDialog, ForADamagedModelItFetchesThatOneAgainOnly) {
    testkit::ModelHost host;
    host.serve_model(EN_US_SMALL);
    const testkit::SpeechModel& shared = testkit::shared_speech_model();
    // Both models start as good copies; only the en-us one is damaged below, so ru stands for the
    // model already installed.
    const fs::path damaged = testkit::copy_speech_model(shared, models_dir, EN_US_SMALL).dir;
    testkit::copy_speech_model(shared, models_dir, "vosk-model-small-ru-0.22");
    const fs::path graph = damaged / "graph" / "HCLG.fst";
    // Taken before the damage, this size later tells a truncated graph from a restored one.
    const auto whole = fs::file_size(graph);
    testkit::damage_model(damaged, testkit::ModelDamage::truncated_graph);
    // Without a real loss of size the comparisons below would prove nothing, so the test stops
    // here.
    ASSERT_LT(fs::file_size(graph), whole);

    // Another model chosen: installed, so nothing is fetched.
    const size_t before = host.server.requests().size();
    // The last argument opens the dialog for a damaged model, here en-us small. Choosing ru
    // afterwards must drop the forced fetch.
    ModelDownloadDialog other(en.translator(), "en-us", "small", models_dir, nullptr, true);
    other.lang_box->setCurrentIndex(other.lang_box->findData("ru"));
    other.download_btn->click();
    ASSERT_TRUE(settled(other));
    EXPECT_EQ(other.result(), QDialog::Accepted);
    EXPECT_EQ(host.server.requests().size(), before);
    // Accepting another model does not repair the damaged one on the side.
    EXPECT_LT(fs::file_size(graph), whole);

    // The damaged one: fetched and in its place, whole.
    ModelDownloadDialog d(en.translator(), "en-us", "small", models_dir, nullptr, true);
    d.download_btn->click();
    ASSERT_TRUE(settled(d));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // Exactly one more request: the model is present on disk, but its presence does not skip the
    // fetch this time.
    EXPECT_EQ(host.server.requests().size(), before + 1);
    EXPECT_EQ(fs::file_size(graph), whole);
    EXPECT_TRUE(models::validate_model_dir(damaged).empty());
    EXPECT_FALSE(has_part_file(models_dir));
}

TEST_F(ModelDialog, FailureStaysOpenWithTheMessageAndOneConsoleLine) {
    testkit::ModelHost host; // serves nothing: every attempt is a 404
    testkit::ConsoleCapture console;
    auto d = open("en-us", "small");
    d->download_btn->click();
    ASSERT_TRUE(settled(*d));
    // What failed and what to do in the interface language, then the server's answer; the
    // console's Russian wording stays on the console.
    const QString status = d->status->text();
    // U+2068 opens a Unicode directional isolate, which keeps the server's wording from disturbing
    // the text direction of the message around it.
    EXPECT_TRUE(status.startsWith(QString::fromStdString(en.t("error.net_not_found")) +
                                  QStringLiteral(" (\u2068HTTP 404: ")))
        << u8(status);
    EXPECT_FALSE(status.contains(QStringLiteral("скачать"))) << u8(status);
    // The status includes text received from the server, and plain text format keeps any markup in
    // it from being rendered.
    EXPECT_EQ(d->status->textFormat(), Qt::PlainText);
    // The message already carries the prefix; the line gives it once.
    const std::vector<std::string> lines = failure_lines(console.out());
    // Must stop on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << console.out();
    EXPECT_EQ(lines[0].rfind("Не удалось скачать модель: ошибка HTTP 404: ", 0), 0u) << lines[0];
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->lang_box->isEnabled());
    EXPECT_TRUE(d->download_btn->isEnabled());
    EXPECT_TRUE(d->later_btn->isEnabled());
    EXPECT_TRUE(d->cancel_btn->isHidden());
    EXPECT_TRUE(d->progress->isHidden());
    // The host answered 404 throughout, so one click makes three attempts before the failure is
    // reported.
    EXPECT_EQ(host.server.requests().size(), 3u);

    // A new attempt replaces the failure text; putting it off rejects.
    host.serve_model(EN_US_SMALL, {200, {}, {}, -1, 300});
    // The same dialog is used again, which shows that a failure leaves it able to start a new
    // task.
    d->download_btn->click();
    EXPECT_EQ(u8(d->status->text()), "Starting the download…");
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->result(), QDialog::Accepted);

    // The prefix is added only when missing: a bare reason gains it, and a message that already
    // begins with it comes back unchanged.
    EXPECT_EQ(qt_model_dialog::_failure_line("сеть недоступна"),
              "Не удалось скачать модель: сеть недоступна");
    EXPECT_EQ(qt_model_dialog::_failure_line("Не удалось скачать модель: x"),
              "Не удалось скачать модель: x");
}

TEST_F(ModelDialog, WhileDownloadingOnlyTheTaskEndsItAndCancelRejects) {
    testkit::ModelHost host;
    host.serve_model(EN_US_SMALL, {200, {}, {}, -1, 300}, 3 * models::DOWNLOAD_CHUNK);
    auto d = open("en-us", "small");
    d->download_btn->click();
    // The click sets _task before it returns; the check must stop the test, since the next line
    // dereferences the pointer.
    ASSERT_NE(d->_task, nullptr);
    // Holds the download in mid-progress so it cannot finish while the refusals are checked;
    // release() further down lets it go on.
    testkit::ProgressHold hold(d->_task->signals_);
    ASSERT_TRUE(hold.wait_held());
    // The bar is updated from the event loop, so being held does not yet mean that the value has
    // arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->progress->value() > 0; }, 20000));
    EXPECT_TRUE(has_part_file(models_dir));
    const std::string progress = u8(d->status->text());
    EXPECT_EQ(progress.rfind("Downloading en-us small: ", 0), 0u) << progress;

    const QImage shot = d->grab().toImage();
    ASSERT_TRUE(shot.save(QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
                              .filePath(QStringLiteral("model-dialog-downloading.png"))));

    // Every way out but the task's own outcome is refused.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(u8(d->status->text()), "A download is running: cancel it first.");
    // Cleared so that the same message can reappear only through close().
    d->status->clear();
    // close() returns false when the dialog ignores the close event.
    EXPECT_FALSE(d->close());
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(u8(d->status->text()), "A download is running: cancel it first.");
    EXPECT_FALSE(d->later_btn->isEnabled());
    // Called directly because the button is disabled by now. A real second start would replace the
    // status with the starting text.
    d->_start_download(); // a second start while one runs does nothing
    EXPECT_EQ(u8(d->status->text()), "A download is running: cancel it first.");

    d->cancel_btn->click();
    // A repeated cancel must do no harm. The dialog stays visible after both clicks, because it
    // closes on the task's outcome and not on the click.
    d->cancel_btn->click();
    EXPECT_TRUE(d->isVisible());
    hold.release();
    ASSERT_TRUE(settled(*d));
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_FALSE(d->isVisible());
    // Cancelling leaves neither a partial file nor a model directory that could pass for an
    // installed model.
    EXPECT_FALSE(has_part_file(models_dir));
    EXPECT_FALSE(fs::exists(models_dir / EN_US_SMALL));
}

TEST_F(ModelDialog, PuttingOffRejectsWhenIdle) {
    // The later button, Escape and closing the window all reject when no task is running, though
    // the same ways out are refused during a download.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        auto d = open("ru", "small");
        if (way == 0)
            d->later_btn->click();
        else if (way == 1)
            QTest::keyClick(d.get(), Qt::Key_Escape);
        else
            EXPECT_TRUE(d->close());
        EXPECT_EQ(d->result(), QDialog::Rejected);
        EXPECT_FALSE(d->isVisible());
    }
}

TEST_F(ModelDialog, ProgressIsAWholePercentOfLargeArchives) {
    ModelDownloadDialog d(en.translator(), "ru", "large");
    // A total of 0 means no percentage can be computed, so the expected value is 0 whatever has
    // been received, with no division by zero.
    struct Case {
        qint64 done, total;
        int pct;
    };
    // Near two gigabytes, done × 100 leaves 32 bits.
    for (const Case& c : std::vector<Case>{{0, 0, 0},
                                           {12LL << 20, 0, 0},
                                           {(5LL << 20) + 1, 10LL << 20, 50},
                                           {1'900'000'000LL, 1'950'000'000LL, 97},
                                           {10, 10, 100}}) {
        SCOPED_TRACE(c.done);
        // Calls the handler directly, so no archive of that size is needed. The percentage is cut,
        // not rounded: 1,900,000,000 of 1,950,000,000 is 97.4 and shows 97, and one byte over half
        // of 10 MiB stays at 50.
        d._on_progress(c.done, c.total);
        EXPECT_EQ(d.progress->value(), c.pct);
        EXPECT_EQ(u8(d.status->text()), "Downloading ru large: " + std::to_string(c.pct) + "%");
    }
}
