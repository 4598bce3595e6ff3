// The yardstick of the start rows: a process with the program's own libraries (the C++
// runtime, SQLite, ICU's common and internationalisation libraries) that prints one line and
// ends, as `--version` does.
#include <sqlite3.h>
#include <unicode/upluralrules.h>
#include <unicode/uversion.h>

#include <iostream>
#include <string>

int main() {
    UVersionInfo version;
    u_getVersion(version);
    char icu[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, icu);
    // Named, never called: the library is loaded as the program's is.
    volatile const auto plural_rules = &uplrules_open;
    const std::string line =
        std::string("SQLite ") + sqlite3_libversion() + ", ICU " + icu + (plural_rules ? "" : "?");
    std::cout << line << '\n';
    return 0;
}
