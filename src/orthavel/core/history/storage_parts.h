// What the files of the history store share among themselves; no other unit includes it.
#pragma once

#include "orthavel/core/history/storage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace orthavel::storage {

// Runs one statement and hands each result row to `row` while the statement stands on it.
void each_row(Connection& conn, std::string_view sql, const Params& params,
              const std::function<void(sqlite3_stmt*)>& row);

// Eight bytes from `at` on are all ASCII.
inline bool is_ascii8(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return (w & 0x8080808080808080ULL) == 0;
}
// Length in characters; walks the text in place (it runs for every line of a listing).
std::size_t length_of(std::string_view s);
// Byte offset after the first `count` characters (the whole text when it has fewer).
std::size_t offset_after(std::string_view s, std::size_t count);
std::string strip(std::string_view s);
// The case-folded form that searches compare (storage_fold.cpp).
std::string fold_utf8(std::string_view text);
// Gives the connection the SQL functions casefold(text) and casefold_contains(text, folded);
// whether it took them.
bool add_fold_functions(sqlite3* db);

} // namespace orthavel::storage
