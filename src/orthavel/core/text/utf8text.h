// UTF-8 text walked in place, where a byte that starts no well-formed sequence stands for
// itself (its own value as a code point), so that broken text is kept as it is; and the
// small text helpers every unit shares: white space, strip, quoting, paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orthavel::utf8text {

// White space: the controls 0x09-0x0D, the separators 0x1C-0x1F and Unicode's white space.
// Inline, as decode_at: a listing walks every character it shows through both.
constexpr bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at byte i; `len` gets the length of its sequence (1 for a stray
// byte).
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 1;
    len = 1;
    if (n == 1 || i + n > s.size())
        return b;
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80)
            return b;
        c = (c << 6) | (cb & 0x3F);
    }
    len = n;
    return c;
}

// The text without the white space (is_space) at its ends.
std::string_view strip(std::string_view s);

// The text in upper or lower case by Unicode's full mapping, independent of any locale.
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// The text's code points, each ill-formed part read as one U+FFFD (as replace_invalid), and
// code points back as UTF-8.
std::u32string code_points(std::string_view s);
std::string from_code_points(std::u32string_view s);

// The text with each ill-formed part (a stray byte, a cut or overlong sequence, a surrogate)
// replaced by U+FFFD, one per maximal ill-formed part, as a strict decoder reads it.
std::string replace_invalid(std::string_view s);

// The text as a UTF-8 stream with replacement writes it: every byte that is no part of a
// well-formed sequence (a stray byte, a cut or overlong sequence, an encoded surrogate) becomes
// "?", as a character that UTF-8 cannot encode does.
std::string replace_unencodable(std::string_view s);
// Whether replace_unencodable would leave the text as it is.
bool is_encodable(std::string_view s);

// How many bytes at the end of the text begin a well-formed sequence that the text cuts short
// (0 to 3): the rest of that character may still come.
std::size_t unfinished_tail(std::string_view s);

// What `quoted` escapes besides the quote, the backslash and the control characters.
enum class Escape {
    // Nothing else; a stray byte is copied as it is (the settings' messages).
    controls,
    // Every code point that is not printable (a control, format, surrogate, private-use or
    // unassigned one, a separator other than the space), as \xNN, \uNNNN or \U00NNNNNN;
    // broken text is read as by replace_invalid (device names).
    unprintable,
};

// The quoted form of a text: in single quotes, or in double quotes when it holds a single
// quote and no double one; that quote and the backslash escaped, \t, \n and \r, other control
// characters (C0, DEL, C1) as \xNN.
std::string quoted(std::string_view text, Escape escape = Escape::controls);

// A path's name as UTF-8 text, and back.
std::string from_path(const std::filesystem::path& path);
std::filesystem::path to_path(std::string_view text);

// How this system writes paths and text files. Windows ignores case in file names, takes "\"
// as a separator besides "/", starts absolute paths with a drive ("C:") and ends the lines of
// text files with CR LF (utf8text_win.cpp); the other systems do none of these.
bool names_ignore_case();
bool is_path_separator(char c);
bool paths_have_drives();
std::string_view line_end();

} // namespace orthavel::utf8text
