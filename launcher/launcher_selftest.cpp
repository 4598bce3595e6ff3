// The self-test: the report of what this installation finds and loads.
#include "launcher.h"
#include "orthavel/window/main/window_module.h"

#include "orthavel/cli/cli.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/install/payload.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::launcher {

namespace {

// Pads by bytes, which equals columns for the ASCII labels of the header: "packaged" has 8, so it
// gets 4 spaces and then "= ". A label of 12 or more is never cut; the sign follows it directly.
std::string padded(std::string_view label) {
    std::string out(label);
    if (out.size() < 12)
        out.append(12 - out.size(), ' ');
    return out + "= ";
}

// Absent, a dangling link or a loop: "not there yet"; any other failure is an error.
bool quiet_status_error(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels;
}

// Lets a caller tell "not there" from "cannot be looked at": a refused directory throws, which
// check() turns into a FAIL line with the path and reason.
fs::file_status status_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec && !quiet_status_error(ec))
        throw fs::filesystem_error("не удалось прочитать состояние", path, ec);
    // A link loop is folded into not_found too, so callers have a single value to test for
    // absence.
    return ec ? fs::file_status(fs::file_type::not_found) : st;
}

// The length guard keeps size() - 5 from wrapping below zero. "ru.json" passes everywhere,
// "ru.JSON" just where utf8text::names_ignore_case() holds; the cast to unsigned char is needed
// because tolower is undefined for negative values.
bool json_name(const std::string& name) {
    if (name.size() < 5)
        return false;
    std::string tail = name.substr(name.size() - 5);
    if (utf8text::names_ignore_case())
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".json";
}

} // namespace

// ---- Self-test runner ------------------------------------------------------------------

Check check(const std::string& name, const Probe& func) {
    try {
        return {name, true, func()};
    } catch (const cli::Stop&) {
        // Stop derives from std::exception, so this handler has to stand first; below the other
        // one, a request to end the process would become an ordinary FAIL line.
        throw;
    } catch (const std::exception& e) {
        return {name, false, errors::kind_and_message(e)};
    }
}

bool _packaged() {
    // The marker is not read again here. run() offers the program's directory through
    // _apply_install_marker before main(), so the header must not be built earlier than that.
    return brand::bundle_dir().has_value();
}

std::optional<fs::path> _packaged_dir() {
    return brand::bundle_dir();
}

std::string _header() {
    std::string out = brand::NAME() + " " + brand::VERSION() + "\n";
    out += padded("packaged") + (_packaged() ? "True" : "False") + "\n";
    out += padded("executable") + utf8text::from_path(payload::executable_path()) + "\n";
    const auto dir = _packaged_dir();
    out += padded("bundle_dir") + (dir ? utf8text::from_path(*dir) : std::string("None")) + "\n";
    // The macro is fixed at compile time: this is the Qt the program was built against, while
    // QtCore_version() asks the library loaded at run time.
    out += padded("qt_build") + QT_VERSION_STR + "\n";
    return out;
}

int _write_results(std::ostream& out, const std::vector<Check>& checks) {
    out << "\n";
    int failed = 0;
    for (const auto& c : checks) {
        // "OK" is padded to the four letters of "FAIL", which keeps the check names in one column.
        out << "[" << (c.ok ? "OK  " : "FAIL") << "] " << c.name << ": " << c.detail << "\n";
        if (!c.ok)
            ++failed;
    }
    out << "\n";
    out << "Итог: "
        << (failed == 0 ? std::string("всё в порядке") : "проблем: " + std::to_string(failed))
        << "\n";
    out.flush();
    // The status is 1 however many checks failed: three failures print "проблем: 3" and still
    // return 1.
    return failed > 0 ? 1 : 0;
}

// Building the table runs no probe; the functions are called later, one by one, in this order. A
// probe passes by returning text and fails by throwing, so a bad finding has to be thrown to
// count.
std::vector<std::pair<std::string, Probe>> _probes() {
    return {
        {ENGINE_BINDING_LABEL, engine_binding_load},
        {AUDIO_BINDING_LABEL, audio_binding_load},
        {"каталог переводов", locales_dir_report},
        {"языки интерфейса", [] { return cli::join(i18n::available(), ", "); }},
        {"конфиг", [] { return file_report(config::default_config_path()); }},
        {"history.db", [] { return file_report(storage::default_db_path()); }},
        {"каталог моделей", [] { return file_report(models::DEFAULT_MODEL_DIR()); }},
        {"каталог текстов", [] { return file_report(models::DEFAULT_OUTPUT_DIR()); }},
        {"модели в каталоге",
         [] {
             const auto langs = models::installed_langs();
             // Having no models is a valid state of a fresh installation, so it is a text and not
             // a failure; model_load treats it the same way.
             return langs.empty() ? std::string("нет") : cli::join(langs, ", ");
         }},
        {"модель загружается", model_load},
        {"Qt инициализируется", qt_check},
        {"идентификатор панели задач", taskbar_identity},
    };
}

int _selftest_with(std::ostream& out, const std::vector<std::pair<std::string, Probe>>& probes) {
    std::vector<Check> checks;
    out << _header();
    // The header goes out before the first probe, so it is already visible if loading a library or
    // a model takes long or brings the process down.
    out.flush();
    for (const auto& [name, func] : probes)
        checks.push_back(check(name, func));
    // The lock check is added after whichever probes were given, so the standard twelve make
    // thirteen lines. A lock held by another process still counts as OK, because _lock_state()
    // returns text for both cases.
    checks.push_back(check(LOCK_LABEL, [] { return _lock_state(); }));
    return _write_results(out, checks);
}

int _selftest() {
    return _selftest_with(std::cout, _probes());
}

// ---- Path and translation reports ------------------------------------------------------

std::string _path_text(const fs::path& path) {
    // Rebuilds the path without touching the disk: "models/./ru/" becomes "models/ru", and an
    // empty path becomes ".". A ".." part is kept, since dropping it together with its parent
    // could name another place when that parent is a link.
    fs::path out = path.root_path();
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".")
            out /= part;
    if (out.empty())
        out = ".";
    return utf8text::from_path(out.make_preferred());
}

std::string file_report(const fs::path& path) {
    const std::string shown = _path_text(path);
    const fs::file_status st = status_of(path);
    // The size is read after the status, so a file removed in between makes file_size throw and
    // the check fail.
    if (fs::is_regular_file(st))
        return shown + " — есть (" + std::to_string(fs::file_size(path)) + " байт)";
    if (fs::is_directory(st)) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(utf8text::from_path(entry.path().filename()));
        // Directory iteration has no defined order; sorting keeps reports comparable between runs.
        std::sort(names.begin(), names.end());
        return shown +
               " — есть: " + (names.empty() ? std::string("пустой") : cli::join(names, ", "));
    }
    return shown + " — ещё нет (создастся при первом использовании)";
}

std::string locales_dir_report() {
    const fs::path dir = i18n::LOCALES_DIR();
    const std::string shown = _path_text(dir);
    std::error_code ec;
    // Unlike file_report, a failure to read the state is not thrown here: it reads as a missing
    // directory.
    if (!fs::is_directory(dir, ec))
        return shown + " — каталог отсутствует";
    std::vector<std::string> names;
    try {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = utf8text::from_path(entry.path().filename());
            if (json_name(name))
                names.push_back(name);
        }
    } catch (const fs::filesystem_error&) {
        // Advancing the iterator can throw halfway. The names gathered so far are dropped, so the
        // report never shows a partial list as the full one.
        names.clear();
    }
    std::sort(names.begin(), names.end());
    return shown +
           " — есть: " + (names.empty() ? std::string("нет *.json") : cli::join(names, ", "));
}

// ---- Probes ----------------------------------------------------------------------------

std::string engine_binding_load() {
    // Called for its effect, with the result unused: the path is asked for only after the engine's
    // calls have been obtained.
    engine::api();
    return engine::loaded_path();
}

std::string audio_binding_load() {
    const portaudio_lib::Api& api = portaudio_lib::api();
    // The address of one bound function is enough to ask which file it came from. When no file is
    // found for it, the report falls back to the library's plain name.
    const std::string file = dynlib::file_of(reinterpret_cast<const void*>(api.initialize));
    return file.empty() ? portaudio_lib::LIBRARY_FILE : file;
}

std::string qt_check() {
    return window_module().qt_check();
}

std::string taskbar_identity() {
    // Either window probe may be the one that opens the module. If opening throws, the static in
    // window_module() stays uninitialised, so the next probe tries again and reports its own
    // failure.
    return window_module().taskbar_identity();
}

} // namespace orthavel::launcher
