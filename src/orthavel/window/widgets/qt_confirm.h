// The one way the windows ask before they delete or discard something the user made.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace orthavel::qt_confirm {

// Asks modally over `parent`, with a button `act` that deletes or discards and a button
// `keep` that keeps the data. The keeping answer is the default and the escape button, so
// Return, Escape and closing the box all keep the data; true only when `act` was pressed.
bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& act,
             const QString& keep, QMessageBox::Icon icon = QMessageBox::Warning);

// The same with the standard Yes and No buttons.
bool confirm(QWidget* parent, const QString& title, const QString& text);

} // namespace orthavel::qt_confirm
