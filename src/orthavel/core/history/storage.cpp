#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/storage_parts.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/text/utf8text.h"

#include <sqlite3.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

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

// The column names of TRANSCRIPTIONS_DDL, in order: an up-to-date file is told by them
// without building the reference columns.
constexpr std::array<std::string_view, 13> TRANSCRIPTION_COLUMNS = {
    "id",     "created_at", "kind",  "source", "lang",        "model_size", "model_name",
    "device", "audio_s",    "chars", "text",   "output_path", "audio_path"};

// The tables and indexes TRANSCRIPTIONS_DDL and CUES_DDL make, as (type, name).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SCHEMA_OBJECTS = {{
    {"table", "transcriptions"},
    {"index", "idx_created_at"},
    {"index", "idx_lang"},
    {"table", "transcription_cues"},
    {"index", "idx_cues_of_entry"},
    {"index", "idx_cues_by_time"},
}};

constexpr int BUSY_TIMEOUT_MS = 15000;

[[noreturn]] void fail(sqlite3* db) {
    if (!db)
        throw DatabaseError("out of memory", SQLITE_NOMEM);
    throw DatabaseError(sqlite3_errmsg(db), sqlite3_errcode(db));
}

} // namespace

// These run for every line of a history listing, so they walk the text in place, eight
// ASCII bytes at a time where they can.
std::size_t length_of(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        if (i + 8 <= s.size() && is_ascii8(s.data() + i)) {
            i += 8;
            count += 7;
            continue;
        }
        std::size_t len = 1;
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            utf8text::decode_at(s, i, len);
        i += len;
    }
    return count;
}

std::size_t offset_after(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    while (count > 0 && i < s.size()) {
        if (count >= 8 && i + 8 <= s.size() && is_ascii8(s.data() + i)) {
            i += 8;
            count -= 8;
            continue;
        }
        std::size_t len = 1;
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            utf8text::decode_at(s, i, len);
        i += len;
        --count;
    }
    return i;
}

std::string strip(std::string_view s) {
    return std::string(utf8text::strip(s));
}

namespace {

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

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
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, &tail) !=
            SQLITE_OK)
            fail(db);
        const char* end = sql.data() + sql.size();
        for (const char* p = tail; p && p < end; ++p)
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                sqlite3_finalize(_stmt);
                throw DatabaseError("You can only execute one statement at a time.");
            }
        if (!_stmt)
            throw DatabaseError("no statement to execute");
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const Params& params) {
        sqlite3_reset(_stmt);
        sqlite3_clear_bindings(_stmt);
        const int wanted = sqlite3_bind_parameter_count(_stmt);
        if (wanted != static_cast<int>(params.size()))
            throw DatabaseError(
                "Incorrect number of bindings supplied. The current statement uses " +
                std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                " supplied.");
        for (int i = 0; i < wanted; ++i) {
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
                // The parameters outlive every step of the statement: SQLite reads the text in
                // place (a take's long text is not copied once more).
                const auto& s = v.get_ref<const std::string&>();
                rc = sqlite3_bind_text64(_stmt, i + 1, s.data(), s.size(), SQLITE_STATIC,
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
        fail(_db);
    }

    Row row() const {
        Row out;
        const int n = sqlite3_column_count(_stmt);
        for (int i = 0; i < n; ++i)
            out[sqlite3_column_name(_stmt, i)] = column(i);
        return out;
    }

    sqlite3_stmt* handle() const { return _stmt; }

    Value column(int i) const {
        switch (sqlite3_column_type(_stmt, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(_stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(_stmt, i);
        case SQLITE_NULL:
            return nullptr;
        default: {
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
    for (auto i = static_cast<int32_t>(ascii_end); i < length && well_formed;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        well_formed = c >= 0;
    }
    if (well_formed) {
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

// The folded form of one two-byte character, at most six bytes (U+0390 folds to three
// characters).
struct TwoByteFold {
    unsigned char size = 0;
    char bytes[8] = {};
};

// Folded forms of U+0080..U+07FF (every two-byte character: Latin, Greek, Cyrillic, …).
// Case folding maps each character on its own, so folding a text character by character
// from this table gives exactly what ICU gives for the whole text.
const std::array<TwoByteFold, 0x780>& two_byte_folds() {
    static const std::array<TwoByteFold, 0x780> table = [] {
        std::array<TwoByteFold, 0x780> t{};
        for (char32_t cp = 0x80; cp < 0x800; ++cp) {
            const char utf8[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            const std::string folded = icu_fold(std::string_view(utf8, 2));
            // fold_into sizes its buffer for three bytes out per byte in.
            if (folded.size() > 6)
                throw std::logic_error("a two-byte character folds to more than six bytes");
            TwoByteFold& f = t[cp - 0x80];
            f.size = static_cast<unsigned char>(folded.size());
            std::copy(folded.begin(), folded.end(), f.bytes);
        }
        return t;
    }();
    return table;
}

// Lower-cases eight ASCII bytes at once.
std::uint64_t ascii_lower8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t from_a = w + ones * (0x80 - 'A');
    const std::uint64_t past_z = w + ones * (0x80 - 'Z' - 1);
    const std::uint64_t upper = from_a & ~past_z & (ones * 0x80);
    return w | (upper >> 2);
}

// Folds `text` into `out`. A search folds every row it reads, so the common scripts fold by
// table into a buffer sized for the worst case; anything else (three- and four-byte
// characters, ill-formed bytes) goes to ICU.
void fold_into(std::string_view text, std::string& out) {
    const auto& table = two_byte_folds();
    const std::size_t n = text.size();
    // A two-byte character folds to at most six bytes.
    out.resize(n * 3 + 8);
    const char* in = text.data();
    char* to = out.data();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, in + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                w = ascii_lower8(w);
                std::memcpy(to, &w, 8);
                to += 8;
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
                   (static_cast<unsigned char>(in[i + 1]) & 0xC0) == 0x80) {
            const TwoByteFold& f =
                table[(((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu)) -
                      0x80];
            std::memcpy(to, f.bytes, sizeof f.bytes);
            to += f.size;
            i += 2;
        } else {
            out = icu_fold(text);
            return;
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

} // namespace

std::string fold_utf8(std::string_view text) {
    std::string out;
    fold_into(text, out);
    return out;
}

namespace {

// The SQL side of casefold: null stays null, text is folded, anything else is an error.
void casefold_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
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

bool has_zero_byte(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    return ((w - ones) & ~w & (ones * 0x80)) != 0;
}

// The bytes that can begin a character whose folded form holds an ASCII byte (ß folds to
// "ss", ſ to "s", İ to "i" and a dot): the two-byte ones as the table tells them, and every
// lead of a three- or four-byte character, whose folds are not tabled.
struct AsciiFoldingLeads {
    std::array<bool, 256> lead{};
    // Every two-byte one lies in C0..C7, so eight bytes at once can be cleared of them.
    bool in_c0_to_c7 = true;
};

const AsciiFoldingLeads& leads_folding_to_ascii() {
    static const AsciiFoldingLeads leads = [] {
        AsciiFoldingLeads t;
        const auto& table = two_byte_folds();
        for (char32_t cp = 0x80; cp < 0x800; ++cp) {
            const TwoByteFold& f = table[cp - 0x80];
            if (std::any_of(f.bytes, f.bytes + f.size,
                            [](char b) { return static_cast<unsigned char>(b) < 0x80; })) {
                const auto lead = static_cast<std::size_t>(0xC0 | (cp >> 6));
                t.lead[lead] = true;
                t.in_c0_to_c7 = t.in_c0_to_c7 && (lead & 0xF8) == 0xC0;
            }
        }
        for (int b = 0xE0; b < 0x100; ++b)
            t.lead[static_cast<std::size_t>(b)] = true;
        return t;
    }();
    return leads;
}

// Whether the text holds a character that leads_folding_to_ascii names.
bool may_fold_to_ascii(std::string_view text) {
    const AsciiFoldingLeads& leads = leads_folding_to_ascii();
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    std::size_t i = 0;
    if (leads.in_c0_to_c7) {
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if ((w & (ones * 0x80)) == 0)
                continue;
            // Neither a byte of C0..C7 nor one of E0..FF: Cyrillic, Greek and the like.
            if (!has_zero_byte((w & (ones * 0xF8)) ^ (ones * 0xC0)) &&
                !has_zero_byte((w & (ones * 0xE0)) ^ (ones * 0xE0)))
                continue;
            for (std::size_t k = 0; k < 8; ++k)
                if (leads.lead[static_cast<unsigned char>(text[i + k])])
                    return true;
        }
    }
    for (; i < text.size(); ++i)
        if (leads.lead[static_cast<unsigned char>(text[i])])
            return true;
    return false;
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The folded needle of a search, the same for every row it reads, with its skip tables.
class Needle {
public:
    void set(std::string_view folded) {
        if (_set && folded == _text)
            return;
        _text = folded;
        _ascii = std::all_of(_text.begin(), _text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::size_t m = _text.size();
        _skip.fill(m);
        _skip_any_case.fill(m);
        for (std::size_t i = 0; i + 1 < m; ++i) {
            const auto b = static_cast<unsigned char>(_text[i]);
            _skip[b] = m - 1 - i;
            _skip_any_case[b] = m - 1 - i;
            // The folded needle has no capitals; a text's capital moves the window as its
            // small letter does.
            if (b >= 'a' && b <= 'z')
                _skip_any_case[b - 'a' + 'A'] = m - 1 - i;
        }
        _set = true;
    }

    // Whether the folded text holds the needle.
    bool in(std::string_view text) {
        if (_text.empty())
            return true;
        if (_ascii) {
            // ASCII letters fold among themselves and every other character folds to bytes
            // outside ASCII, but for the few that leads_folding_to_ascii names: the needle
            // found in any case of its ASCII letters is found, and without those characters
            // nothing else can be.
            if (found_in_any_case(text))
                return true;
            if (!may_fold_to_ascii(text))
                return false;
        }
        fold_into(text, _buffer);
        return found_in(_buffer);
    }

private:
    // Horspool's search: the last byte of the window tells how far the needle may move on.
    bool found_in(std::string_view haystack) const {
        const std::size_t m = _text.size();
        const char last = _text[m - 1];
        for (std::size_t at = 0; at + m <= haystack.size();) {
            const char c = haystack[at + m - 1];
            if (c == last && std::memcmp(haystack.data() + at, _text.data(), m - 1) == 0)
                return true;
            at += _skip[static_cast<unsigned char>(c)];
        }
        return false;
    }

    // The same with the haystack's ASCII capitals read as small letters.
    bool found_in_any_case(std::string_view haystack) const {
        const std::size_t m = _text.size();
        const char last = _text[m - 1];
        for (std::size_t at = 0; at + m <= haystack.size();) {
            const char c = haystack[at + m - 1];
            if (lower_ascii(c) == last) {
                std::size_t k = 0;
                while (k + 1 < m && lower_ascii(haystack[at + k]) == _text[k])
                    ++k;
                if (k + 1 == m)
                    return true;
            }
            at += _skip_any_case[static_cast<unsigned char>(c)];
        }
        return false;
    }

    bool _set = false;
    bool _ascii = false;
    std::string _text;
    std::string _buffer;
    std::array<std::size_t, 256> _skip{};
    std::array<std::size_t, 256> _skip_any_case{};
};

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
            sqlite3_result_int(ctx, 0);
            return;
        }
        if (type != SQLITE_TEXT) {
            sqlite3_result_error(ctx, "casefold expects text", -1);
            return;
        }
        const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const auto* n = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
        thread_local Needle needle;
        needle.set(
            std::string_view(n ? n : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[1]))));
        const bool found = needle.in(
            std::string_view(h ? h : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
        sqlite3_result_int(ctx, found ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "casefold failed", -1);
    }
}

// Runs statements as they stand, inside the transaction that is open (executescript commits
// first).
void run_script(Connection& conn, std::string_view sql) {
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(conn.handle(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string message = err ? err : sqlite3_errmsg(conn.handle());
        sqlite3_free(err);
        throw DatabaseError(message, sqlite3_errcode(conn.handle()));
    }
}

// SQLite answers "database is locked" at once, without waiting, where waiting could deadlock
// (a connection that holds a read lock and wants more while another one is about to write):
// the busy time-out never comes into play then. Such a step is rolled back and tried again,
// after a short pause, until the busy time-out has passed.
template <class Step> void retry_while_busy(Connection& conn, Step&& step) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (unsigned pause = 1;; pause = std::min(pause * 2, 50u)) {
        try {
            step();
            return;
        } catch (const DatabaseError& e) {
            conn.rollback();
            const int code = e.code() & 0xFF;
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

// Whether the store's set-up would change nothing in the file, found by reading alone: the
// journal is the write-ahead one, the version the newest or later, and every table, index and
// column of the schema is there under its own name. Plain statements, no table functions: this
// runs at every open. A file that cannot be written is never current here, so that it fails the
// set-up as before; any error answers no, and the set-up then meets it again and reports it.
bool is_current(Connection& conn, int newest) {
    if (sqlite3_db_readonly(conn.handle(), "main") != 0)
        return false;
    const auto text_of = [](sqlite3_stmt* stmt, int column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return std::string_view(text ? text : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    };
    try {
        bool wal = false;
        each_row(conn, "PRAGMA journal_mode", {},
                 [&](sqlite3_stmt* stmt) { wal = text_of(stmt, 0) == "wal"; });
        std::int64_t version = 0;
        if (wal)
            each_row(conn, "PRAGMA user_version", {},
                     [&](sqlite3_stmt* stmt) { version = sqlite3_column_int64(stmt, 0); });
        if (version < newest)
            return false;
        std::size_t objects = 0;
        each_row(conn, "SELECT type, name FROM sqlite_master", {}, [&](sqlite3_stmt* stmt) {
            const std::pair<std::string_view, std::string_view> object{text_of(stmt, 0),
                                                                       text_of(stmt, 1)};
            objects += static_cast<std::size_t>(
                std::count(SCHEMA_OBJECTS.begin(), SCHEMA_OBJECTS.end(), object));
        });
        if (objects != SCHEMA_OBJECTS.size())
            return false;
        std::size_t columns = 0;
        each_row(conn, "PRAGMA table_info(transcriptions)", {}, [&](sqlite3_stmt* stmt) {
            columns += static_cast<std::size_t>(std::count(
                TRANSCRIPTION_COLUMNS.begin(), TRANSCRIPTION_COLUMNS.end(), text_of(stmt, 1)));
        });
        return columns == TRANSCRIPTION_COLUMNS.size();
    } catch (const DatabaseError&) {
        return false;
    }
}

Connection open_connection(const std::string& filename) {
    sqlite3* db = nullptr;
    // A connection is used by one thread at a time: it needs no lock of its own.
    const int rc =
        sqlite3_open_v2(filename.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection conn(db);
    if (rc != SQLITE_OK)
        fail(db);
    return conn;
}

} // namespace

const std::string SCHEMA = std::string(TRANSCRIPTIONS_DDL) + std::string(CUES_DDL);

const std::vector<std::pair<int, std::string>> MIGRATIONS = {
    {2, "ALTER TABLE transcriptions ADD COLUMN audio_path TEXT"},
    {3, std::string(CUES_DDL)},
};

// ---- Connection ------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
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

void each_row(Connection& conn, std::string_view sql, const Params& params,
              const std::function<void(sqlite3_stmt*)>& row) {
    Statement stmt(conn.handle(), sql);
    stmt.bind(params);
    while (stmt.step())
        row(stmt.handle());
}

Value Connection::scalar(std::string_view sql, const Params& params) {
    Statement stmt(_db, sql);
    stmt.bind(params);
    Value first = nullptr;
    bool seen = false;
    while (stmt.step())
        if (!seen) {
            first = stmt.column(0);
            seen = true;
        }
    return first;
}

void Connection::executescript(std::string_view sql) {
    commit();
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(_db);
        sqlite3_free(err);
        throw DatabaseError(message);
    }
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(_db);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(_db);
}

bool Connection::in_transaction() const {
    return _db && !sqlite3_get_autocommit(_db);
}

void Connection::begin_immediate() {
    if (sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(_db);
}

void Connection::commit() {
    if (in_transaction() && sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(_db);
}

void Connection::rollback() noexcept {
    if (in_transaction())
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Paths and set-up ------------------------------------------------------------------

fs::path default_db_path() {
    if (const char* env = std::getenv(DB_ENV); env && *env) {
        std::string value = env;
        if (value[0] == '~' && (value.size() == 1 || utf8text::is_path_separator(value[1]))) {
            std::string home = brand::user_home();
            if (!home.empty()) {
                while (home.size() > 1 && utf8text::is_path_separator(home.back()))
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

void _run_one_step(Connection& conn, std::string_view statement) {
    if (starts_with_keyword(statement, {"ALTER"}))
        conn.execute(statement);
    else
        conn.executescript(statement);
}

void _apply_migrations(Connection& conn) {
    std::int64_t current = conn.scalar("PRAGMA user_version").get<std::int64_t>();
    for (const auto& [version, statement] : MIGRATIONS) {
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
        current = version;
        conn.execute("PRAGMA user_version = " + std::to_string(version));
    }
    conn.commit();
}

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

std::vector<std::string> _schema_column_names() {
    return {TRANSCRIPTION_COLUMNS.begin(), TRANSCRIPTION_COLUMNS.end()};
}

std::vector<std::pair<std::string, std::string>> _schema_objects() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [type, name] : SCHEMA_OBJECTS)
        out.emplace_back(type, name);
    return out;
}

void _ensure_schema(Connection& conn) {
    if (!_table_exists(conn, "transcriptions"))
        return;
    std::vector<std::string> actual;
    for (const Row& row : conn.query("PRAGMA table_info(transcriptions)"))
        actual.push_back(row.at("name").get<std::string>());
    const auto has = [&](std::string_view name) {
        return std::find(actual.begin(), actual.end(), name) != actual.end();
    };
    if (std::all_of(TRANSCRIPTION_COLUMNS.begin(), TRANSCRIPTION_COLUMNS.end(), has))
        return;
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

bool _is_own_recording(const std::string& path) {
    try {
        return audio_sink::is_recording_name(
            utf8text::from_path(utf8text::to_path(path).filename()));
    } catch (...) {
        return false;
    }
}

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

Storage::Storage(std::optional<fs::path> db_path, Opening opening)
    : path(db_path ? *db_path : default_db_path()) {
    if (const fs::path parent = path.parent_path(); !parent.empty())
        fs::create_directories(parent);
    Connection conn = _connect();
    const int newest = MIGRATIONS.empty() ? 0 : MIGRATIONS.back().first;
    // An open that finds the file up to date only reads: it takes no write lock, so it neither
    // waits for a writer nor makes one wait.
    if (is_current(conn, newest)) {
        // Only a connection that did no set-up is lent: the set-up's own writes with fewer disk
        // syncs, which suits the schema but never an entry.
        if (opening == Opening::lent_to_first_use)
            _lent = std::move(conn);
        return;
    }
    // The journal first, before this connection writes anything; then the tables of a new file
    // in one transaction that holds the write lock from its start, so that of several
    // constructions racing on a new file one creates and the others find it made.
    Value mode;
    retry_while_busy(conn, [&] { mode = conn.scalar("PRAGMA journal_mode=WAL"); });
    // This connection writes the schema alone, never an entry: its commit may wait for the
    // checkpoint at its close, which the write-ahead journal keeps safe from corruption.
    if (mode.is_string() && ascii_lower(mode.get<std::string>()) == "wal")
        conn.execute("PRAGMA synchronous = NORMAL");
    bool existed = false;
    retry_while_busy(conn, [&] {
        conn.begin_immediate();
        existed = _table_exists(conn, "transcriptions");
        run_script(conn, SCHEMA);
        if (!existed)
            conn.execute("PRAGMA user_version = " + std::to_string(newest));
        conn.commit();
    });
    if (existed) {
        const std::int64_t stored = conn.scalar("PRAGMA user_version").get<std::int64_t>();
        if (stored < newest)
            _apply_migrations(conn);
    }
    _ensure_schema(conn);
    conn.commit();
}

Connection Storage::_operation_connection() const {
    {
        const std::lock_guard<std::mutex> lock(_lent_lock);
        if (_lent.handle())
            return std::move(_lent);
    }
    return _connect();
}

void Storage::close() noexcept {
    const std::lock_guard<std::mutex> lock(_lent_lock);
    _lent.close();
}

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

} // namespace orthavel::storage
