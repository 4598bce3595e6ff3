// Filling the language and size boxes without the rebuild counting as the user's choice.
#include "orthavel/window/widgets/qt_pickers.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <utility>
#include <vector>

namespace orthavel::qt_pickers {

namespace {

std::optional<std::string> data_of(const QVariant& value) {
    if (!value.isValid())
        return std::nullopt;
    return value.toString().toStdString();
}

} // namespace

void LateListBox::changeEvent(QEvent* event) {
    const auto type = event->type();
    if (!_painted && (type == QEvent::StyleChange || type == QEvent::FontChange)) {
        if (_kept.empty() || _kept.back() != type)
            _kept.push_back(type);
        // What a plain widget does with them: the box's own look and size are redone.
        QWidget::changeEvent(event);
        return;
    }
    QComboBox::changeEvent(event);
}

void LateListBox::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    if (_painted)
        return;
    _painted = true;
    // Once the frame this paint belongs to is on the screen.
    QTimer::singleShot(0, this, [this] {
        try {
            _give_kept_changes();
        } catch (...) {
            // The list takes them when it is first shown.
        }
    });
}

void LateListBox::_give_kept_changes() {
    for (const int type : std::exchange(_kept, {})) {
        QEvent change(static_cast<QEvent::Type>(type));
        QComboBox::changeEvent(&change);
    }
    // A list made while the window is styled took the application's palette, before the
    // box's own sheet rules were there to give; one made now would take the menus' palette.
    if (QWidget* list = view()->window(); list != window())
        list->setPalette(QApplication::palette(this));
}

void LanguageBox::showPopup() {
    if (count() == 0 && on_empty) {
        on_empty();
        return;
    }
    QComboBox::showPopup();
}

std::optional<std::string> fill_lang_combo(QComboBox* combo, const models::ModelDirs& model_dir,
                                           const std::optional<std::string>& configured_lang,
                                           const std::optional<std::string>& current) {
    std::optional<std::string> selection = current ? current : data_of(combo->currentData());
    // Looked up before the box is touched: a failing lookup leaves the box as it was.
    const std::vector<std::string> codes = models::installed_langs(model_dir);
    {
        // Scoped, so an error can never leave the box silent.
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (const std::string& code : codes) {
            const QString text = QString::fromStdString(code);
            combo->addItem(text, text);
        }
        std::optional<std::string> wanted =
            selection && !selection->empty() ? selection : configured_lang;
        if (!wanted || std::find(codes.begin(), codes.end(), *wanted) == codes.end())
            wanted = codes.empty() ? std::nullopt : std::optional<std::string>(codes.front());
        const int index =
            wanted && !wanted->empty() ? combo->findData(QString::fromStdString(*wanted)) : -1;
        if (index >= 0)
            combo->setCurrentIndex(index);
    }
    // Unblocked even when the caller had blocked the box before.
    combo->blockSignals(false);
    return data_of(combo->currentData());
}

std::string fill_size_combo(QComboBox* combo, const std::optional<std::string>& lang,
                            const std::optional<std::string>& current, const SizeLabel& label) {
    const std::optional<std::string> selection = current ? current : data_of(combo->currentData());
    std::vector<std::string> sizes{"auto"};
    for (const std::string& size : models::available_sizes(lang))
        sizes.push_back(size);
    {
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (const std::string& size : sizes)
            combo->addItem(label ? label(size) : QString(), QString::fromStdString(size));
        int index = selection && !selection->empty()
                        ? combo->findData(QString::fromStdString(*selection))
                        : -1;
        if (index < 0)
            index = 0;
        combo->setCurrentIndex(index);
    }
    combo->blockSignals(false);
    return data_of(combo->currentData()).value_or(std::string());
}

} // namespace orthavel::qt_pickers
