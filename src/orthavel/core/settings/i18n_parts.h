// What the files of the i18n unit share among themselves; no other unit includes it.
#pragma once

#include "orthavel/core/settings/i18n.h"

#include <optional>
#include <string>
#include <string_view>

namespace orthavel::i18n {

// Where the dictionary of a language is: "<code>.json" in LOCALES_DIR().
std::filesystem::path _dictionary_path(const std::string& lang);

// A count field's text ("n, plural, one {…} other {…}") filled with its form, or no value when
// the field is no count field. Throws std::invalid_argument for a malformed one.
std::optional<std::string> _plural_field(std::string_view field, const Values& values,
                                         std::string_view lang);

} // namespace orthavel::i18n
