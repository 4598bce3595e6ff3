// The path and text-file rules of Windows.
#include "orthavel/core/text/utf8text.h"

namespace orthavel::utf8text {

bool names_ignore_case() {
    return true;
}

bool is_path_separator(char c) {
    return c == '/' || c == '\\';
}

bool paths_have_drives() {
    return true;
}

std::string_view line_end() {
    return "\r\n";
}

} // namespace orthavel::utf8text
