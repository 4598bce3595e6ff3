// Case folding for the history search: full Unicode folding of whatever text the history
// holds or the user typed, valid UTF-8 or not.
//
// Input: any bytes.
#include "orthavel/core/history/storage.h"
#include "support/fuzzkit.h"

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzzkit::as_text(data, size));
    const auto folded = storage::_casefold(text);
    FUZZ_CHECK(folded.has_value());
    // Folding what is folded changes nothing more.
    FUZZ_CHECK(storage::_casefold(folded) == folded);
    FUZZ_CHECK(!storage::_casefold(std::nullopt));
    return 0;
}
