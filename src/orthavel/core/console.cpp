#include "orthavel/core/console.h"

#include <QProcess>
#include <QtGlobal>

#include <array>
#include <cstdio>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orthavel::console {

namespace {

// Through std::cout and std::cerr, the streams the command line writes to as well, so that
// the core's lines and the command line's keep their order whatever buffers either side.
class StandardStreams final : public Sink {
public:
    void write(Stream stream, std::string_view text) override {
        std::ostream& os = stream == Stream::out ? std::cout : std::cerr;
        try {
            os.write(text.data(), static_cast<std::streamsize>(text.size()));
            os.flush();
        } catch (...) {
        }
        // A reader that went away fails this write; it must not silence the ones after it.
        os.clear();
    }
};

std::recursive_mutex& sink_lock() {
    static std::recursive_mutex lock;
    return lock;
}

Sink*& current_sink() {
    static StandardStreams standard;
    static Sink* sink = &standard;
    return sink;
}

} // namespace

void write(Stream stream, std::string_view text) {
    const std::lock_guard guard(sink_lock());
    current_sink()->write(stream, text);
}

void line(Stream stream, std::string_view text) {
    const std::lock_guard guard(sink_lock());
    std::string whole(text);
    whole += '\n';
    current_sink()->write(stream, whole);
}

ScopedSink::ScopedSink(Sink& sink) {
    const std::lock_guard guard(sink_lock());
    _previous = current_sink();
    current_sink() = &sink;
}

ScopedSink::~ScopedSink() {
    const std::lock_guard guard(sink_lock());
    current_sink() = _previous;
}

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
