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

std::u32string code_points(std::string_view s) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.length()));
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    return out;
}

std::string from_code_points(std::u32string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                  static_cast<int32_t>(s.size()))
        .toUTF8String(out);
    return out;
}

} // namespace orthavel::utf8text
