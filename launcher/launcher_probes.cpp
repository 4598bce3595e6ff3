// The self-test's checks that call the toolkit's core library (the model loader, the
// single-instance lock): the program's own process runs them from the commands module.
#include "launcher.h"

#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"

#include <QtGlobal>

#include <stdexcept>

namespace orthavel::launcher {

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

std::string _lock_state() {
    single_instance::SingleInstance guard;
    if (guard.acquire()) {
        guard.release();
        return "свободен";
    }
    return "занят другим процессом";
}

} // namespace orthavel::launcher
