// The toolkit's own texts in the interface language (the buttons of a question, the file
// dialog), following a switch, and its font warnings left unsaid while others still reach
// standard error.
#include "orthavel/window/widgets/qt_toolkit.h"

#include "support/gui.h"
#include "support/session_bus.h"
#include "support/taken_pool.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QThreadPool>

#include <string>
#include <vector>

using namespace orthavel;

namespace {

const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

std::string yes_no(QMessageBox::StandardButton which) {
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box.button(which)->text().toStdString();
}

// The texts of a file dialog's own buttons and labels, as it shows them.
std::vector<std::string> file_dialog_texts() {
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    std::vector<std::string> texts;
    for (const QAbstractButton* button : dialog.findChildren<QAbstractButton*>())
        if (!button->text().isEmpty())
            texts.push_back(button->text().toStdString());
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts.push_back(label->text().toStdString());
    return texts;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts)
        if (t == text)
            return true;
    return false;
}

} // namespace

TEST(ToolkitTexts, EveryInterfaceLanguageFindsItsCatalogueButBelarusian) {
    struct Case {
        std::string lang;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{{"de", "qtbase_de"},
                                           {"fr", "qtbase_fr"},
                                           {"ru", "qtbase_ru"},
                                           {"uk", "qtbase_uk"},
                                           {"it", "qtbase_it"},
                                           {"es", "qtbase_es"},
                                           {"zh", "qtbase_zh_CN"},
                                           {"en", "qtbase_en"},
                                           // The toolkit ships none for Belarusian.
                                           {"be", ""},
                                           {"xx", ""}})
        EXPECT_EQ(qt_toolkit::catalogue_name(c.lang).toStdString(), c.name) << c.lang;
}

TEST(ToolkitTexts, QuestionsAndTheFileDialogSpeakTheInterfaceLanguageAndFollowASwitch) {
    struct Case {
        std::string lang;
        const char* yes;
        const char* no;
        const char* cancel;
    };
    const std::vector<Case> cases = {
        {"de", "&Ja", "&Nein", "Abbrechen"}, {"fr", "&Oui", "&Non", "Annuler"},
        {"ru", "&Да", "&Нет", "Отмена"},     {"zh", "是(&Y)", "否(&N)", "取消"},
        {"en", "&Yes", "&No", "Cancel"},
    };
    for (const Case& c : cases) {
        qt_toolkit::use_language(c.lang);
        EXPECT_EQ(yes_no(QMessageBox::Yes), c.yes) << c.lang;
        EXPECT_EQ(yes_no(QMessageBox::No), c.no) << c.lang;
        EXPECT_TRUE(holds(file_dialog_texts(), c.cancel)) << c.lang;
    }
    // English needs no catalogue: nothing stays installed from the language before.
    EXPECT_EQ(qt_toolkit::current_language(), "");
    EXPECT_TRUE(qt_toolkit::use_language("de"));
    EXPECT_EQ(qt_toolkit::current_language(), "de");
    EXPECT_FALSE(qt_toolkit::use_language("be"));
    EXPECT_EQ(qt_toolkit::current_language(), "");
    EXPECT_EQ(yes_no(QMessageBox::Yes), "&Yes");
}

TEST(ToolkitTexts, ASwitchLeavesTheCaptionsADialogSetOnTheToolkitsButtons) {
    qt_toolkit::use_language("en");
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons.button(QDialogButtonBox::Ok)->setText(QStringLiteral("Übernehmen"));
    // A switch made before the dialog is built is told at once, never later into it.
    qt_toolkit::use_language("de");
    QDialogButtonBox later(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    later.button(QDialogButtonBox::Ok)->setText(QStringLiteral("Übernehmen"));
    QApplication::processEvents();
    EXPECT_EQ(later.button(QDialogButtonBox::Ok)->text().toStdString(), "Übernehmen");
    EXPECT_EQ(later.button(QDialogButtonBox::Cancel)->text().toStdString(), "Abbrechen");
    qt_toolkit::use_language("en");
}

namespace {

std::vector<std::string>& seen() {
    static std::vector<std::string> lines;
    return lines;
}

void catch_all(QtMsgType, const QMessageLogContext&, const QString& message) {
    seen().push_back(message.toStdString());
}

} // namespace

TEST(ToolkitWarnings, FontScriptWarningsAreDroppedAndOthersGoOn) {
    // Stands in for standard error: what the filter passes on lands here.
    const QtMessageHandler before = qInstallMessageHandler(catch_all);
    qt_toolkit::quiet_font_warnings();
    qt_toolkit::quiet_font_warnings(); // once is enough; a second call changes nothing
    seen().clear();
    qWarning("OpenType support missing for \"DejaVu Sans\", script 11");
    // The toolkit itself, shaping a script with a font that lacks it.
    QFont lacking(QStringLiteral("DejaVu Sans"));
    lacking.setStyleStrategy(QFont::NoFontMerging);
    QTextLayout layout(QStringLiteral("ગુજરાતી हिन्दी తెలుగు"), lacking);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QPixmap canvas(200, 40);
    QPainter painter(&canvas);
    layout.draw(&painter, {0, 0});
    painter.end();
    // Any other warning still reaches the console.
    QFont bad;
    bad.setPointSize(-1);
    qInstallMessageHandler(before);
    ASSERT_EQ(seen().size(), 1u) << (seen().empty() ? "" : seen().front());
    EXPECT_NE(seen().front().find("setPointSize"), std::string::npos) << seen().front();
}

// Reading ahead starts its work once, and leaves the fonts and pictures as the window's thread
// finds them without it.
TEST(QtToolkit, ReadingAheadLeavesFontsAndPicturesAsTheyWere) {
    qt_toolkit::read_ahead();
    qt_toolkit::read_ahead();
    qt_toolkit::pool().waitForDone();
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    QImage drawn(12, 12, QImage::Format_ARGB32);
    drawn.fill(QColor(10, 20, 30, 200));
    QByteArray bytes;
    QBuffer out(&bytes);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_TRUE(drawn.save(&out, "PNG"));
    QImage read;
    ASSERT_TRUE(read.loadFromData(bytes, "PNG"));
    EXPECT_EQ(read.convertToFormat(QImage::Format_ARGB32), drawn);
}

// The work ahead has threads of its own: it runs while every thread of Qt's shared pool is
// taken, as long work may take them, and never on one of those threads.
TEST(QtToolkit, WorkAheadRunsWhileQtsSharedPoolIsTaken) {
    QFuture<bool> ahead;
    {
        const testkit::TakenPool taken(*QThreadPool::globalInstance());
        ahead = qt_toolkit::in_pool(
            [] { return QThreadPool::globalInstance()->contains(QThread::currentThread()); });
        ahead.waitForFinished();
        EXPECT_TRUE(ahead.isFinished());
    }
    EXPECT_FALSE(ahead.result());
}

// A menu bar asks the session bus whether the desktop shows the menus itself, and waits for the
// answer; the bus asked ahead gives it. With no global menu on the bus, the menu bars made
// afterwards ask nothing and draw themselves, as they would have after asking.
TEST(QtToolkit, MenuBarsAskNoBusThatHadNoGlobalMenu) {
    const testkit::SessionBus bus;
    ASSERT_FALSE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeMenuBar));
    qt_toolkit::read_ahead();
    qt_toolkit::pool().waitForDone();
    qt_toolkit::leave_out_absent_global_menu();
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeMenuBar));
    QMenuBar bar;
    EXPECT_FALSE(bar.isNativeMenuBar());
}

// A desktop that shows the menus itself keeps them.
TEST(QtToolkit, AGlobalMenuOnTheBusIsStillAskedFor) {
    const testkit::SessionBus bus;
    const QString registrar = QStringLiteral("com.canonical.AppMenu.Registrar");
    ASSERT_TRUE(QDBusConnection::sessionBus().registerService(registrar));
    qt_toolkit::read_ahead();
    qt_toolkit::pool().waitForDone();
    qt_toolkit::leave_out_absent_global_menu();
    EXPECT_FALSE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeMenuBar));
    QDBusConnection::sessionBus().unregisterService(registrar);
}

// What the toolkit takes from the locale rather than from its catalogue (the type a file dialog
// shows for a folder) follows the interface language, whichever it was before.
TEST(ToolkitTexts, TheLocaleFollowsTheInterfaceLanguage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QFileInfo folder(dir.path());
    const QAbstractFileIconProvider icons;
    qt_toolkit::use_language("en");
    const QString english = icons.type(folder);
    EXPECT_EQ(english, QStringLiteral("Folder"));
    for (const std::string lang : {"ru", "uk", "fr", "it", "es", "zh", "de", "be"}) {
        qt_toolkit::use_language(lang);
        EXPECT_EQ(QLocale().language(), QLocale(QString::fromStdString(lang)).language()) << lang;
        EXPECT_NE(icons.type(folder), english) << lang;
        // A dialog made now shows it so.
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        EXPECT_EQ(dialog.iconProvider()->type(folder), icons.type(folder)) << lang;
    }
    // Back to the language the switch started from.
    qt_toolkit::use_language("en");
    EXPECT_EQ(icons.type(folder), english);
    // A code the toolkit has no locale for leaves the one in use.
    qt_toolkit::use_language("xx");
    EXPECT_EQ(QLocale().language(), QLocale::English);
}
