// The console of Windows: UTF-8 code pages, a console taken on from the parent, hidden child
// windows, and Ctrl+C.
#include "orthavel/core/platform/console_platform.h"

#include <windows.h>

#include <io.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace orthavel::console::platform {

void use_utf8_console() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

unsigned long no_window_flag() {
    return CREATE_NO_WINDOW;
}

int stdout_descriptor() {
    return stdout ? _fileno(stdout) : -1;
}

bool is_terminal(int descriptor) {
    return descriptor >= 0 && _isatty(descriptor) != 0;
}

void attach_console() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole())
        return;
    FILE* stream = nullptr;
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
    std::cout.clear();
    std::cerr.clear();
}

void ignore_broken_pipe() {
    // Windows raises no signal for a closed pipe; the write just fails.
}

void write_error_now(std::string_view text) noexcept {
    _write(2, text.data(), static_cast<unsigned>(text.size()));
}

using Handler = void (*)(int);

void* install_interrupt(Handler handler) {
    const Handler previous = std::signal(SIGINT, handler);
    if (previous == SIG_ERR)
        return nullptr;
    return new Handler(previous);
}

void restore_interrupt(void* saved) {
    auto* previous = static_cast<Handler*>(saved);
    std::signal(SIGINT, *previous);
    delete previous;
}

} // namespace orthavel::console::platform
