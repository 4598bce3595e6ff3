/*
 * Decodes UTF-8 in place and trims white space from both ends of a text. strip walks forwards
 * through decode_at, first up to the first non-space, then on to the end while noting where the
 * last non-space stopped. Its result is a view into the caller's text, which must outlive it.
 */
#include "orthavel/core/utf8text.h"

namespace orthavel::utf8text {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 1;
    len = 1;
    if (n == 1 || i + n > s.size())
        return b;
    // The mask keeps the lead byte's payload: 0x1F for n = 2, 0x0F for 3, 0x07 for 4. E2 80 89
    // gives 0x2, 0x80, then 0x2009.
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

std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_space(decode_at(s, begin, len)))
            break;
        begin += len;
    }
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

} // namespace orthavel::utf8text
