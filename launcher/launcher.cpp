#include "launcher.h"
#include "orthavel/window/main/window_module.h"

#include "orthavel/cli/cli.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/install/payload.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::launcher {

namespace {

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

fs::file_status status_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec && !quiet_status_error(ec))
        throw fs::filesystem_error("не удалось прочитать состояние", path, ec);
    return ec ? fs::file_status(fs::file_type::not_found) : st;
}

bool json_name(const std::string& name) {
    if (name.size() < 5)
        return false;
    std::string tail = name.substr(name.size() - 5);
    if (utf8text::names_ignore_case())
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".json";
}

extern "C" void on_interrupt(int) {
    // Nothing handled Ctrl+C: end as an interrupted program ends.
    static const char text[] = "\nKeyboardInterrupt: прервано с клавиатуры\n";
    console::write_error_now(std::string_view(text, sizeof text - 1));
    std::_Exit(130);
}

} // namespace

// ---- Entry -----------------------------------------------------------------------------

void _apply_install_marker(const fs::path& program_dir) {
    std::error_code ec;
    if (!fs::is_regular_file(program_dir / std::string(INSTALL_MARKER), ec))
        return;
    models::set_installed_build(true);
    brand::offer_bundle_dir(program_dir);
}

std::string _error_line(const std::exception& error) {
    return errors::kind_and_message(error);
}

int run(int argc, char** argv) {
    engine::keep_c_numeric();
    console::install_qt_message_handler();
    std::signal(SIGINT, on_interrupt);
    // A reader that went away makes a write fail, never ends the process: the installer
    // actions and every printed line rely on that.
    console::ignore_broken_pipe();
    const fs::path exe = payload::executable_path();
    if (!exe.empty())
        _apply_install_marker(exe.parent_path());
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    try {
        return main(args);
    } catch (const cli::Stop& stop) {
        std::cout.flush();
        if (stop.message()) {
            std::cerr << *stop.message() << '\n';
            std::cerr.flush();
            return 1;
        }
        return stop.status();
    } catch (const errors::StopRequest& stop) {
        std::cout.flush();
        std::cerr << stop.message() << '\n';
        std::cerr.flush();
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Программа остановлена ошибкой, которую ничто не обработало:\n"
                  << _error_line(e) << '\n';
        std::cerr.flush();
        return 1;
    } catch (...) {
        std::cout.flush();
        std::cerr << "Программа остановлена ошибкой, которую ничто не обработало:\n"
                  << "unknown: ошибка неизвестного вида\n";
        std::cerr.flush();
        return 1;
    }
}

int main(const std::vector<std::string>& args) {
    if (args.size() == 1) {
        if (args[0] == "--selftest") {
            _attach_parent_console();
            console::setup_console();
            return _selftest();
        }
        if (args[0] == "--unpack-payload") {
            _attach_parent_console();
            return _unpack_only();
        }
        if (args[0] == "--remove-payload") {
            _attach_parent_console();
            return _remove_payload_only();
        }
    }
    _unpack_installer_payload();
    if (!args.empty()) {
        _attach_parent_console();
        console::setup_console();
        // `gui-qt` opens the same window; it reaches the widget stack only when it runs.
        cli::set_window_runner([] { return window_module().main(std::nullopt); });
        cli::main(args);
        return 0;
    }
    return _window();
}

int _window() {
    return window_module().main(std::vector<std::string>{});
}

bool _console_usable() {
    return console::usable();
}

void _attach_parent_console() {
    console::attach_parent_console();
}

void _unpack_installer_payload() {
    const auto report = payload::unpack_payload();
    if (report && !report->empty())
        console::line(console::Stream::out, *report);
}

namespace {

// An installer runs these without a console: a stream that cannot be written must not turn
// the action into a failed installation.
int installer_action(std::optional<std::string> (*action)()) {
    try {
        console::setup_console();
    } catch (...) {
    }
    const auto report = action();
    // The console's output never throws, and a failed write leaves the stream usable.
    if (report && !report->empty())
        console::line(console::Stream::out, *report);
    return 0;
}

} // namespace

int _unpack_only() {
    return installer_action([] { return payload::unpack_payload(); });
}

int _remove_payload_only() {
    return installer_action([] { return payload::remove_installed_payload(); });
}

// ---- Self-test runner ------------------------------------------------------------------

Check check(const std::string& name, const Probe& func) {
    try {
        return {name, true, func()};
    } catch (const cli::Stop&) {
        throw;
    } catch (const std::exception& e) {
        return {name, false, errors::kind_and_message(e)};
    }
}

bool _packaged() {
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
    out += padded("qt_build") + QT_VERSION_STR + "\n";
    return out;
}

int _write_results(std::ostream& out, const std::vector<Check>& checks) {
    out << "\n";
    int failed = 0;
    for (const auto& c : checks) {
        out << "[" << (c.ok ? "OK  " : "FAIL") << "] " << c.name << ": " << c.detail << "\n";
        if (!c.ok)
            ++failed;
    }
    out << "\n";
    out << "Итог: "
        << (failed == 0 ? std::string("всё в порядке") : "проблем: " + std::to_string(failed))
        << "\n";
    out.flush();
    return failed > 0 ? 1 : 0;
}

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
    out.flush();
    for (const auto& [name, func] : probes)
        checks.push_back(check(name, func));
    const std::string lock_state = _lock_state();
    checks.push_back(check(LOCK_LABEL, [&] { return lock_state; }));
    return _write_results(out, checks);
}

int _selftest() {
    return _selftest_with(std::cout, _probes());
}

std::string _lock_state() {
    single_instance::SingleInstance guard;
    if (guard.acquire()) {
        guard.release();
        return "свободен";
    }
    return "занят другим процессом";
}

// ---- Path and translation reports ------------------------------------------------------

std::string _path_text(const fs::path& path) {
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
    if (fs::is_regular_file(st))
        return shown + " — есть (" + std::to_string(fs::file_size(path)) + " байт)";
    if (fs::is_directory(st)) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(utf8text::from_path(entry.path().filename()));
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
        names.clear();
    }
    std::sort(names.begin(), names.end());
    return shown +
           " — есть: " + (names.empty() ? std::string("нет *.json") : cli::join(names, ", "));
}

// ---- Probes ----------------------------------------------------------------------------

std::string engine_binding_load() {
    engine::api();
    return engine::loaded_path();
}

std::string audio_binding_load() {
    const portaudio_lib::Api& api = portaudio_lib::api();
    const std::string file = dynlib::file_of(reinterpret_cast<const void*>(api.initialize));
    return file.empty() ? portaudio_lib::LIBRARY_FILE : file;
}

std::string model_load() {
    const auto langs = models::installed_langs();
    if (langs.empty())
        return "моделей на машине нет — проверка пропущена";
    const std::string& lang = langs.front();
    const models::ModelEntry* entry = models::registry_entry(lang);
    const std::optional<std::string> size =
        entry && entry->small ? std::optional<std::string>("small") : std::nullopt;
    try {
        engine::ModelPtr model = models::load_model(std::nullopt, lang, size, false);
    } catch (const errors::StopRequest& stop) {
        // A missing model is this check's failure, never the end of the report.
        throw std::runtime_error(stop.message());
    }
    return lang + "/" + size.value_or("any") + ": Model";
}

std::string QtCore_version() {
    return qVersion();
}

std::string qt_check() {
    return window_module().qt_check();
}

std::string taskbar_identity() {
    return window_module().taskbar_identity();
}

std::string window_module_file() {
    return "lib" + brand::EXE_NAME() + "-window.so";
}

const WindowEntry& window_module() {
    static const WindowEntry* entry = [] {
        // The widget stack's calls bound as they come: binding them all at the open costs
        // more than the calls the first frame makes.
        const dynlib::Library lib(window_module_file(), "оконная часть программы",
                                  "Переустановите программу: файл должен лежать рядом с ней.",
                                  dynlib::Binding::at_first_call);
        using EntryFn = const WindowEntry* (*)();
        EntryFn get = nullptr;
        lib.bind(get, WINDOW_ENTRY_SYMBOL);
        const WindowEntry* e = get();
        if (!e || e->version != WINDOW_ENTRY_VERSION)
            throw dynlib::LibraryMissing("Оконная часть программы другой версии: " + lib.path());
        return e;
    }();
    return *entry;
}

} // namespace orthavel::launcher
