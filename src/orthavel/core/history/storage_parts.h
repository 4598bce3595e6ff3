// What the files of the history store share among themselves; no other unit includes it.
#pragma once

#include "orthavel/core/history/storage.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace orthavel::storage {

// Runs one statement and hands each result row to `row` while the statement stands on it.
void each_row(Connection& conn, std::string_view sql, const Params& params,
              const std::function<void(sqlite3_stmt*)>& row);

// Length in characters; walks the text in place (it runs for every line of a listing).
std::size_t length_of(std::string_view s);
std::string strip(std::string_view s);
// The case-folded form that searches compare.
std::string fold_utf8(std::string_view text);

} // namespace orthavel::storage
