// The in-place UTF-8 walk: code points where the bytes form them, a stray byte standing for
// itself, white space and stripping, and the live transcript's trimming built on it.
//
// Input: any bytes.
#include "orthavel/core/transcript.h"
#include "orthavel/core/utf8text.h"
#include "support/fuzzkit.h"

using namespace orthavel;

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
    const std::string trimmed = transcript::_trim(std::string(text));
    FUZZ_CHECK(transcript::_trim(trimmed) == trimmed);
    return 0;
}
