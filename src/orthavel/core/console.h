// Console output in UTF-8, and child processes that never open a window.
#pragma once

#include <map>
#include <string>

class QProcess;

namespace orthavel::console {

// Switches the console and the standard streams to UTF-8; never fails.
void setup_console();

// Extra start options for a child process (option name to value); a new map every call.
// On Windows {"creationflags": CREATE_NO_WINDOW}; elsewhere empty.
using SubprocessOptions = std::map<std::string, unsigned long>;
SubprocessOptions hidden_subprocess_kwargs();

// Applies such options to a process before it starts.
void apply_subprocess_options(QProcess& process, const SubprocessOptions& options);

} // namespace orthavel::console
