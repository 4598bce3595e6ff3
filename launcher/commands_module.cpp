// The module's side: the real takes and checks, under the names the program's own process
// gives its stand-ins (commands_forward.cpp). Only the entry is exported, so the module's
// calls to them stay inside it.
#include "commands_module.h"
#include "launcher.h"

#include "orthavel/core/platform/console.h"

namespace {

const orthavel::launcher::CommandsEntry entry{orthavel::launcher::COMMANDS_ENTRY_VERSION,
                                              orthavel::cli::_cmd_file,
                                              orthavel::cli::_cmd_mic,
                                              orthavel::cli::_cmd_system,
                                              orthavel::launcher::model_load,
                                              orthavel::launcher::_lock_state};

} // namespace

extern "C" __attribute__((visibility("default"))) const orthavel::launcher::CommandsEntry*
orthavel_commands_entry() {
    // The program's own process has no toolkit of its own: the module routes its messages.
    orthavel::console::install_qt_message_handler();
    return &entry;
}
