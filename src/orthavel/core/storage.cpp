/*
 * Keeps a history of transcriptions and their timed cues in one SQLite database file, and formats
 * an entry as a list line. Constructing a store creates or upgrades the tables, so the other calls
 * can count on the current columns. Reads and writes run as callbacks on a connection, where a
 * short-lived prepared statement binds the values and turns result rows into maps keyed by column
 * name. Search compares case-folded Unicode text through C++ functions registered with SQLite.
 * Deleting entries also removes their recordings from disk, but only files whose names follow a
 * fixed pattern.
 */
#include "orthavel/core/storage.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/config.h"
#include "orthavel/core/console.h"
#include "orthavel/core/utf8text.h"

#include <sqlite3.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so an old id cannot come to
// mean a newer entry, and descending id order is newest insertion first. IF NOT EXISTS lets the
// script run at every start.
constexpr std::string_view TRANSCRIPTIONS_DDL = R"sql(
CREATE TABLE IF NOT EXISTS transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    source TEXT,
    lang TEXT,
    model_size TEXT,
    model_name TEXT,
    device TEXT,
    audio_s REAL DEFAULT 0,
    chars INTEGER DEFAULT 0,
    text TEXT NOT NULL,
    output_path TEXT,
    audio_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_created_at ON transcriptions(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_lang ON transcriptions(lang);
)sql";

// Cues go away with their entry through ON DELETE CASCADE, which SQLite obeys only on connections
// where foreign_keys is switched on; _connect does that.
constexpr std::string_view CUES_DDL = R"sql(
CREATE TABLE IF NOT EXISTS transcription_cues (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    transcription_id INTEGER NOT NULL REFERENCES transcriptions(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    start_s REAL NOT NULL,
    end_s REAL NOT NULL,
    text TEXT NOT NULL,
    words_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cues_of_entry ON transcription_cues(transcription_id, seq);
CREATE INDEX IF NOT EXISTS idx_cues_by_time ON transcription_cues(transcription_id, start_s);
)sql";

// How long a connection waits for another one's lock before SQLite reports busy: 15 seconds.
constexpr int BUSY_TIMEOUT_MS = 15000;

// The message belongs to the latest failed call on this connection, so call this before using the
// connection again. A null handle means SQLite could not even allocate one.
[[noreturn]] void fail(sqlite3* db) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : "out of memory");
}

// These run for every line of a history listing, so they walk the text in place.
std::size_t length_of(std::string_view s) {
    std::size_t count = 0;
    // decode_at sets len to the byte length of the character at i, and the loop step skips that
    // far, so len has to be at least 1 for the loop to end.
    for (std::size_t i = 0, len = 1; i < s.size(); i += len, ++count)
        utf8text::decode_at(s, i, len);
    return count;
}

// Byte offset after the first `count` characters (the whole text when it has fewer).
std::size_t offset_after(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t len = 1; count > 0 && i < s.size(); i += len, --count)
        utf8text::decode_at(s, i, len);
    return i;
}

std::string strip(std::string_view s) {
    return std::string(utf8text::strip(s));
}

std::string ascii_lower(std::string s) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Skips leading white space and then compares prefixes without looking for a word end. The given
// words must be in upper case, since only the SQL side is raised.
bool starts_with_keyword(std::string_view sql, std::initializer_list<std::string_view> words) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])))
        ++i;
    for (std::string_view w : words) {
        if (sql.size() - i < w.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < w.size() && same; ++k)
            same = std::toupper(static_cast<unsigned char>(sql[i + k])) == w[k];
        if (same)
            return true;
    }
    return false;
}

// A prepared statement, finalised on every exit.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : _db(db) {
        const char* tail = nullptr;
        // The length is passed because a string_view need not end in a zero byte. When preparing
        // fails SQLite leaves _stmt null, so there is nothing to finalise before throwing.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, &tail) !=
            SQLITE_OK)
            fail(db);
        const char* end = sql.data() + sql.size();
        // SQLite compiles just the first statement and points tail at the rest. White space and
        // semicolons may follow; anything else, even an SQL comment, is refused instead of being
        // silently ignored.
        for (const char* p = tail; p && p < end; ++p)
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                // The destructor does not run when a constructor throws, so the statement has to
                // be released by hand here.
                sqlite3_finalize(_stmt);
                throw DatabaseError("You can only execute one statement at a time.");
            }
        // Blank text or a lone semicolon compiles without an error but yields no statement.
        if (!_stmt)
            throw DatabaseError("no statement to execute");
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const Params& params) {
        // A statement must be reset before it can be bound again. This is what lets execute_many
        // run one prepared statement for many rows, and clearing keeps values of the previous row
        // from leaking into the next.
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
        const int wanted = sqlite3_bind_parameter_count(_stmt);
        // SQLite treats an unbound parameter as NULL, so a missing value would go unnoticed
        // without this check.
        if (wanted != static_cast<int>(params.size()))
            throw DatabaseError(
                "Incorrect number of bindings supplied. The current statement uses " +
                std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                " supplied.");
        for (int i = 0; i < wanted; ++i) {
            // The vector counts from 0 and SQLite's parameters from 1, hence i + 1 in the bind
            // calls.
            const Value& v = params[static_cast<std::size_t>(i)];
            int rc = SQLITE_OK;
            if (v.is_null())
                rc = sqlite3_bind_null(_stmt, i + 1);
            else if (v.is_boolean())
                rc = sqlite3_bind_int64(_stmt, i + 1, v.get<bool>() ? 1 : 0);
            else if (v.is_number_integer())
                rc = sqlite3_bind_int64(_stmt, i + 1, v.get<std::int64_t>());
            else if (v.is_number_float())
                rc = sqlite3_bind_double(_stmt, i + 1, v.get<double>());
            else if (v.is_string()) {
                const auto& s = v.get_ref<const std::string&>();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not outlive
                // this call. The explicit size avoids a search for a terminating zero.
                rc = sqlite3_bind_text64(_stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            } else
                throw std::invalid_argument("parameter " + std::to_string(i + 1) +
                                            " has an unsupported type");
            if (rc != SQLITE_OK)
                fail(_db);
        }
    }

    // True while a row is ready.
    bool step() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // fail is marked noreturn, which is why no return statement follows.
        fail(_db);
    }

    // Columns are keyed by name, so if a query yields two columns of the same name, the later one
    // wins.
    Row row() const {
        Row out;
        const int n = sqlite3_column_count(_stmt);
        for (int i = 0; i < n; ++i)
            out[sqlite3_column_name(_stmt, i)] = column(i);
        return out;
    }

    Value column(int i) const {
        switch (sqlite3_column_type(_stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(_stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(_stmt, i);
        case SQLITE_NULL:
            return nullptr;
        default: {
            // The pointer is fetched before the length, the order SQLite advises. A zero-length
            // value may come back as a null pointer, replaced here by an empty string. Text and
            // blobs both end up as strings.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(_stmt, i));
            const int n = sqlite3_column_bytes(_stmt, i);
            return std::string(p ? p : "", static_cast<std::size_t>(n));
        }
        }
    }

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Full case folding of UTF-8 text through ICU: well-formed text is folded in place, only
// ill-formed text takes the UTF-16 path, which puts U+FFFD for the bad bytes.
std::string icu_fold(std::string_view text) {
    std::string out(text);
    std::size_t ascii_end = 0;
    // Lowers the ASCII prefix and stops at the first byte from 0x80 up. Pure ASCII text is
    // finished here without calling ICU; otherwise the result is rebuilt from the untouched input
    // below.
    for (; ascii_end < out.size(); ++ascii_end) {
        char& c = out[ascii_end];
        if (static_cast<unsigned char>(c) >= 0x80)
            break;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii_end == out.size())
        return out;

    const auto length = static_cast<int32_t>(text.size());
    bool well_formed = true;
    // Checking can start at ascii_end because the bytes before it are known to be ASCII. U8_NEXT
    // moves i forward and gives a negative c for an ill-formed sequence.
    for (auto i = static_cast<int32_t>(ascii_end); i < length && well_formed;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        well_formed = c >= 0;
    }
    if (well_formed) {
        // Folding can lengthen text: U+0390 takes two bytes and folds to three characters of two
        // bytes each. The 16 spare bytes cover a few of these; on overflow ICU reports the length
        // needed, and the second attempt uses exactly that.
        out.resize(text.size() + 16);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t n =
                icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, text.data(), length, out.data(),
                                       static_cast<int32_t>(out.size()), nullptr, status);
            if (U_SUCCESS(status)) {
                out.resize(static_cast<std::size_t>(n));
                return out;
            }
            // Any other error leaves the loop for the UTF-16 path below. That path clears out
            // first, so a half-written buffer does no harm.
            if (status != U_BUFFER_OVERFLOW_ERROR)
                break;
            out.resize(static_cast<std::size_t>(n));
        }
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
    wide.foldCase(U_FOLD_CASE_DEFAULT);
    out.clear();
    wide.toUTF8String(out);
    return out;
}

// Folded forms of U+0080..U+07FF (every two-byte character: Latin, Greek, Cyrillic, …).
// Case folding maps each character on its own, so folding a text character by character
// from this table gives exactly what ICU gives for the whole text.
const std::array<std::string, 0x780>& two_byte_folds() {
    // Built on first use and then shared; C++ guarantees that one thread initialises a local
    // static while others wait. The 0x780 entries are 0x800 minus 0x80.
    static const std::array<std::string, 0x780> table = [] {
        std::array<std::string, 0x780> t;
        for (char32_t cp = 0x80; cp < 0x800; ++cp) {
            // Encodes the code point by hand as two UTF-8 bytes: U+0416 gives 0xC0 | 0x10 = 0xD0
            // and 0x80 | 0x16 = 0x96.
            const char utf8[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            t[cp - 0x80] = icu_fold(std::string_view(utf8, 2));
        }
        return t;
    }();
    return table;
}

// Folds `text` into `out`. A search folds every row it reads, so the common scripts fold by
// table; anything else (three- and four-byte characters, ill-formed bytes) goes to ICU.
void fold_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    const auto& table = two_byte_folds();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms
            // of ASCII, which are ill-formed. The length test comes before the look at the second
            // byte.
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // Undoes the two-byte encoding: D0 96 gives (0x10 << 6) | 0x16 = 0x416, which is entry
            // 0x396 of the table.
            const char32_t cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            out += table[cp - 0x80];
            i += 2;
        } else {
            // Starts over with the whole text and replaces what was folded so far, so ICU sees the
            // full input and nothing is added twice.
            out = icu_fold(text);
            return;
        }
    }
}

std::string fold_utf8(std::string_view text) {
    std::string out;
    fold_into(text, out);
    return out;
}

// The SQL side of casefold: null stays null, text is folded, anything else is an error.
void casefold_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // SQLite is C code, so no exception may pass through it. Both callbacks turn every exception
    // into an SQL error, with running out of memory reported as such.
    try {
        if (argc != 1) {
            sqlite3_result_error(ctx, "casefold takes one argument", -1);
            return;
        }
        switch (sqlite3_value_type(argv[0])) {
        case SQLITE_NULL:
            sqlite3_result_null(ctx);
            return;
        case SQLITE_TEXT: {
            // The text is fetched before its byte count because fetching may convert the value,
            // and the count must describe the converted form.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const int n = sqlite3_value_bytes(argv[0]);
            const std::string folded =
                fold_utf8(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
            sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return;
        }
        default:
            sqlite3_result_error(ctx, "casefold expects text", -1);
            return;
        }
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "casefold failed", -1);
    }
}

// casefold_contains(text, folded_needle): whether the folded text holds the needle, which the
// caller folded once. The same answer as casefold(text) LIKE '%needle%' with the needle's
// wildcards escaped, without building a folded copy per row for LIKE to scan again.
void casefold_contains_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    try {
        if (argc != 2 || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
            sqlite3_result_error(ctx, "casefold_contains takes a text and a folded text", -1);
            return;
        }
        const int type = sqlite3_value_type(argv[0]);
        if (type == SQLITE_NULL) {
            // Gives 0 rather than NULL, so a missing text is plainly "not found", even for an
            // empty needle.
            sqlite3_result_int(ctx, 0);
            return;
        }
        if (type != SQLITE_TEXT) {
            sqlite3_result_error(ctx, "casefold expects text", -1);
            return;
        }
        const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const auto* needle = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
        // Kept between calls on the same thread, so a scan over many rows reuses one buffer's
        // memory. fold_into clears it before writing.
        thread_local std::string folded;
        fold_into(
            std::string_view(h ? h : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))),
            folded);
        const std::string_view want(needle ? needle : "",
                                    static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
        // An empty needle is found at position 0, so it matches any text that is not NULL.
        sqlite3_result_int(ctx, folded.find(want) != std::string::npos ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "casefold failed", -1);
    }
}

Connection open_connection(const std::string& filename) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(filename.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must be closed. Wrapping
    // it before the check lets conn do that while the exception from fail unwinds.
    Connection conn(db);
    if (rc != SQLITE_OK)
        fail(db);
    return conn;
}

// Empty variables count as unset. An empty result means no home directory was found, and
// default_db_path then leaves the tilde as it is.
std::string home_dir() {
#ifdef _WIN32
    for (const char* name : {"USERPROFILE", "HOME"})
        if (const char* v = std::getenv(name); v && *v)
            return v;
    return {};
#else
    if (const char* v = std::getenv("HOME"); v && *v)
        return v;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
#endif
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A missing value is stored as SQL NULL, while an empty string stays an empty string.
Value opt(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(nullptr);
}

// to_chars does not depend on the locale, so the decimal mark is a point everywhere. The buffer
// holds the longest double, 309 digits before the point, with room for a sign and the few decimals
// asked for here.
std::string fixed(double value, int digits) {
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (res.ec != std::errc())
        throw std::invalid_argument("number out of range");
    return std::string(buf, res.ptr);
}

// Local time without a zone. The fields run from year to second at fixed width, so comparing the
// stamps as text compares them by time.
std::string now_stamp() {
    return QDateTime::currentDateTime()
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
        .toStdString();
}

std::vector<Row> all_rows(Connection& conn, std::string_view sql, const Params& params) {
    return conn.query(sql, params);
}

std::optional<Row> first_row(Connection& conn, std::string_view sql, const Params& params) {
    auto rows = conn.query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

} // namespace

// Holds the newest form of both tables, so a column added through MIGRATIONS belongs here too;
// _ensure_schema takes its list of expected columns from this text.
const std::string SCHEMA = std::string(TRANSCRIPTIONS_DDL) + std::string(CUES_DDL);

// Versions must rise from entry to entry: the upgrade loop skips whatever is not above the current
// version, and the constructor takes the last entry as the newest.
const std::vector<std::pair<int, std::string>> MIGRATIONS = {
    {2, "ALTER TABLE transcriptions ADD COLUMN audio_path TEXT"},
    {3, std::string(CUES_DDL)},
};

// ---- Connection ------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the handle that is meant to be kept.
    if (this != &other) {
        close();
        // The source is left null, so exactly one object closes the handle.
        _db = std::exchange(other._db, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    if (_db)
        sqlite3_close_v2(_db);
    _db = nullptr;
}

void Connection::execute(std::string_view sql, const Params& params) {
    Statement stmt(_db, sql);
    stmt.bind(params);
    while (stmt.step()) {
    }
}

// Compiles the SQL once and rebinds it for each row. A failing row throws and leaves the earlier
// ones written unless the caller has a transaction open around the call.
void Connection::execute_many(std::string_view sql, const std::vector<Params>& rows) {
    Statement stmt(_db, sql);
    for (const Params& params : rows) {
        stmt.bind(params);
        while (stmt.step()) {
        }
    }
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
    Statement stmt(_db, sql);
    stmt.bind(params);
    std::vector<Row> rows;
    while (stmt.step())
        rows.push_back(stmt.row());
    return rows;
}

Value Connection::scalar(std::string_view sql, const Params& params) {
    Statement stmt(_db, sql);
    stmt.bind(params);
    Value first = nullptr;
    bool seen = false;
    // Only the first column of the first row is kept, yet the statement runs to its end so that
    // later errors still surface. No rows at all give null, the same as a stored NULL.
    while (stmt.step())
        if (!seen) {
            first = stmt.column(0);
            seen = true;
        }
    return first;
}

void Connection::executescript(std::string_view sql) {
    // Ends an open transaction first, so a script that begins its own does not fail on a nested
    // BEGIN. Work pending on this connection is therefore committed, not rolled back, if the
    // script fails.
    commit();
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied before the free below, because SQLite allocated the buffer and it has to be
        // returned through sqlite3_free.
        std::string message = err ? err : sqlite3_errmsg(_db);
        sqlite3_free(err);
        throw DatabaseError(message);
    }
}

// Counts rows changed directly by the latest INSERT, UPDATE or DELETE. Rows removed by a foreign
// key cascade are not included, so deleting an entry with ten cues counts as 1.
std::int64_t Connection::changes() const {
    return sqlite3_changes64(_db);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(_db);
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK, so this also notices a
// transaction that SQLite ended by itself after an error.
bool Connection::in_transaction() const {
    return _db && !sqlite3_get_autocommit(_db);
}

// Takes the write lock at once. A plain BEGIN would take it at the first write, where a
// transaction that has already read can fail as busy without any waiting.
void Connection::begin_immediate() {
    if (sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(_db);
}

void Connection::commit() {
    if (in_transaction() && sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(_db);
}

// Does nothing outside a transaction and ignores errors, so it can run during cleanup without
// hiding the exception that led there.
void Connection::rollback() noexcept {
    if (in_transaction())
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Paths and set-up ------------------------------------------------------------------

fs::path default_db_path() {
    if (const char* env = std::getenv(DB_ENV); env && *env) {
        std::string value = env;
        // Expands "~" alone or followed by a separator; "~name" stays as written. With the home
        // "/srv/" the value "~/h.db" becomes "/srv/h.db", because the trailing separator is
        // dropped first.
        if (value[0] == '~' && (value.size() == 1 || is_separator(value[1]))) {
            std::string home = home_dir();
            if (!home.empty()) {
                while (home.size() > 1 && is_separator(home.back()))
                    home.pop_back();
                value = home + value.substr(1);
            }
        }
        return utf8text::to_path(value);
    }
    return brand::app_home() / "history.db";
}

bool _table_exists(Connection& conn, std::string_view table) {
    return !conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {std::string(table)})
                .empty();
}

// execute takes a single statement, while a step such as the cue tables holds several and needs
// executescript.
void _run_one_step(Connection& conn, std::string_view statement) {
    if (starts_with_keyword(statement, {"ALTER"}))
        conn.execute(statement);
    else
        conn.executescript(statement);
}

void _apply_migrations(Connection& conn) {
    std::int64_t current = conn.scalar("PRAGMA user_version").get<std::int64_t>();
    for (const auto& [version, statement] : MIGRATIONS) {
        // A database at version 2 skips the first step, runs the one for 3 and is then stamped 3.
        if (version <= current)
            continue;
        try {
            _run_one_step(conn, statement);
        } catch (const DatabaseError& e) {
            // A step that landed just before a crash, whose version was never recorded.
            const std::string message = ascii_lower(e.what());
            if (message.find("duplicate column") == std::string::npos &&
                message.find("already exists") == std::string::npos)
                throw;
        }
        // The version is written after its step, not before: an interruption between the two
        // repeats the step, and the handler above accepts the resulting error. The reverse order
        // could skip a step for good.
        current = version;
        conn.execute("PRAGMA user_version = " + std::to_string(version));
    }
    conn.commit();
}

// Runs SCHEMA in an in-memory database and reads the columns back, so there is no second
// hand-written list to keep in step. The result is computed once per process.
const std::vector<ReferenceColumn>& _reference_columns() {
    static const std::vector<ReferenceColumn> columns = [] {
        Connection conn = open_connection(":memory:");
        conn.executescript(SCHEMA);
        std::vector<ReferenceColumn> out;
        for (const Row& row : conn.query("PRAGMA table_info(transcriptions)")) {
            ReferenceColumn col;
            col.name = row.at("name").get<std::string>();
            const Value& type = row.at("type");
            col.type = type.is_string() && !type.get<std::string>().empty()
                           ? type.get<std::string>()
                           : "TEXT";
            col.not_null =
                row.at("notnull").is_number() && row.at("notnull").get<std::int64_t>() != 0;
            if (const Value& d = row.at("dflt_value"); d.is_string())
                col.default_sql = d.get<std::string>();
            out.push_back(std::move(col));
        }
        return out;
    }();
    return columns;
}

// Repairs by comparison instead of version number: it adds columns that SCHEMA has and the file
// lacks, whatever version the file claims. Extra columns in the file are left alone.
void _ensure_schema(Connection& conn) {
    if (!_table_exists(conn, "transcriptions"))
        return;
    std::vector<std::string> actual;
    for (const Row& row : conn.query("PRAGMA table_info(transcriptions)"))
        actual.push_back(row.at("name").get<std::string>());
    for (const ReferenceColumn& col : _reference_columns()) {
        if (std::find(actual.begin(), actual.end(), col.name) != actual.end())
            continue;
        std::string definition = "\"" + col.name + "\" " + col.type;
        // A NOT NULL column without a default cannot join a table that has rows.
        if (col.not_null && col.default_sql)
            definition += " NOT NULL DEFAULT " + *col.default_sql;
        conn.execute("ALTER TABLE transcriptions ADD COLUMN " + definition);
    }
}

std::optional<std::string> _casefold(const std::optional<std::string>& value) {
    if (!value)
        return std::nullopt;
    return fold_utf8(*value);
}

// Judges the file name alone. "mic_12345678_123456.wav" passes: a known prefix, eight digits, an
// underscore, six digits and an accepted ending. A path that cannot be converted counts as
// foreign.
bool _is_own_recording(const std::string& path) {
    std::string name;
    try {
        name = utf8text::from_path(utf8text::to_path(path).filename());
    } catch (...) {
        return false;
    }
    std::string_view rest = name;
    bool prefixed = false;
    for (const std::string_view prefix : {"mic_", "system_"})
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            prefixed = true;
            break;
        }
    // The loop below reads 15 characters, so shorter names have to leave here.
    if (!prefixed || rest.size() < 15)
        return false;
    for (std::size_t i = 0; i < 15; ++i) {
        const bool digit = rest[i] >= '0' && rest[i] <= '9';
        // Position 8 must be the underscore between the two digit groups; the other 14 must be
        // ASCII digits.
        if (i == 8 ? rest[i] != '_' : !digit)
            return false;
    }
    rest.remove_prefix(15);
    return rest == ".wav" || rest == ".wav.part";
}

// Reports false for a missing file, a directory or an error and does not throw, so deleting an
// entry cannot fail because of its recording.
bool _remove_audio_file(const std::string& path) {
    if (path.empty())
        return false;
    try {
        const fs::path p = utf8text::to_path(path);
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(p, ec)) || ec)
            return false;
        return fs::remove(p, ec) && !ec;
    } catch (...) {
        return false;
    }
}

// ---- Store -----------------------------------------------------------------------------

Storage::Storage(std::optional<fs::path> db_path) : path(db_path ? *db_path : default_db_path()) {
    if (const fs::path parent = path.parent_path(); !parent.empty())
        fs::create_directories(parent);
    Connection conn = _connect();
    // Has to be asked before the script runs, because the script creates the table and a new file
    // would then look like an old one.
    const bool existed = _table_exists(conn, "transcriptions");
    conn.executescript(SCHEMA);
    conn.execute("PRAGMA journal_mode=WAL");
    const int newest = MIGRATIONS.empty() ? 0 : MIGRATIONS.back().first;
    if (!existed) {
        // A new file got the newest tables from SCHEMA, so it is stamped with the newest version
        // and skips the upgrade steps.
        conn.execute("PRAGMA user_version = " + std::to_string(newest));
    } else {
        const std::int64_t stored = conn.scalar("PRAGMA user_version").get<std::int64_t>();
        if (stored < newest)
            _apply_migrations(conn);
    }
    _ensure_schema(conn);
    conn.commit();
}

// The busy timeout, the foreign key switch and the SQL functions belong to a connection, not to
// the file, so each one opened here has to be set up again. A connection without these functions
// cannot run the search query.
Connection Storage::_connect() const {
    Connection conn = open_connection(utf8text::from_path(path));
    sqlite3_busy_timeout(conn.handle(), BUSY_TIMEOUT_MS);
    conn.execute("PRAGMA foreign_keys = ON");
    // Deterministic: SQLite then folds a constant argument (the search pattern) once per
    // statement instead of once per row.
    if (sqlite3_create_function_v2(conn.handle(), "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, casefold_sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(conn.handle(), "casefold_contains", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   casefold_contains_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(conn.handle());
    return conn;
}

// ---- Records and queries ---------------------------------------------------------------

std::int64_t Storage::add(const Entry& entry) {
    // An empty time stamp counts as missing and becomes the current time.
    const std::string created =
        entry.created_at && !entry.created_at->empty() ? *entry.created_at : now_stamp();
    // The order must match the column list in the INSERT below, as the values are bound by
    // position. The character count comes from the text itself and is measured in characters, not
    // bytes.
    const Params params = {
        created,
        entry.kind,
        opt(entry.source),
        opt(entry.lang),
        opt(entry.model_size),
        opt(entry.model_name),
        opt(entry.device),
        _round_to(entry.audio_s, 2),
        static_cast<std::int64_t>(length_of(entry.text)),
        entry.text,
        opt(entry.output_path),
        opt(entry.audio_path),
    };
    return _write([&](Connection& conn) {
        conn.execute("INSERT INTO transcriptions (created_at, kind, source, lang, model_size, "
                     "model_name, device, audio_s, chars, text, output_path, audio_path) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     params);
        // SQLite keeps this id per connection, so it must be read on the connection that did the
        // insert.
        return conn.last_insert_rowid();
    });
}

std::optional<Row> Storage::get(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {entry_id});
    });
}

std::vector<Row> Storage::list(std::int64_t limit, const std::optional<std::string>& lang,
                               const std::optional<std::string>& kind) const {
    std::string sql = "SELECT * FROM transcriptions";
    std::vector<std::string> conditions;
    Params params;
    // Filters that are missing or empty are left out. The SQL grows by fixed pieces only, while
    // values go in as parameters in the same order, with the limit last.
    if (lang && !lang->empty()) {
        conditions.emplace_back("lang = ?");
        params.emplace_back(*lang);
    }
    if (kind && !kind->empty()) {
        conditions.emplace_back("kind = ?");
        params.emplace_back(*kind);
    }
    if (!conditions.empty()) {
        sql += " WHERE " + conditions.front();
        for (std::size_t i = 1; i < conditions.size(); ++i)
            sql += " AND " + conditions[i];
    }
    sql += " ORDER BY id DESC LIMIT ?";
    params.emplace_back(_limit(limit));
    return _read([&](Connection& conn) { return all_rows(conn, sql, params); });
}

std::vector<Row> Storage::search(const std::string& query, std::int64_t limit) const {
    // The substring that _like_pattern wraps in wildcards, folded once for every row.
    const std::string needle = fold_utf8(strip(query));
    // Each question mark is a parameter of its own, so the needle is given once per searched
    // column.
    const Params params = {needle, needle, needle, _limit(limit)};
    return _read([&](Connection& conn) {
        return all_rows(conn,
                        "SELECT * FROM transcriptions WHERE "
                        "casefold_contains(text, ?) OR "
                        "casefold_contains(IFNULL(source, ''), ?) OR "
                        "casefold_contains(IFNULL(audio_path, ''), ?) "
                        "ORDER BY id DESC LIMIT ?",
                        params);
    });
}

std::int64_t Storage::count() const {
    return _read([](Connection& conn) {
        return conn.scalar("SELECT COUNT(*) FROM transcriptions").get<std::int64_t>();
    });
}

// Zero and negative limits are replaced by the default, with a notice on the error stream, so the
// queries are given a positive number.
std::int64_t Storage::_limit(std::int64_t limit) {
    if (limit > 0)
        return limit;
    // SQLite reads a negative LIMIT as "no limit", which would fetch the whole table.
    console::line(console::Stream::err, "limit=" + std::to_string(limit) +
                                            " — столько не бывает, показываю последние " +
                                            std::to_string(DEFAULT_LIMIT));
    return DEFAULT_LIMIT;
}

// Escapes the LIKE wildcards so they match literally: "50%_a" becomes "%50\%\_a%". The query has
// to name the backslash in an ESCAPE clause, because LIKE has no escape character by default.
std::string Storage::_like_pattern(const std::optional<std::string>& query) {
    const std::string text = strip(query ? *query : std::string());
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_')
            escaped += '\\';
        escaped += c;
    }
    return "%" + escaped + "%";
}

// ---- Cues ------------------------------------------------------------------------------

double _round_to(double value, int digits) {
    if (!std::isfinite(value))
        return value;
    const std::string text = fixed(value, digits);
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

std::string _float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision to_chars writes the fewest digits that read back as the same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": split digits and exponent, then lay them out: plain digits
    // for exponents -4..15, else d.ddde±XX.
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // stoi accepts the sign that to_chars puts in front of the exponent, so "+02" gives 2.
    const int exponent = std::stoi(sci.substr(e + 1));
    const bool negative = mantissa[0] == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (const char c : mantissa)
        if (c != '.')
            digits += c;
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        const int mag = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        if (mag < 10)
            out += "0";
        out += std::to_string(mag);
        return out;
    }
    if (exponent < 0) {
        // 0.00012 has the digits 12 and exponent -4, so three zeros follow the point.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    // The number of digits before the point. For 12.5 the digits are 125 and the exponent 1,
    // giving "12" and "5"; for 100 the single digit is filled up with two zeros and ".0" is added.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len)
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    else
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    return out;
}

// Each word becomes an array of start, end and text, such as [0.0, 0.42, "hi"]. Times must be
// finite, since NaN and Infinity are not JSON; save_cues checks this before calling.
std::string _words_json(const std::vector<transcribe::Word>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            out += ", ";
        const auto& w = words[i];
        out += "[" + _float_text(_round_to(w.start_s, 3)) + ", " +
               _float_text(_round_to(w.end_s, 3)) + ", " + config::_json_string(w.text) + "]";
    }
    return out + "]";
}

std::size_t Storage::save_cues(std::int64_t entry_id,
                               const std::vector<transcribe::TimedSegment>& cues) {
    // SQLite would store a NaN as NULL and an infinity as a number no player can seek to.
    auto check_time = [](double value, const char* what) {
        if (!std::isfinite(value))
            throw std::invalid_argument(std::string(what) +
                                        " не является конечным числом: " + _float_text(value));
    };
    // All rows are checked and built before the database is touched, so one bad time rejects the
    // whole set and leaves the stored cues as they were.
    std::vector<Params> rows;
    rows.reserve(cues.size());
    for (std::size_t seq = 0; seq < cues.size(); ++seq) {
        const auto& cue = cues[seq];
        check_time(cue.start_s, "Начало реплики");
        check_time(cue.end_s, "Конец реплики");
        for (const auto& word : cue.words) {
            check_time(word.start_s, "Начало слова");
            check_time(word.end_s, "Конец слова");
        }
        rows.push_back({entry_id, static_cast<std::int64_t>(seq), _round_to(cue.start_s, 3),
                        _round_to(cue.end_s, 3), cue.text, _words_json(cue.words)});
    }
    // An empty list ends here, before the delete, so cues already stored for the entry stay.
    if (rows.empty())
        return 0;
    // One transaction: the player must never find a half-written set of timings.
    _write([&](Connection& conn) {
        // The new set replaces the old one, so saving twice does not leave duplicates. With
        // foreign keys on, inserting cues for an unknown entry fails.
        conn.execute("DELETE FROM transcription_cues WHERE transcription_id = ?", {entry_id});
        conn.execute_many("INSERT INTO transcription_cues "
                          "(transcription_id, seq, start_s, end_s, text, words_json) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          rows);
    });
    return rows.size();
}

std::vector<Row> Storage::cues(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return all_rows(conn,
                        "SELECT seq, start_s, end_s, text FROM transcription_cues "
                        "WHERE transcription_id = ? ORDER BY seq",
                        {entry_id});
    });
}

std::map<std::int64_t, std::pair<double, std::string>>
Storage::cue_previews(const std::vector<std::int64_t>& entry_ids) const {
    std::map<std::int64_t, std::pair<double, std::string>> out;
    if (entry_ids.empty())
        return out;
    _read([&](Connection& conn) {
        // SQLite limits the parameters of one statement, so the ids go in chunks. With a chunk
        // size of 2, five ids would run as 0 to 2, 2 to 4 and 4 to 5.
        for (std::size_t start = 0; start < entry_ids.size(); start += ID_CHUNK) {
            const std::size_t end = std::min(entry_ids.size(), start + ID_CHUNK);
            std::string marks;
            Params params;
            for (std::size_t i = start; i < end; ++i) {
                marks += i == start ? "?" : ",?";
                params.emplace_back(entry_ids[i]);
            }
            // With one MIN aggregate SQLite takes the bare columns from the minimum's row.
            const auto rows =
                conn.query("SELECT transcription_id, start_s, text FROM transcription_cues "
                           "WHERE transcription_id IN (" +
                               marks + ") GROUP BY transcription_id HAVING seq = MIN(seq)",
                           params);
            for (const Row& row : rows) {
                const Value& text = row.at("text");
                // Entries without cues produce no row and are absent from the map. An id given
                // twice just writes the same key again.
                out[row.at("transcription_id").get<std::int64_t>()] = {
                    row.at("start_s").get<double>(),
                    text.is_string() ? text.get<std::string>() : std::string()};
            }
        }
    });
    return out;
}

bool Storage::has_cues(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return !conn.query("SELECT 1 FROM transcription_cues WHERE transcription_id = ? LIMIT 1",
                           {entry_id})
                    .empty();
    });
}

// ---- Recording paths and deletion ------------------------------------------------------

std::optional<Row> Storage::get_by_audio_path(const std::string& audio_path) const {
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE audio_path = ?", {audio_path});
    });
}

void Storage::set_audio_path(std::int64_t entry_id, const std::string& audio_path) {
    _write([&](Connection& conn) {
        conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?",
                     {audio_path, entry_id});
        // A change count of zero would otherwise pass for a write that landed.
        if (conn.changes() == 0)
            throw LookupError("В истории нет записи " + std::to_string(entry_id));
    });
}

std::optional<Row> Storage::repoint_audio(const std::string& old_path,
                                          const std::string& new_path) {
    // One connection and one transaction, so the entry cannot vanish between lookup and update.
    return _write([&](Connection& conn) -> std::optional<Row> {
        const auto row =
            first_row(conn, "SELECT * FROM transcriptions WHERE audio_path = ?", {old_path});
        if (!row)
            return std::nullopt;
        // The update goes by id, so one entry is changed even when others hold the same old path.
        const Value id = row->at("id");
        conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?", {new_path, id});
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {id});
    });
}

bool Storage::delete_(std::int64_t entry_id) {
    Value audio = nullptr;
    const bool deleted = _write([&](Connection& conn) {
        // Read before the delete, since the path is gone with the row. An unknown id gives null
        // here and a change count of 0 below.
        audio = conn.scalar("SELECT audio_path FROM transcriptions WHERE id = ?", {entry_id});
        conn.execute("DELETE FROM transcriptions WHERE id = ?", {entry_id});
        return conn.changes() > 0;
    });
    // Only after the commit: a failed delete must not cost the recording.
    if (deleted && audio.is_string() && !audio.get<std::string>().empty() &&
        _is_own_recording(audio.get<std::string>()))
        _remove_audio_file(audio.get<std::string>());
    return deleted;
}

std::int64_t Storage::clear() {
    std::vector<std::string> paths;
    // Paths are collected before the rows go, and the files are removed after the write has
    // returned, in the same order as in delete_. The result counts entries, not their cues.
    const std::int64_t deleted = _write([&](Connection& conn) {
        for (const Row& row :
             conn.query("SELECT audio_path FROM transcriptions WHERE audio_path IS NOT NULL")) {
            const Value& v = row.at("audio_path");
            // dump covers a value that is not text, where get would throw and stop the clearing.
            paths.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
        conn.execute("DELETE FROM transcriptions");
        return conn.changes();
    });
    for (const std::string& p : paths)
        if (_is_own_recording(p))
            _remove_audio_file(p);
    return deleted;
}

// ---- List line -------------------------------------------------------------------------

namespace {

// Null, an empty string, false, zero and an empty container count as nothing, which is when
// text_or uses its fallback.
bool truthy(const Value& v) {
    if (v.is_null())
        return false;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer())
        return v.get<std::int64_t>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    return !v.empty();
}

std::string as_text(const Value& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_float())
        return _float_text(v.get<double>());
    return v.dump();
}

// The value when the key is there and holds something, else the fallback.
std::string text_or(const Row& row, const std::string& key, const std::string& fallback) {
    const auto it = row.find(key);
    return it != row.end() && truthy(it->second) ? as_text(it->second) : fallback;
}

std::string pad_left(const std::string& s, std::size_t width) {
    // Width is counted in characters because Cyrillic letters take two bytes: "вход" is 8 bytes
    // but 4 characters, so padding it to 8 has to add 4 blanks. Longer text is not cut.
    const std::size_t n = length_of(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
    const std::size_t n = length_of(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// The last component of a path, as a path library names it (trailing separators ignored).
std::string last_component(const std::string& path) {
    std::string_view rest = path;
#ifdef _WIN32
    // Drops a drive prefix, so "C:x.wav" gives "x.wav".
    if (rest.size() >= 2 && rest[1] == ':')
        rest.remove_prefix(2);
#endif
    std::string last;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j]))
            ++j;
        const std::string_view part = rest.substr(i, j - i);
        // Empty parts from doubled or trailing separators and "." parts are passed over, so
        // "/rec/a/" gives "a". A path made of separators alone gives an empty string.
        if (!part.empty() && part != ".")
            last = std::string(part);
        i = j + 1;
    }
    return last;
}

// A negative count drops characters from the end: "abcdef" with -2 keeps "abcd". Dropping as many
// as there are, or more, leaves nothing.
std::string cut(const std::string& s, int count) {
    std::size_t keep = 0;
    if (count >= 0) {
        keep = static_cast<std::size_t>(count);
    } else {
        const std::size_t total = length_of(s);
        // Widened before the sign change, because the smallest int has no positive counterpart.
        const auto drop = static_cast<std::size_t>(-static_cast<std::int64_t>(count));
        keep = drop < total ? total - drop : 0;
    }
    return s.substr(0, offset_after(s, keep));
}

} // namespace

std::string format_entry(const Row& row, int preview) {
    // The id is required: at throws when the key is missing, while the other fields have
    // fallbacks.
    const Value& id = row.at("id");

    // Sixteen characters reach from the year to the minutes, so the seconds of a stamp made by
    // now_stamp are dropped and its T becomes a blank.
    std::string date = cut(text_or(row, "created_at", ""), 16);
    std::replace(date.begin(), date.end(), 'T', ' ');

    std::string kind = text_or(row, "kind", "");
    static const std::map<std::string, std::string> labels = {
        {"mic", "вход"}, {"system", "выход"}, {"both", "оба"}, {"file", "файл"}};
    if (const auto it = labels.find(kind); it != labels.end())
        kind = it->second;

    const std::string lang = text_or(row, "lang", "?");
    const std::string size = text_or(row, "model_size", "-");

    // The source comes first, then the device, then a dash. The dash is kept as a placeholder and
    // the rest is reduced to the last path component.
    std::string src = text_or(row, "source", "");
    if (src.empty())
        src = text_or(row, "device", "-");
    if (src != "-")
        src = last_component(src);

    std::string text = text_or(row, "text", "");
    // Line feeds become blanks before stripping, so the entry stays on one line and leading breaks
    // do not use up the preview.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = strip(text);
    // The ellipsis comes on top of the limit: "abcdef" with a preview of 3 gives "abc…", four
    // characters.
    if (static_cast<std::int64_t>(length_of(text)) > preview)
        text = cut(text, preview) + "…";

    double seconds = 0.0;
    if (const auto it = row.find("audio_s"); it != row.end() && it->second.is_number())
        seconds = it->second.get<double>();
    if (seconds == 0.0)
        seconds = 0.0; // a stored -0.0 shows as 0.0, like a missing length

    // Widths are minimums, so an id of 7 shows as "[   7]", while a longer value pushes the later
    // columns to the right instead of being cut.
    return "[" + pad_left(as_text(id), 4) + "] " + date + "  " + pad_right(kind, 8) + " " +
           pad_right(lang, 6) + " " + pad_right(size, 5) + " " + pad_left(fixed(seconds, 1), 6) +
           "s  " + pad_right(src, 22) + " " + text;
}

} // namespace orthavel::storage
