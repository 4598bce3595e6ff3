// The dictionaries' placeholder filling: brace fields with format specifications, filled with
// texts, whole numbers, reals and truth values as the window passes them.
//
// Input: the template.
#include "orthavel/core/settings/i18n.h"
#include "support/fuzzkit.h"

#include <stdexcept>

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const i18n::Values values = {
        {"app", "Talvoria"},
        {"name", "модель «ru»"},
        {"n", 42},
        {"neg", -7},
        {"big", 9223372036854775807LL},
        {"x", 2.5},
        {"tiny", 1e-300},
        {"inf", 1e308 * 10},
        {"yes", true},
        {"empty", ""},
    };
    try {
        (void)i18n::format_template(fuzzkit::as_text(data, size), values);
    } catch (const std::invalid_argument&) {
        // A malformed template is refused; the translator then shows it unfilled.
    }
    return 0;
}
