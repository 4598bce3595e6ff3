// The names of the fields each text of a dictionary fills in, for the check that every
// translation fills in the same ones.
#include "orthavel/core/settings/i18n.h"

#include <QRegularExpression>

namespace orthavel::i18n {

std::map<std::string, std::set<std::string>> I18n::placeholders(const std::string& lang) const {
    // A count field names its number as "{n, plural, …"; the braces around its forms
    // ("one {…}") open no field.
    static const QRegularExpression field(QStringLiteral("\\{(\\w+)(?:\\}|\\s*,\\s*plural\\s*,)"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression form(
        QStringLiteral("(,\\s*plural\\s*,|\\})\\s*(?:zero|one|two|few|many|other|=\\d+)\\s*\\{"));
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, value] : _load_file(lang)) {
        auto& names = out[key];
        if (!value.is_string())
            continue;
        QString text = QString::fromStdString(value.get<std::string>());
        text.replace(form, QStringLiteral("\\1 "));
        auto it = field.globalMatch(text);
        while (it.hasNext())
            names.insert(it.next().captured(1).toStdString());
    }
    return out;
}

} // namespace orthavel::i18n
