/*
 * Walks UTF-8 text by character to check, repair and trim it, and converts it to and from file
 * paths. strict_at wraps ICU's decoder and is the shared judge of validity: the two replacing
 * functions and is_encodable step through the text by the length it reports. unfinished_tail works
 * on raw bytes instead, to tell a character cut off at the end from one that is broken. The
 * functions share no state.
 */
#include "orthavel/core/text/utf8text.h"

#include "orthavel/core/text/utf8text_parts.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orthavel::utf8text {

// Needs i < s.size(), as the decoder reads that byte unchecked. ICU signals an ill-formed sequence
// with a negative value, and len then covers the bytes it consumed, at least one, so callers'
// loops move on. A real U+FFFD in the text decodes with replaced false, which is why the flag
// exists.
char32_t strict_at(std::string_view s, std::size_t i, std::size_t& len, bool& replaced) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(bytes, at, static_cast<std::int32_t>(s.size()), c);
    len = static_cast<std::size_t>(at) - i;
    replaced = c < 0;
    return replaced ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    char buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
    // ICU sets the error for a surrogate or a value past U+10FFFF; out is then left as it was.
    if (!error)
        out.append(buf, static_cast<std::size_t>(len));
}

// Returns a view into s, so the caller's text must outlive it. Text of nothing but spaces gives an
// empty view.
std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_space(decode_at(s, begin, len)))
            break;
        begin += len;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
    // character stopped. In "  a b " begin is 2 and end stops at 5, giving "a b".
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = decode_at(s, i, len);
        i += len;
        if (!is_space(c))
            end = i;
    }
    return s.substr(begin, end - begin);
}

// One U+FFFD stands for each ill-formed sequence, whatever its length: a cut-off E2 82 at the end
// becomes one mark. The result can be longer than the input, as the mark takes three bytes.
std::string replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, len = 1; i < s.size(); i += len) {
        bool replaced = false;
        const char32_t c = strict_at(s, i, len, replaced);
        if (replaced)
            append_utf8(out, c);
        else
            out.append(s.substr(i, len));
    }
    return out;
}

std::string replace_unencodable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        bool replaced = false;
        strict_at(s, i, len, replaced);
        if (replaced)
            out.append(len, '?');
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

bool is_encodable(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        // Tests eight bytes at once: the mask picks each byte's top bit, which is clear in ASCII.
        // memcpy allows the read at any alignment.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        // The characters of this window one by one, without asking for a whole ASCII window
        // before each: most text that is not all ASCII has a non-ASCII byte in every window.
        for (const std::size_t window = std::min(n, i + 8); i < window;) {
            // A character that starts near the window's edge may carry i past it; the next window
            // then begins after that character, never inside it.
            const auto b = static_cast<std::uint8_t>(s[i]);
            if (b < 0x80) {
                ++i;
                continue;
            }
            // A two-byte character (Cyrillic, Greek, accented Latin) needs no decoder.
            if (b >= 0xC2 && b <= 0xDF && i + 1 < n &&
                (static_cast<std::uint8_t>(s[i + 1]) & 0xC0) == 0x80) {
                i += 2;
                continue;
            }
            // Longer characters and doubtful bytes land here, including C0 and C1, which could
            // only start overlong forms.
            std::size_t len = 1;
            bool replaced = false;
            strict_at(s, i, len, replaced);
            if (replaced)
                return false;
            i += len;
        }
    }
    return true;
}

// Returns how many final bytes begin a character that more input could complete, or 0. Three steps
// back are enough, since an unfinished character has at most three of its four bytes. After "a",
// the bytes E2 82 give 2: the lead needs three and has two.
std::size_t unfinished_tail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto lead = static_cast<std::uint8_t>(s[s.size() - back]);
        if ((lead & 0xC0) == 0x80)
            continue; // a continuation byte: its lead lies further back
        const std::size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
        // The last character is complete, or the byte is ASCII or can start no character; there is
        // nothing to wait for.
        if (need <= back)
            return 0;
        // ED A0 would be a surrogate, so no further byte can make it valid and it does not count
        // as unfinished.
        if (back >= 2) {
            // The second byte's range depends on the lead (no overlong form, no surrogate,
            // nothing past U+10FFFF).
            const auto second = static_cast<std::uint8_t>(s[s.size() - back + 1]);
            const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    return 0;
}

std::string from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Going through char8_t tells the path that the bytes are UTF-8; plain char would be read in the
// system's own narrow encoding, which on Windows may differ.
std::filesystem::path to_path(std::string_view text) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

#ifndef _WIN32
// Windows has rules of its own (utf8text_win.cpp).
bool names_ignore_case() {
    return false;
}

bool is_path_separator(char c) {
    return c == '/';
}

bool paths_have_drives() {
    return false;
}

std::string_view line_end() {
    return "\n";
}
#endif

} // namespace orthavel::utf8text
