#include "orthavel/window/widgets/qt_confirm.h"

#include <QPushButton>

namespace orthavel::qt_confirm {

namespace {

// Shows the box with its two buttons added; whether `act` was pressed.
bool ask(QMessageBox& box, QPushButton* act, QPushButton* keep) {
    // File names and counts in the text are shown as they are.
    box.setTextFormat(Qt::PlainText);
    // Without a default the dialog makes its first button one, and that is the acting one.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == act;
}

} // namespace

bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& act,
             const QString& keep, QMessageBox::Icon icon) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    QPushButton* acting = box.addButton(act, QMessageBox::AcceptRole);
    QPushButton* keeping = box.addButton(keep, QMessageBox::RejectRole);
    return ask(box, acting, keeping);
}

bool confirm(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QMessageBox::Yes);
    QPushButton* no = box.addButton(QMessageBox::No);
    return ask(box, yes, no);
}

} // namespace orthavel::qt_confirm
