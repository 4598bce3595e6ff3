// UTF-8 text walked in place, where a byte that starts no well-formed sequence stands for
// itself (its own value as a code point), so that broken text is kept as it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace orthavel::utf8text {

// White space as str.isspace() knows it: Unicode white space plus the separators 0x1C-0x1F.
bool is_space(char32_t c);

// The code point starting at byte i; `len` gets the length of its sequence (1 for a stray
// byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);

// The text without the white space at its ends, as str.strip() does.
std::string_view strip(std::string_view s);

} // namespace orthavel::utf8text
