// What the toolkit takes from the locale, and the few texts of its own that its catalogues
// leave untranslated, said in the interface language.
#include "orthavel/window/widgets/qt_toolkit.h"

#include "orthavel/core/settings/i18n.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace orthavel::qt_toolkit {

namespace {

// The toolkit's texts that most of its catalogues lack, and the dictionary key of each: the
// type a file dialog shows for what is not a file.
struct Gap {
    const char* context;
    const char* source;
    const char* key;
};
constexpr Gap GAPS[] = {
    {"QAbstractFileIconProvider", "Folder", "file.type_folder"},
    {"QAbstractFileIconProvider", "File Folder", "file.type_folder"},
    {"QAbstractFileIconProvider", "Drive", "file.type_drive"},
    {"QAbstractFileIconProvider", "Shortcut", "file.type_shortcut"},
    {"QAbstractFileIconProvider", "Alias", "file.type_shortcut"},
    {"QAbstractFileIconProvider", "Unknown", "file.type_unknown"},
};

// Answers only for the gaps; installed before the toolkit's catalogue, which is asked first
// and so keeps the texts it has.
class Gaps final : public QTranslator {
public:
    explicit Gaps(std::vector<QString> texts) : _texts(std::move(texts)) {}

    QString translate(const char* context, const char* source, const char*, int) const override {
        if (!context || !source)
            return {};
        for (std::size_t i = 0; i < std::size(GAPS); ++i)
            if (std::strcmp(GAPS[i].context, context) == 0 &&
                std::strcmp(GAPS[i].source, source) == 0)
                return _texts[i];
        return {};
    }
    bool isEmpty() const override { return false; }

private:
    std::vector<QString> _texts;
};

QPointer<QTranslator>& installed_gaps() {
    static QPointer<QTranslator> translator;
    return translator;
}

std::string& gaps_language() {
    static std::string lang;
    return lang;
}

void fill_gaps(const std::string& lang) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || (installed_gaps() && gaps_language() == lang))
        return;
    if (QTranslator* old = installed_gaps()) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    gaps_language().clear();
    const i18n::I18n tr(lang);
    std::vector<QString> texts;
    for (const Gap& gap : GAPS)
        texts.push_back(QString::fromStdString(tr.t(gap.key)));
    auto translator = std::make_unique<Gaps>(std::move(texts));
    translator->setParent(app);
    if (!QCoreApplication::installTranslator(translator.get()))
        return;
    installed_gaps() = translator.release();
    gaps_language() = lang;
}

} // namespace

void follow_locale(const std::string& lang) {
    const QLocale locale(QString::fromStdString(lang));
    // A code the toolkit has no locale for gives the C locale: the one in use then stays.
    if (locale.language() == QLocale::C)
        return;
    if (QLocale().name() != locale.name())
        QLocale::setDefault(locale);
    fill_gaps(lang);
}

} // namespace orthavel::qt_toolkit
