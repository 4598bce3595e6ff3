// Case mapping of whole texts, by Unicode's full rules.
#include "orthavel/core/text/utf8text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orthavel::utf8text {

// Full Unicode case mapping, as a user may type any script into a field.
std::string upper(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

} // namespace orthavel::utf8text
