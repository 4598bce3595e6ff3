// The yardstick of the window benchmarks: the toolkit's floor, a main window with one label,
// or a dialog with what the first-run language dialog shows (a heading, the nine languages by
// their own names, a hint and two buttons) made of plain widgets.
//   bench_bare_window                     ends once the window system holds its first frame,
//                                         by the same end as the program's (first_frame)
//   bench_bare_window --stay              stays open (for the idle memory and processor)
//   bench_bare_window --dialog [--stay]   the dialog instead of the main window
#include "orthavel/window/main/first_frame.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QVBoxLayout>

#include <cstring>

int main(int argc, char** argv) {
    bool stay = false;
    bool dialog = false;
    for (int i = 1; i < argc; ++i) {
        stay = stay || std::strcmp(argv[i], "--stay") == 0;
        dialog = dialog || std::strcmp(argv[i], "--dialog") == 0;
    }
    QApplication app(argc, argv);
    if (!stay)
        orthavel::first_frame::end_after_first_frame(app);
    if (dialog) {
        QDialog window;
        window.setWindowTitle(QStringLiteral("Language"));
        window.setMinimumWidth(360);
        auto* lay = new QVBoxLayout(&window);
        lay->addWidget(new QLabel(QStringLiteral("Interface language")));
        auto* list = new QListWidget;
        for (const char* name : {"English", "Русский", "Беларуская", "Українська", "Deutsch",
                                 "Français", "Italiano", "Español", "简体中文"})
            list->addItem(QString::fromUtf8(name));
        list->setCurrentRow(0);
        lay->addWidget(list);
        auto* hint =
            new QLabel(QStringLiteral("The language can be changed later in the settings."));
        hint->setWordWrap(true);
        lay->addWidget(hint);
        lay->addWidget(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
        window.show();
        return QApplication::exec();
    }
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("Hello")));
    window.resize(1000, 760);
    window.show();
    return QApplication::exec();
}
