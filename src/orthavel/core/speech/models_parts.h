// What the files of the models unit share among themselves; no other unit includes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orthavel::models {

// How an unpacking in progress is named in the models directory: this prefix, the owner's
// process id, "-" and a suffix of its own.
inline constexpr std::string_view UNPACK_PREFIX = ".unpack-";

bool contains(std::string_view text, std::string_view part);
std::string joined(const std::vector<std::string>& items, std::string_view sep);
// A line (or, without `newline`, a piece of one) of the download's progress on standard output.
void say(const std::string& text, bool newline = true);

} // namespace orthavel::models
