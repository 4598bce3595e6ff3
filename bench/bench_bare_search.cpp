// The yardstick of the history search: SQLite reads the same rows through the same query,
// and each text is case-folded by ICU on its own and searched for the folded query, the
// least a search that folds case can do. Prints the rows it finds as sqlite3 prints them
// (columns joined by "|"), then the number of all rows.
//   bench_bare_search DATABASE QUERY
#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

UCaseMap* g_map = nullptr;

std::string fold(const char* text, int size) {
    std::string out(static_cast<std::size_t>(size) * 3 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8FoldCase(g_map, out.data(), static_cast<int32_t>(out.size()),
                                            text, size, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
    return out;
}

void contains(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::string folded = fold(text, sqlite3_value_bytes(argv[0]));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    sqlite3_result_int(ctx, memmem(folded.data(), folded.size(), needle, size) != nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_bare_search DATABASE QUERY\n");
        return 2;
    }
    UErrorCode status = U_ZERO_ERROR;
    g_map = ucasemap_open(nullptr, 0, &status);
    sqlite3* db = nullptr;
    if (U_FAILURE(status) ||
        sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_create_function_v2(db, "folded_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                               nullptr, contains, nullptr, nullptr, nullptr);
    const std::string needle = fold(argv[2], static_cast<int>(std::strlen(argv[2])));
    const char* const sql =
        "SELECT * FROM transcriptions WHERE folded_contains(text, ?1) OR "
        "folded_contains(IFNULL(source, ''), ?1) OR folded_contains(IFNULL(audio_path, ''), ?1) "
        "ORDER BY id DESC LIMIT 20";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_bind_text(stmt, 1, needle.data(), static_cast<int>(needle.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
            const unsigned char* value = sqlite3_column_text(stmt, i);
            std::printf("%s%s", i ? "|" : "", value ? reinterpret_cast<const char*>(value) : "");
        }
        std::printf("\n");
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM transcriptions", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW)
        std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ucasemap_close(g_map);
    return 0;
}
