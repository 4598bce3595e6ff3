// What the files of the utf8text unit share among themselves; no other unit includes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orthavel::utf8text {

// The code point at byte i as a strict decoder reads it (U+FFFD for an ill-formed part);
// `len` gets the bytes it takes.
char32_t strict_at(std::string_view s, std::size_t i, std::size_t& len, bool& replaced);
// The code point's UTF-8 bytes; nothing for a value that is no code point.
void append_utf8(std::string& out, char32_t c);

} // namespace orthavel::utf8text
