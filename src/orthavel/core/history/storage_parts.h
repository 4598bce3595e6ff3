// What the files of the history store share among themselves; no other unit includes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orthavel::storage {

// Length in characters; walks the text in place (it runs for every line of a listing).
std::size_t length_of(std::string_view s);
std::string strip(std::string_view s);
// The case-folded form that searches compare.
std::string fold_utf8(std::string_view text);

} // namespace orthavel::storage
