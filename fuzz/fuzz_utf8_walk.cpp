// The in-place UTF-8 walk: code points where the bytes form them, a stray byte standing for
// itself, white space and stripping; the strict reading that replaces broken parts, and the
// quoted form of texts in messages.
//
// Input: any bytes.
#include "orthavel/core/text/utf8text.h"
#include "support/fuzzkit.h"

using namespace orthavel;

namespace {

// Walked, the text holds no byte that stands for itself.
bool well_formed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const char32_t c = utf8text::decode_at(text, i, len);
        if (len == 1 && c >= 0x80)
            return false;
        i += len;
    }
    return true;
}

bool has_control(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzkit::as_text(data, size);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const char32_t c = utf8text::decode_at(text, i, len);
        FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= text.size());
        FUZZ_CHECK(c <= 0x1FFFFF);
        (void)utf8text::is_space(c);
        i += len;
    }
    const std::string_view stripped = utf8text::strip(text);
    FUZZ_CHECK(stripped.data() >= text.data() &&
               stripped.data() + stripped.size() <= text.data() + text.size());
    FUZZ_CHECK(utf8text::strip(stripped) == stripped);

    const std::string replaced = utf8text::replace_invalid(text);
    FUZZ_CHECK(well_formed(replaced));
    FUZZ_CHECK(utf8text::replace_invalid(replaced) == replaced);
    if (well_formed(text))
        FUZZ_CHECK(replaced == text || replaced.find("\xEF\xBF\xBD") != std::string::npos);

    for (const auto escape : {utf8text::Escape::controls, utf8text::Escape::unprintable}) {
        const std::string quoted = utf8text::quoted(text, escape);
        FUZZ_CHECK(quoted.size() >= 2 && !has_control(quoted));
        if (escape == utf8text::Escape::unprintable)
            FUZZ_CHECK(well_formed(quoted));
    }
    return 0;
}
