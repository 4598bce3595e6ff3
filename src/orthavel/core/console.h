// Console output in UTF-8, and child processes that never open a window.
#pragma once

#include <map>
#include <string>
#include <string_view>

class QProcess;

namespace orthavel::console {

enum class Stream { out, err };

// Where every line the core prints goes: standard output and error (std::cout and std::cerr)
// unless replaced, so that the window and the tests can take those lines. Calls are
// serialised; a sink never throws.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes the bytes as given and flushes them.
    virtual void write(Stream stream, std::string_view text) = 0;
};

// The text through the current sink, flushed.
void write(Stream stream, std::string_view text);
// The text and one line end through the current sink, flushed.
void line(Stream stream, std::string_view text);

// Puts a sink in place for its own lifetime, then the one before it again.
class ScopedSink {
public:
    explicit ScopedSink(Sink& sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    Sink* _previous;
};

// Switches the console and the standard streams to UTF-8; never fails.
void setup_console();

// Qt's own messages for the rest of the process: its debug and info notes and the notes about
// a fallback it chose itself are dropped; warnings and worse reach standard error through the
// sink as whole lines, after standard output, so they never land inside a line of a report.
void install_qt_message_handler();

// Extra start options for a child process (option name to value); a new map every call.
// On Windows {"creationflags": CREATE_NO_WINDOW}; elsewhere empty.
using SubprocessOptions = std::map<std::string, unsigned long>;
SubprocessOptions hidden_subprocess_kwargs();

// Applies such options to a process before it starts.
void apply_subprocess_options(QProcess& process, const SubprocessOptions& options);

} // namespace orthavel::console
