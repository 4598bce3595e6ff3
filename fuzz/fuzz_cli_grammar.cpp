// The command-line grammar: every command's options and values, prefixes of long options,
// negative numbers, help and usage errors.
//
// Input: the words after the program's name, separated by NUL bytes.
#include "orthavel/cli/cli.h"
#include "orthavel/cli/cli_parser.h"
#include "support/fuzzkit.h"

#include <sstream>

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const cli::Parser parser = cli::build_parser();
    std::vector<std::string> words;
    if (size > 0)
        for (const auto word :
             fuzzkit::split(fuzzkit::as_text(data, size), std::string_view("\0", 1)))
            words.emplace_back(word);
    std::ostringstream out, err;
    try {
        (void)parser.parse(words, out, err);
    } catch (const cli::ParserExit& e) {
        FUZZ_CHECK(e.status == 0 || e.status == 2);
        // A usage error always says what was wrong.
        FUZZ_CHECK(e.status == 0 || !err.str().empty());
    }
    for (const auto& word : words) {
        const std::string once = cli::normalise_path(word);
        FUZZ_CHECK(cli::normalise_path(once) == once);
    }
    return 0;
}
