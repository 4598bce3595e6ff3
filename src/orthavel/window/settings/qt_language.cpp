// The first-run language dialog and the start step that runs it.
#include "orthavel/window/settings/qt_language.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/text/utf8text.h"
#include "orthavel/window/widgets/qt_lists.h"
#include "orthavel/window/widgets/qt_style.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace orthavel::qt_language {

namespace {

// Asks for the interface language in a small dialog and stores the answer in the configuration.
// One function tells from a flag or a marker file whether to ask, and another shows the dialog,
// saves the choice and removes the marker only after the save succeeded. The list rows and the
// codes are filled in step, so a row number alone leads to its code.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

LanguageDialog::LanguageDialog(i18n::Translator tr, const std::string& detected, QWidget* parent)
    : QDialog(parent) {
    // Calling an empty std::function throws, so a missing translator is replaced by one that shows
    // the bare keys.
    if (!tr)
        tr = [](const std::string& key, const i18n::Values&) { return key; };
    setWindowTitle(qs(tr("dialog.lang_title", {})));
    setMinimumWidth(360);

    auto* lay = new QVBoxLayout(this);
    auto* heading = new QLabel(qs(tr("dialog.lang_title", {})), this);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSize(12);
    heading->setFont(font);
    lay->addWidget(heading);

    list = new QListWidget(this);
    for (const std::string& code : i18n::available()) {
        list->addItem(qs(tr("lang." + code, {})));
        codes.push_back(code);
    }
    const auto found = std::find(codes.begin(), codes.end(), detected);
    // The detected language is where the eye looks first, however small the dialog.
    qt_lists::keep_current_in_sight(list);
    // An unlisted detected language falls back to the first row, while one found in third place
    // selects row 2. With no codes at all no row is chosen.
    if (!codes.empty())
        list->setCurrentRow(found != codes.end() ? static_cast<int>(found - codes.begin()) : 0);
    lay->addWidget(list);

    auto* hint = new QLabel(qs(tr("dialog.lang_hint", {})), this);
    hint->setStyleSheet(QStringLiteral("color: ") + qt_style::muted_text() + QStringLiteral(";"));
    hint->setWordWrap(true);
    lay->addWidget(hint);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(qs(tr("btn.apply", {})));
    buttons->button(QDialogButtonBox::Cancel)->setText(qs(tr("btn.cancel", {})));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    lay->addWidget(buttons);
}

// A list without a current row reports -1, which has to be caught before the cast to an unsigned
// index.
std::optional<std::string> LanguageDialog::selected_code() const {
    const int row = list->currentRow();
    if (row < 0 || row >= static_cast<int>(codes.size()))
        return std::nullopt;
    return codes[static_cast<size_t>(row)];
}

bool language_choice_due(const config::Config& cfg) {
    if (cfg.first_run == true)
        return true;
    // With an error code the check does not throw: a path that cannot be examined counts as no
    // marker.
    std::error_code ec;
    return fs::exists(config::ask_language_path(), ec);
}

std::optional<std::string> run_first_run_language(config::Config& cfg) {
    i18n::I18n probe;
    probe.preload();
    probe.set_lang(i18n::detect_system_lang());
    std::optional<std::string> chosen;
    {
        LanguageDialog dialog(probe.translator(), probe.lang());
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.selected_code();
    }
    // An accepted dialog without a current row ends here like Cancel, with the language of the
    // probe.
    cfg.ui_lang = chosen && !chosen->empty() ? *chosen : probe.lang();
    cfg.first_run = false;
    try {
        config::save_config(cfg);
    } catch (const std::exception& e) {
        console::line(console::Stream::err, "Не удалось сохранить выбор языка (" +
                                                utf8text::from_path(config::default_config_path()) +
                                                "): " + e.what());
        // Returning here skips the removal of the marker. The configuration in memory already
        // holds the new language and the cleared flag, so the caller goes on with them although
        // nothing was saved.
        return std::string(e.what());
    }
    // Asked and saved: the request of `config --ask-language` is answered.
    std::error_code ec;
    // A failed removal is ignored, and a marker that stays makes language_choice_due answer true
    // again at the next start.
    fs::remove(config::ask_language_path(), ec);
    return std::nullopt;
}

} // namespace orthavel::qt_language
