// What a command-line parser made of some words: the result, or the exit it asked for, and
// what it wrote meanwhile.
#pragma once

#include "orthavel/cli/cli_parser.h"

#include <sstream>
#include <string>
#include <vector>

namespace orthavel::testkit {

struct ParseOutcome {
    int status = -1; // -1: parsed
    cli::ParseResult result;
    std::string out, err;
};

inline ParseOutcome parse_outcome(const cli::Parser& parser,
                                  const std::vector<std::string>& words) {
    std::ostringstream out, err;
    ParseOutcome o;
    try {
        o.result = parser.parse(words, out, err);
    } catch (const cli::ParserExit& e) {
        o.status = e.status;
    }
    o.out = out.str();
    o.err = err.str();
    return o;
}

} // namespace orthavel::testkit
