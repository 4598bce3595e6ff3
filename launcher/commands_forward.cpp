// The program's own stand-ins for what lives in the commands module: each loads the module on
// first use and runs the real one there.
#include "commands_module.h"
#include "launcher.h"
#include "module_entry.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"

namespace orthavel::launcher {

std::string commands_module_file() {
    return "lib" + brand::EXE_NAME() + "-commands.so";
}

const CommandsEntry& commands_module() {
    static const CommandsEntry* entry = open_module_entry<CommandsEntry>(
        commands_module_file(), "часть программы для записи и проверки", COMMANDS_ENTRY_SYMBOL,
        COMMANDS_ENTRY_VERSION,
        "Часть программы для записи другой версии: ", dynlib::Binding::at_open);
    return *entry;
}

std::string model_load() {
    return commands_module().model_load();
}

std::string _lock_state() {
    return commands_module().lock_state();
}

} // namespace orthavel::launcher

namespace orthavel::cli {

void _cmd_file(const ParseResult& args, config::Config& cfg, Io& io) {
    launcher::commands_module().file(args, cfg, io);
}

void _cmd_mic(const ParseResult& args, config::Config& cfg, Io& io) {
    launcher::commands_module().mic(args, cfg, io);
}

void _cmd_system(const ParseResult& args, config::Config& cfg, Io& io) {
    launcher::commands_module().system(args, cfg, io);
}

} // namespace orthavel::cli
