// Case mapping for a program built without the ICU library: ASCII letters only, which is all
// that key names and modifier words hold. The full mapping is tested where ICU is built.
#include "orthavel/core/text/utf8text.h"

namespace orthavel::utf8text {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace orthavel::utf8text
