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

// Whether standard output goes anywhere (a program started from a GUI shell on Windows has
// no console); when it does not, the console of the parent, or a new one, is taken on.
bool usable();
void attach_parent_console();

// Whether standard output is a terminal (where a line can be rewritten in place).
bool stdout_is_terminal();

// A reader that went away makes a write fail instead of ending the process.
void ignore_broken_pipe();

// Writes straight to standard error's descriptor, safe inside a signal handler.
void write_error_now(std::string_view text) noexcept;

// Ctrl+C calls `handler` (which may only set flags) while the scope lives; the handling
// before comes back when it ends.
class InterruptScope {
public:
    explicit InterruptScope(void (*handler)(int));
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    bool installed() const { return _saved != nullptr; }

private:
    void* _saved; // the handling before, as the system keeps it
};

// Qt's own messages for the rest of the process: its debug and info notes and the notes about
// a fallback it chose itself are dropped; warnings and worse reach standard error through the
// sink as whole lines, after standard output, so they never land inside a line of a report.
void install_qt_message_handler();

// Extra start options for a child process (option name to value); a new map every call.
// On Windows {"creationflags": CREATE_NO_WINDOW}; elsewhere empty.
using SubprocessOptions = std::map<std::string, unsigned long>;
SubprocessOptions hidden_subprocess_kwargs();

// Applies such options to a process before it starts. On Linux the child also ends with the
// program, however the program ends.
void apply_subprocess_options(QProcess& process, const SubprocessOptions& options);

} // namespace orthavel::console
