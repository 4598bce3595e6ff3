// The process entry: the self-test and the two installer switches, the payload waiting
// beside the program, then the command line or the window.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::launcher {

// A file of this name beside the executable marks an installed build.
inline constexpr std::string_view INSTALL_MARKER = "installed.marker";

// The whole process: locale, interrupt and marker set-up, main(), and the ending of stops
// and unhandled errors. Returns the exit status.
int run(int argc, char** argv);

// Chooses the road for the words after the program name; stops and errors pass through.
int main(const std::vector<std::string>& args);

// Reads the installed-build marker beside the program in `program_dir`: an installed build
// keeps its data files beside its executable, so that directory becomes the bundle
// directory unless the environment already names one.
void _apply_install_marker(const std::filesystem::path& program_dir);

void _attach_parent_console();
bool _console_usable();
void _unpack_installer_payload();
int _unpack_only();
int _remove_payload_only();
int _selftest();

// The no-argument start: the window, through the window module; its status.
int _window();
// A start with apart::COMMAND first: the one job named after it, for the window that started
// this process (apart::run); its status, 2 for a job it does not know.
int _apart_job(const std::vector<std::string>& args);

// The last line of the report of an unhandled error: kind, ": ", message.
std::string _error_line(const std::exception& error);

// ---- Self-test -------------------------------------------------------------------------

struct Check {
    std::string name;
    bool ok = false;
    std::string detail;

    bool operator==(const Check&) const = default;
};

using Probe = std::function<std::string()>;

// Runs the probe: its text passes, an ordinary error fails with "<kind>: <message>".
Check check(const std::string& name, const Probe& func);

// Header values: whether this is a packaged build and its data directory.
bool _packaged();
std::optional<std::filesystem::path> _packaged_dir();
// The five header lines, each with its line end.
std::string _header();
// The empty line, one line per check, the empty line and the summary; returns the status.
int _write_results(std::ostream& out, const std::vector<Check>& checks);

// Labels of the two binding checks.
inline constexpr const char* ENGINE_BINDING_LABEL = "привязка Vosk загружается";
inline constexpr const char* AUDIO_BINDING_LABEL = "привязка PortAudio загружается";
inline constexpr const char* LOCK_LABEL = "замок единственного экземпляра";

// The twelve probed checks of the report, in order (label, probe).
std::vector<std::pair<std::string, Probe>> _probes();

// The report to `out`, with the given probes in place of the standard ones.
int _selftest_with(std::ostream& out, const std::vector<std::pair<std::string, Probe>>& probes);

std::string _path_text(const std::filesystem::path& path);
std::string file_report(const std::filesystem::path& path);
std::string locales_dir_report();

std::string engine_binding_load();
std::string audio_binding_load();
std::string model_load();
std::string qt_check();
std::string QtCore_version();
std::string taskbar_identity();
// "свободен" or "занят другим процессом".
std::string _lock_state();

} // namespace orthavel::launcher
