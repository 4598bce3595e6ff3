// The toolkit's own translations, its one kind of warnings left unsaid, what it reads ahead.
#include "orthavel/window/widgets/qt_toolkit.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QPointer>
#include <QThreadPool>
#include <QTranslator>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace orthavel::qt_toolkit {

namespace {

QPointer<QTranslator>& installed() {
    static QPointer<QTranslator> translator;
    return translator;
}

// What the session bus, asked ahead, said of a global menu: 0 nothing yet, 1 there, 2 none.
std::atomic<int>& global_menu() {
    static std::atomic<int> known{0};
    return known;
}

std::string& installed_language() {
    static std::string lang;
    return lang;
}

QtMessageHandler& previous_handler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

void filtered(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.contains(QLatin1String("OpenType support missing for")))
        return;
    if (QtMessageHandler previous = previous_handler())
        previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

QString catalogue_name(const std::string& lang) {
    // The Chinese dictionary is simplified Chinese.
    const QString code = lang == "zh" ? QStringLiteral("zh_CN") : QString::fromStdString(lang);
    const QString name = QStringLiteral("qtbase_") + code;
    const QDir dir(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    return dir.exists(name + QStringLiteral(".qm")) ? name : QString();
}

bool use_language(const std::string& lang) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    follow_locale(lang);
    if (installed() && installed_language() == lang)
        return true;
    // Removing and installing each tell every window; delivered at once, while only the
    // windows that exist now take it: a dialog built right after keeps the captions it sets
    // on the toolkit's own buttons.
    const struct Flush {
        ~Flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange); }
    } flush;
    if (QTranslator* old = installed()) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    installed_language().clear();
    const QString name = catalogue_name(lang);
    if (name.isEmpty())
        return false;
    auto translator = std::make_unique<QTranslator>();
    // The toolkit is written in English: its English catalogue holds nothing to install.
    if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        translator->isEmpty())
        return false;
    translator->setParent(app);
    if (!QCoreApplication::installTranslator(translator.get()))
        return false;
    installed() = translator.release();
    installed_language() = lang;
    return true;
}

std::string current_language() {
    return installed() ? installed_language() : std::string();
}

void quiet_font_warnings() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler() = qInstallMessageHandler(filtered); });
}

QThreadPool& pool() {
    // Never destroyed: a task may still run while the process ends.
    static QThreadPool* const ahead = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("toolkit-ahead"));
        made->setMaxThreadCount(3);
        return made;
    }();
    return *ahead;
}

void read_ahead() {
    static std::once_flag once;
    std::call_once(once, [] {
        QThreadPool* const pool = &qt_toolkit::pool();
        pool->start([] {
            try {
                QFontDatabase::families();
            } catch (...) {
                // Only a head start: the first text reads the fonts itself.
            }
        });
        pool->start([] {
            try {
                // The first menu bar asks the session bus, and waits for its answer, whether
                // the desktop shows the menus itself; the connection is made here instead,
                // and the answer kept.
                if (QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface()) {
                    const QDBusReply<bool> there =
                        bus->isServiceRegistered(QStringLiteral("com.canonical.AppMenu.Registrar"));
                    if (there.isValid())
                        global_menu() = there.value() ? 1 : 2;
                }
            } catch (...) {
                // Only a head start: the menu bar connects itself.
            }
        });
    });
}

void leave_out_absent_global_menu() {
    if (global_menu() == 2)
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
}

} // namespace orthavel::qt_toolkit
