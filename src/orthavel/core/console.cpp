#include "orthavel/core/console.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orthavel::console {

void setup_console() {
#ifdef _WIN32
    // Both fail quietly in a process without a console, which is fine.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
#endif
    // The standard streams write the bytes they are given whatever the locale, and every
    // text of ours is UTF-8 already, so the streams themselves need no switch.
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
