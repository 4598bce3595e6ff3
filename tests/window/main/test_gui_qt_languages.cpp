// The window as a new user meets it in German, French, Chinese and Russian: a file that holds
// no sound, a failed release check, a failed model download, the question before closing and
// the file dialog each speak that language, every error one sentence saying what to do; a
// screenshot of each is saved.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/window/about/qt_about.h"
#include "orthavel/window/settings/qt_model_dialog.h"
#include "support/gui.h"
#include "support/light_style.h"
#include "support/model_host.h"
#include "support/model_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// The toolkit's own words in each language, as its catalogue has them.
struct Toolkit {
    const char* yes;
    const char* no;
    const char* cancel;
};
const std::map<std::string, Toolkit>& toolkit() {
    static const std::map<std::string, Toolkit> words = {
        {"de", {"&Ja", "&Nein", "Abbrechen"}},
        {"fr", {"&Oui", "&Non", "Annuler"}},
        {"zh", {"是(&Y)", "否(&N)", "取消"}},
        {"ru", {"&Да", "&Нет", "Отмена"}},
    };
    return words;
}

QString shot(QWidget& widget, const std::string& what, const std::string& lang) {
    const QString path =
        QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR))
            .filePath(QStringLiteral("new-user-%1-%2.png")
                          .arg(QString::fromStdString(what), QString::fromStdString(lang)));
    EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    return path;
}

// A type's name in front of a message ("TranscribeError:") never reaches the user.
bool has_type_name(const QString& text) {
    static const QRegularExpression name(QStringLiteral("\\b[A-Z][A-Za-z]*(Error|Exception):"));
    return text.contains(name);
}

class NewUser : public testkit::ModelWindowTest {
protected:
    void SetUp() override {
        ModelWindowTest::SetUp();
        install(testkit::RU_SMALL);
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
};

} // namespace

TEST_F(NewUser, EveryErrorQuestionAndFileDialogSpeaksTheLanguage) {
    const fs::path noise = dir() / "interview.mp3";
    testkit::write_file(noise, std::string(30000, '\x17'));
    for (const auto& [lang, words] : toolkit()) {
        SCOPED_TRACE(lang);
        const i18n::I18n tr(lang);
        auto win = make(in(lang));
        win->show();
        ASSERT_TRUE(settle([&] { return win->warmup_state() == "ready"; }, 30000));

        // The file dialog: the toolkit's own buttons and our names of the file types.
        QString cancel, filters;
        testkit::ModalAnswer pick([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            shot(*dialog, "file-dialog", lang);
            filters = dialog->nameFilters().join(QStringLiteral("|"));
            if (auto* box = dialog->findChild<QDialogButtonBox*>())
                cancel = box->button(QDialogButtonBox::Cancel)->text();
            dialog->reject();
        });
        win->act_open->trigger();
        ASSERT_TRUE(pick.answered());
        EXPECT_EQ(cancel.toStdString(), words.cancel);
        EXPECT_TRUE(filters.startsWith(QString::fromStdString(tr.t("file.filter_audio"))))
            << filters.toStdString();
        EXPECT_TRUE(filters.contains(QString::fromStdString(tr.t("file.filter_all"))));

        // A file that holds no sound.
        QString said;
        {
            testkit::Boxes boxes([&](QMessageBox& box) {
                said = box.text();
                shot(box, "file-error", lang);
                box.accept();
            });
            win->_recognise_file(noise);
            ASSERT_TRUE(settle([&] { return !said.isEmpty(); }, 30000));
        }
        EXPECT_TRUE(said.startsWith(QString::fromStdString(tr.t("error.file_not_audio"))))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("interview.mp3")));
        EXPECT_FALSE(has_type_name(said)) << said.toStdString();
        if (lang != "ru") {
            EXPECT_FALSE(said.contains(QStringLiteral("ffmpeg не смог"))) << said.toStdString();
        }

        // A release check that cannot reach its host: the About window says so.
        win->_start_update_check();
        ASSERT_TRUE(settle([&] { return win->update_state() == "error"; }, 30000));
        const QString status = win->_update_status_text();
        EXPECT_TRUE(status.startsWith(QString::fromStdString(tr.t("error.net_offline"))))
            << status.toStdString();
        EXPECT_FALSE(has_type_name(status));
        QString shown;
        testkit::AnswerOf<qt_about::AboutDialog> about([&](qt_about::AboutDialog& d) {
            shown = d.update_status->text();
            shot(d, "about-error", lang);
            d.accept();
        });
        win->act_about->trigger();
        ASSERT_TRUE(about.answered());
        EXPECT_EQ(shown, status);

        // The question before closing with text kept nowhere.
        win->_text_dirty = true;
        QStringList buttons;
        {
            testkit::Boxes question([&](QMessageBox& box) {
                for (QAbstractButton* b : box.buttons())
                    buttons << b->text();
                shot(box, "exit-question", lang);
                box.button(QMessageBox::No)->click();
            });
            win->close();
        }
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(words.yes)))
            << buttons.join(',').toStdString();
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(words.no)))
            << buttons.join(',').toStdString();
        EXPECT_TRUE(win->isVisible()) << "No keeps the window";
        win->_text_dirty = false;
    }
}

TEST_F(NewUser, AFailedModelDownloadIsOneSentenceInTheLanguage) {
    testkit::ModelHost host; // every attempt is a 404
    for (const auto& [lang, words] : toolkit()) {
        SCOPED_TRACE(lang);
        const i18n::I18n tr(lang);
        auto win = make(in(lang));
        qt_model_dialog::ModelDownloadDialog d(win->_translator(), "en-us", "small", models_dir(),
                                               win.get());
        d.show();
        d.download_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.download_btn->isEnabled(); }, 60000));
        const QString status = d.status->text();
        shot(d, "model-download-error", lang);
        EXPECT_TRUE(status.startsWith(QString::fromStdString(tr.t("error.net_not_found"))))
            << status.toStdString();
        EXPECT_TRUE(status.contains(QStringLiteral("HTTP 404")));
        // Said once: neither the console's "could not download" nor a type's name.
        EXPECT_FALSE(status.contains(QStringLiteral("скачать модель"))) << status.toStdString();
        EXPECT_FALSE(has_type_name(status));
    }
}

// The file dialog's Type column names a folder in the interface language: the toolkit takes it
// from its catalogue where that has it, and from the dictionaries where it does not; the type of
// a file comes from the locale, which follows the language.
TEST_F(NewUser, TheFileDialogNamesAFoldersTypeInTheLanguage) {
    const fs::path shown = dir() / "pick";
    fs::create_directories(shown / "recordings");
    testkit::write_file(shown / "talk.wav", "RIFF....WAVEfmt ");
    for (const std::string lang : {"ru", "uk", "fr", "it", "es", "zh", "de", "be", "en"}) {
        SCOPED_TRACE(lang);
        const i18n::I18n tr(lang);
        auto win = make(in(lang));
        win->show();
        EXPECT_EQ(QLocale().language(), QLocale(QString::fromStdString(lang)).language());
        QString folder_type, file_type;
        testkit::ModalAnswer pick([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->setDirectory(QString::fromStdString(shown.string()));
            auto* model = dialog->findChild<QFileSystemModel*>();
            ASSERT_NE(model, nullptr);
            const auto type_of = [&](const fs::path& path) {
                return model->data(model->index(QString::fromStdString(path.string()), 2))
                    .toString();
            };
            // The dialog's model reads the folder on a thread of its own.
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return !type_of(shown / "recordings").isEmpty(); }, 5000));
            folder_type = type_of(shown / "recordings");
            file_type = type_of(shown / "talk.wav");
            shot(*dialog, "file-dialog-types", lang);
            dialog->reject();
        });
        win->act_open->trigger();
        ASSERT_TRUE(pick.answered());
        if (lang == "en") {
            EXPECT_EQ(folder_type.toStdString(), "Folder");
            continue;
        }
        EXPECT_NE(folder_type.toStdString(), "Folder");
        // German keeps its catalogue's own word.
        EXPECT_EQ(folder_type.toStdString(),
                  lang == "de" ? "Verzeichnis" : tr.t("file.type_folder"));
        EXPECT_FALSE(file_type.isEmpty());
        // The system's names of file types have no Belarusian.
        if (lang != "be") {
            EXPECT_NE(file_type.toStdString(), "WAV audio") << file_type.toStdString();
        }
    }
}
