// JSON read from outside the program (settings, presets, engine reports, release answers)
// with a ceiling on nesting: the library's parser would accept any depth, but copying,
// comparing and writing such a value recurse once per level and run out of stack.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orthavel::jsonread {

// Far more than any file of ours needs, far less than what exhausts a thread's stack.
inline constexpr std::size_t MAX_DEPTH = 512;

// Throws nlohmann::json::parse_error (at the line and column of the bracket that goes too
// deep) when arrays and objects nest more than MAX_DEPTH levels; looks at nothing else.
void check_depth(std::string_view text);

// nlohmann::json::parse after check_depth; every error is a nlohmann::json::parse_error.
nlohmann::json parse(std::string_view text);

} // namespace orthavel::jsonread
