// The yardstick of the start rows: a process with the program's own libraries (the toolkit's
// core, SQLite, ICU) that prints one line and ends, as `--version` does.
#include <QString>
#include <QtGlobal>

#include <sqlite3.h>
#include <unicode/uversion.h>

#include <cstdio>

int main() {
    const QString line =
        QStringLiteral("Qt %1, SQLite %2, ICU %3")
            .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(sqlite3_libversion()),
                 QString::fromLatin1(U_ICU_VERSION));
    std::printf("%s\n", line.toUtf8().constData());
    return 0;
}
