#include "launcher.h"
#include "module_entry.h"
#include "orthavel/window/main/window_module.h"

#include "orthavel/cli/cli.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/install/payload.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::launcher {

namespace {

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
    // A job for a window of the program, before anything else: nothing is unpacked or set up.
    if (!args.empty() && args[0] == apart::COMMAND)
        return _apart_job(args);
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

int _apart_job(const std::vector<std::string>& args) {
    const std::string job = args.size() > 1 ? args[1] : std::string();
    if (job == portaudio_lib::PROBE_JOB && args.size() == 3)
        return apart::answer([&] { return portaudio_lib::_probe_here(args[2]); });
    if (job == updater::GET_JOB && args.size() == 5)
        return apart::answer([&] { return updater::_get_here(args[2], args[3], args[4]); });
    std::cerr << "Неизвестная задача: " << job << '\n';
    return 2;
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

std::string window_module_file() {
    return "lib" + brand::EXE_NAME() + "-window.so";
}

const WindowEntry& window_module() {
    // The widget stack's calls bound as they come: binding them all at the open costs more
    // than the calls the first frame makes.
    static const WindowEntry* entry = open_module_entry<WindowEntry>(
        window_module_file(), "оконная часть программы", WINDOW_ENTRY_SYMBOL, WINDOW_ENTRY_VERSION,
        "Оконная часть программы другой версии: ", dynlib::Binding::at_first_call);
    return *entry;
}

} // namespace orthavel::launcher
