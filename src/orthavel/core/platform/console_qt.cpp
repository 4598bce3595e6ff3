// What the console unit does for Qt: its messages, and the start options of its processes.
#include "orthavel/core/platform/console.h"

#include <QProcess>
#include <QtGlobal>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#if defined(__linux__)
#include <csignal>

#include <sys/prctl.h>
#endif

namespace orthavel::console {

namespace {

// Notes of Qt's about a choice it made on its own and that needs nothing from the user.
constexpr std::array<std::string_view, 1> kFallbackNotes = {
    "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to ",
};

void qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const std::string text = message.toStdString();
    for (std::string_view note : kFallbackNotes)
        if (text.starts_with(note))
            return;
    std::cout.flush();
    std::fflush(stdout);
    line(Stream::err, text);
}

} // namespace

void install_qt_message_handler() {
    qInstallMessageHandler(qt_message);
}

void apply_subprocess_options(QProcess& process, const SubprocessOptions& options) {
    // The toolkit has this hook on Windows only, so the choice stays here, beside it.
#ifdef _WIN32
    auto it = options.find("creationflags");
    if (it != options.end()) {
        const unsigned long flags = it->second;
        process.setCreateProcessArgumentsModifier(
            [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
    }
#else
    (void)options;
#if defined(__linux__)
    // A helper left running by a killed program would go on writing files nobody finishes.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#else
    (void)process;
#endif
#endif
}

} // namespace orthavel::console
