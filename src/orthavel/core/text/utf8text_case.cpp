// Case mapping of whole texts, by Unicode's full rules.
#include "orthavel/core/text/utf8text.h"

#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace orthavel::utf8text {

namespace {

// The root locale named by its text: a Locale object would build ICU's whole cache of them.
constexpr const char* ROOT = "";

template <typename Map> std::string mapped(std::string_view s, Map map) {
    const icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    icu::UnicodeString out;
    // Room for the usual case; a text that grows more is mapped again at its measured length.
    int32_t capacity = in.length() + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t length =
            map(out.getBuffer(capacity), capacity, in.getBuffer(), in.length(), ROOT, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.releaseBuffer(0);
            capacity = length;
            continue;
        }
        out.releaseBuffer(U_SUCCESS(err) ? length : 0);
        break;
    }
    std::string text;
    out.toUTF8String(text);
    return text;
}

} // namespace

// Full Unicode case mapping, as a user may type any script into a field.
std::string upper(std::string_view s) {
    return mapped(s, u_strToUpper);
}

std::string lower(std::string_view s) {
    return mapped(s, u_strToLower);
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
