// The system calls of the console unit: console_win.cpp on Windows, console.cpp elsewhere.
#pragma once

#include <string_view>

namespace orthavel::console::platform {

// Sets the console's input and output code pages to UTF-8; nothing where there are none.
void use_utf8_console();
// The process creation flag that keeps a child's console window hidden; 0 where none is needed.
unsigned long no_window_flag();
// The descriptor of standard output; negative when it has none.
int stdout_descriptor();
bool is_terminal(int descriptor);
// Takes on the parent's console, or a new one, and points the standard streams at it.
void attach_console();
void ignore_broken_pipe();
void write_error_now(std::string_view text) noexcept;
// Installs `handler` for Ctrl+C; the handling before, or null when nothing was installed.
void* install_interrupt(void (*handler)(int));
// Puts back what install_interrupt returned, and frees it.
void restore_interrupt(void* saved);

} // namespace orthavel::console::platform
