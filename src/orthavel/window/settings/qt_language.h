// The first-run question: which language the interface speaks. Asked once, before the
// window's translator exists, with a translator of its own in the system's language.
#pragma once

#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QListWidget;

namespace orthavel::qt_language {

// Every language that has a dictionary, each under its own name; only OK accepts.
class LanguageDialog : public QDialog {
    Q_OBJECT
public:
    LanguageDialog(i18n::Translator tr, const std::string& detected, QWidget* parent = nullptr);

    // The code of the current row; no value without one.
    std::optional<std::string> selected_code() const;

    QListWidget* list = nullptr;
    std::vector<std::string> codes;
};

// Whether the window start asks: `first_run` is set, or `config --ask-language` left its
// marker in the data directory.
bool language_choice_due(const config::Config& cfg);

// Asks, stores a concrete code in `ui_lang` (the detected one on Cancel), clears `first_run`
// and saves. A failed save is one line on standard error and keeps the marker, so the next
// start asks again; a successful one removes it. Why the save failed, or none.
std::optional<std::string> run_first_run_language(config::Config& cfg);

} // namespace orthavel::qt_language
