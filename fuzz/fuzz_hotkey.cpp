// The hotkey text parser: what a settings file or the settings dialog says a combination is.
//
// Input: the text.
#include "orthavel/core/input/hotkey.h"
#include "support/fuzzkit.h"

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = hotkey::parse(fuzzkit::as_text(data, size));
    if (parsed) {
        // A combination reads back from its own text, and its key is one of the table.
        FUZZ_CHECK(hotkey::parse(parsed->text()) == parsed);
        FUZZ_CHECK(hotkey::vk_code(parsed->key).has_value());
        FUZZ_CHECK(parsed->mods.size() <= 4);
        (void)std::hash<hotkey::Hotkey>{}(*parsed);
    }
    return 0;
}
