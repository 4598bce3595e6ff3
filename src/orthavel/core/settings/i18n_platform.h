// The interface language Windows is set to: i18n_win.cpp there, i18n.cpp elsewhere.
#pragma once

#include <optional>

namespace orthavel::i18n::platform {

// The language identifier of the user's interface (1049 for Russian); none where the system
// has no such setting.
std::optional<unsigned> ui_language_id();

} // namespace orthavel::i18n::platform
