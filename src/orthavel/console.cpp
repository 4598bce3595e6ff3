#include "orthavel/console.h"

#include <QProcess>

#include <clocale>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orthavel::console {

void setup_console() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
#endif
    // Our streams write the bytes we give them, and every text of ours is UTF-8 already,
    // so on POSIX systems there is nothing to switch.
}

SubprocessOptions hidden_subprocess_kwargs() {
#ifdef _WIN32
    return {{"creationflags", CREATE_NO_WINDOW}};
#else
    return {};
#endif
}

void apply_subprocess_options(QProcess& process, const SubprocessOptions& options) {
#ifdef _WIN32
    auto it = options.find("creationflags");
    if (it != options.end()) {
        const DWORD flags = static_cast<DWORD>(it->second);
        process.setCreateProcessArgumentsModifier(
            [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
    }
#else
    (void)process;
    (void)options;
#endif
}

} // namespace orthavel::console
