// Texts quoted for messages, with what cannot be printed escaped.
#include "orthavel/core/text/utf8text.h"

#include "orthavel/core/text/utf8text_parts.h"

#include <unicode/uchar.h>

namespace orthavel::utf8text {

namespace {

// Printable: anything but a control, format, surrogate, private-use or unassigned code point
// and the separators other than the plain space.
bool is_printable(char32_t c) {
    if (c == U' ')
        return true;
    // The plain space shares U_SPACE_SEPARATOR with the wider blanks, so it has to be let through
    // before this switch.
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

// Fills from the last digit backwards, four bits a step, so unused places keep their zero:
// hex(0x1F, 2) gives 1f and hex(0x200B, 4) gives 200b.
std::string hex(char32_t c, int digits) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, c >>= 4)
        out[static_cast<std::size_t>(i)] = kDigits[c & 0xF];
    return out;
}

} // namespace

std::string quoted(std::string_view text, Escape escape) {
    const bool single = text.find('\'') != std::string_view::npos;
    const bool dbl = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only where they save escaping, as for it's. With both kinds in the
    // text, single quotes enclose it and the inner single ones get a backslash.
    const char quote = single && !dbl ? '"' : '\'';
    const bool all = escape == Escape::unprintable;
    std::string out(1, quote);
    for (std::size_t i = 0, len = 1; i < text.size(); i += len) {
        bool replaced = false;
        const char32_t c = all ? strict_at(text, i, len, replaced) : decode_at(text, i, len);
        // decode_at hands back a malformed byte as its own value with length 1. This test must
        // stay ahead of the C1 one, or a stray 0x85 would be escaped instead of copied.
        if (!all && len == 1 && c >= 0x80) {
            out += text[i]; // a stray byte
        } else if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            out += "\\x" + hex(c, 2);
        } else if (!all || is_printable(c)) {
            // The source holds no U+FFFD bytes for a replaced part, so they are encoded here.
            if (replaced)
                append_utf8(out, c);
            else
                out.append(text.substr(i, len));
        } else if (c <= 0xFF) {
            out += "\\x" + hex(c, 2);
        } else if (c <= 0xFFFF) {
            out += "\\u" + hex(c, 4);
        } else {
            out += "\\U" + hex(c, 8);
        }
    }
    out += quote;
    return out;
}

} // namespace orthavel::utf8text
