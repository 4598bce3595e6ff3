// The recognition-language and model-size boxes, filled alike by every window.
#pragma once

#include <QComboBox>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orthavel/core/speech/models.h"

namespace orthavel::qt_pickers {

// Shows the text of one size key ("auto", "small", "large").
using SizeLabel = std::function<QString(const std::string& size)>;

// Fills the box with the installed languages in registry order and selects `current` (no
// value: the box's own selection), else `configured_lang`, else the first one. Emits no
// change signal. Returns the code left selected; no value when nothing is installed.
std::optional<std::string>
fill_lang_combo(QComboBox* combo, const models::ModelDirs& model_dir,
                const std::optional<std::string>& configured_lang,
                const std::optional<std::string>& current = std::nullopt);

// Fills the box with "auto" and the sizes the registry has for the language, and selects
// `current` (no value: the box's own selection) when it is there, else "auto". Emits no
// change signal. Returns the size key left selected.
std::string fill_size_combo(QComboBox* combo, const std::optional<std::string>& lang,
                            const std::optional<std::string>& current = std::nullopt,
                            const SizeLabel& label = {});

// A box that builds its drop-down list (a window of its own, made and laid out again at each
// style and font change) after its first paint instead of while the window is styled before
// its first frame: the changes meant for the list are kept and given to it right after that
// paint, as they came. The box itself takes every change at once.
class LateListBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _give_kept_changes();

    bool _painted = false;
    std::vector<int> _kept;
};

// A language box that, while it lists nothing (no model installed), opens what installs one
// instead of an empty list: `on_empty` runs where the list would drop down, by mouse,
// keyboard or accessibility alike.
class LanguageBox : public LateListBox {
public:
    using LateListBox::LateListBox;
    std::function<void()> on_empty;
    void showPopup() override;
};

} // namespace orthavel::qt_pickers
