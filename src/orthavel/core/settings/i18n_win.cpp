// The user's interface language as Windows reports it.
#include "orthavel/core/settings/i18n_platform.h"

#include <windows.h>

namespace orthavel::i18n::platform {

std::optional<unsigned> ui_language_id() {
    return GetUserDefaultUILanguage();
}

} // namespace orthavel::i18n::platform
