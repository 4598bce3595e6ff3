#include "orthavel/core/platform/console.h"

#include "orthavel/core/platform/console_platform.h"
#include "orthavel/core/text/utf8text.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#ifndef _WIN32
#include <csignal>
#include <cstdio>

#include <signal.h>
#include <unistd.h>
#endif

namespace orthavel::console {

namespace {

// A standard stream as a UTF-8 stream with replacement: a byte that is no part of a
// well-formed sequence reaches the stream's own buffer as "?". Nothing is held back but the
// start of a character that a write cut short, until the next write brings its rest or a
// flush gives it up. Unbuffered otherwise, so the order against the other stream stays.
class Utf8Guard final : public std::streambuf {
public:
    explicit Utf8Guard(std::streambuf* target) : _target(target) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return sync() == 0 ? traits_type::not_eof(ch) : traits_type::eof();
        const char c = traits_type::to_char_type(ch);
        return put(std::string_view(&c, 1)) ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return put(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
    }

    int sync() override {
        const std::lock_guard lock(_mutex);
        bool ok = true;
        if (!_held.empty()) {
            ok = forward(std::string(_held.size(), '?'));
            _held.clear();
        }
        return _target->pubsync() == 0 && ok ? 0 : -1;
    }

private:
    bool put(std::string_view s) {
        const std::lock_guard lock(_mutex);
        if (_held.empty()) {
            // The usual case, whole well-formed text, goes out without a copy.
            const std::size_t cut = s.size() - utf8text::unfinished_tail(s);
            const std::string_view whole = s.substr(0, cut);
            const bool ok = utf8text::is_encodable(whole)
                                ? forward(whole)
                                : forward(utf8text::replace_unencodable(whole));
            _held.assign(s.substr(cut));
            return ok;
        }
        std::string text = std::move(_held);
        text.append(s);
        const std::size_t cut = text.size() - utf8text::unfinished_tail(text);
        _held = text.substr(cut);
        text.resize(cut);
        return forward(utf8text::replace_unencodable(text));
    }

    bool forward(std::string_view text) {
        return _target->sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
               static_cast<std::streamsize>(text.size());
    }

    std::streambuf* const _target;
    std::string _held;
    std::mutex _mutex;
};

// Puts a guard in front of the stream's buffer unless one is there already. Guards live for
// the rest of the process: a stream may still flush through one at exit.
void guard(std::ostream& stream) {
    static std::mutex lock;
    const std::lock_guard hold(lock);
    std::streambuf* current = stream.rdbuf();
    if (current && !dynamic_cast<Utf8Guard*>(current))
        stream.rdbuf(new Utf8Guard(current));
}

// Through std::cout and std::cerr, the streams the command line writes to as well, so that
// the core's lines and the command line's keep their order whatever buffers either side.
class StandardStreams final : public Sink {
public:
    void write(Stream stream, std::string_view text) override {
        std::ostream& os = stream == Stream::out ? std::cout : std::cerr;
        guard(os);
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

void setup_console() {
    // Fails quietly in a process without a console, which is fine.
    platform::use_utf8_console();
    // The standard streams write bytes whatever the locale; only what is no UTF-8 (a file
    // name's stray byte, say) needs replacing, each stream on its own.
    guard(std::cout);
    guard(std::cerr);
}

bool usable() {
    return platform::stdout_descriptor() > 0;
}

void attach_parent_console() {
    if (!usable())
        platform::attach_console();
}

bool stdout_is_terminal() {
    return platform::is_terminal(platform::stdout_descriptor());
}

void ignore_broken_pipe() {
    platform::ignore_broken_pipe();
}

void write_error_now(std::string_view text) noexcept {
    platform::write_error_now(text);
}

InterruptScope::InterruptScope(void (*handler)(int))
    : _saved(platform::install_interrupt(handler)) {}

InterruptScope::~InterruptScope() {
    if (_saved)
        platform::restore_interrupt(_saved);
}

SubprocessOptions hidden_subprocess_kwargs() {
    if (const unsigned long flag = platform::no_window_flag())
        return {{"creationflags", flag}};
    return {};
}

#ifndef _WIN32
// Windows has its own console calls (console_win.cpp).
void platform::use_utf8_console() {}

unsigned long platform::no_window_flag() {
    return 0;
}

int platform::stdout_descriptor() {
    return stdout ? fileno(stdout) : -1;
}

bool platform::is_terminal(int descriptor) {
    return descriptor >= 0 && isatty(descriptor) != 0;
}

void platform::attach_console() {}

void platform::ignore_broken_pipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

void platform::write_error_now(std::string_view text) noexcept {
    [[maybe_unused]] const auto n = ::write(2, text.data(), text.size());
}

void* platform::install_interrupt(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    auto* previous = new struct sigaction();
    if (sigaction(SIGINT, &action, previous) != 0) {
        delete previous;
        return nullptr;
    }
    return previous;
}

void platform::restore_interrupt(void* saved) {
    auto* previous = static_cast<struct sigaction*>(saved);
    sigaction(SIGINT, previous, nullptr);
    delete previous;
}
#endif

} // namespace orthavel::console
