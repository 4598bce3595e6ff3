/*
 * Guards the JSON library with a linear scan for nesting depth that runs before any value is
 * built. parse calls check_depth and then hands the same text to the library, which does all the
 * real syntax checking.
 */
#include "orthavel/core/text/jsonread.h"

#include <string>

namespace orthavel::jsonread {

void check_depth(std::string_view text) {
    std::size_t depth = 0;
    nlohmann::detail::position_t at;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        ++at.chars_read_total;
        ++at.chars_read_current_line;
        if (c == '\n') {
            ++at.lines_read;
            at.chars_read_current_line = 0;
        }
        // Brackets inside strings do not nest. A backslash shields the next character, so the
        // quote in \" does not end the string.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The 512th open level passes and the 513th throws.
            if (++depth > MAX_DEPTH)
                throw nlohmann::json::parse_error::create(
                    101, at, "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels",
                    nullptr);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth zero is ignored, since the unsigned count would wrap; the
            // parser reports it.
            --depth;
        }
    }
}

nlohmann::json parse(std::string_view text) {
    check_depth(text);
    return nlohmann::json::parse(text);
}

} // namespace orthavel::jsonread
