// The release check's answer: the JSON of the latest release, its assets and the summary of
// its notes for the About window.
//
// Input: the answer's body.
#include "orthavel/core/net/updater.h"
#include "support/fuzzkit.h"

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(fuzzkit::as_text(data, size));
    nlohmann::json answer;
    try {
        answer = updater::_read_answer(body, "application/json", "https://127.0.0.1/latest");
    } catch (const updater::UpdateError&) {
        return 0;
    }
    std::optional<updater::Release> release;
    try {
        release = updater::parse_release(answer, "1.2.3");
    } catch (const updater::UpdateError&) {
        return 0;
    }
    if (release) {
        FUZZ_CHECK(release->asset_url() == release->download_url.value_or(release->url));
        for (long long limit : {0LL, 1LL, 4LL}) {
            const auto [summary, more] = updater::summary_lines(release->notes, limit);
            FUZZ_CHECK(more >= 0);
            (void)summary;
        }
    }
    return 0;
}
