// The store's records: adding, reading and searching entries, their cues, their recordings,
// deletion, and the line an entry takes in a listing.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/storage_parts.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

Value opt(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(nullptr);
}

std::string fixed(double value, int digits) {
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (res.ec != std::errc())
        throw std::invalid_argument("number out of range");
    return std::string(buf, res.ptr);
}

std::string now_stamp() {
    return timefmt::local_now("%Y-%m-%dT%H:%M:%S");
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

// ---- Records and queries ---------------------------------------------------------------

namespace {

// The entry's row, inserted on a connection whose transaction is open; its id. The text is
// moved into the statement's parameters: a take's text may be long.
std::int64_t insert_entry(Connection& conn, Entry entry) {
    std::string created =
        entry.created_at && !entry.created_at->empty() ? *entry.created_at : now_stamp();
    const auto chars = static_cast<std::int64_t>(length_of(entry.text));
    Params params;
    params.reserve(12);
    params.emplace_back(std::move(created));
    params.emplace_back(entry.kind);
    params.push_back(opt(entry.source));
    params.push_back(opt(entry.lang));
    params.push_back(opt(entry.model_size));
    params.push_back(opt(entry.model_name));
    params.push_back(opt(entry.device));
    params.emplace_back(_round_to(entry.audio_s, 2));
    params.emplace_back(chars);
    params.emplace_back(std::move(entry.text));
    params.push_back(opt(entry.output_path));
    params.push_back(opt(entry.audio_path));
    conn.execute("INSERT INTO transcriptions (created_at, kind, source, lang, model_size, "
                 "model_name, device, audio_s, chars, text, output_path, audio_path) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 params);
    return conn.last_insert_rowid();
}

// The cue rows of an entry, their times checked: SQLite would store a NaN as NULL and an
// infinity as a number no player can seek to.
std::vector<Params> cue_rows(std::int64_t entry_id,
                             const std::vector<transcribe::TimedSegment>& cues) {
    auto check_time = [](double value, const char* what) {
        if (!std::isfinite(value))
            throw std::invalid_argument(std::string(what) +
                                        " не является конечным числом: " + _float_text(value));
    };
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
    return rows;
}

constexpr std::string_view INSERT_CUE = "INSERT INTO transcription_cues "
                                        "(transcription_id, seq, start_s, end_s, text, words_json) "
                                        "VALUES (?, ?, ?, ?, ?, ?)";

} // namespace

std::int64_t Storage::add(const Entry& entry) {
    return _write([&](Connection& conn) { return insert_entry(conn, entry); });
}

std::pair<std::int64_t, bool> Storage::add_once(Entry entry,
                                                const std::vector<transcribe::TimedSegment>& cues,
                                                const std::vector<std::string>& own_paths) {
    return _write([&](Connection& conn) -> std::pair<std::int64_t, bool> {
        std::string marks;
        Params params;
        for (const std::string& path : own_paths) {
            marks += marks.empty() ? "?" : ",?";
            params.emplace_back(path);
        }
        std::string sql = "SELECT id, output_path, audio_path FROM transcriptions WHERE ";
        if (!marks.empty()) {
            sql += "output_path IN (" + marks + ") OR audio_path IN (" + marks + ") OR ";
            const Params paths = params;
            params.insert(params.end(), paths.begin(), paths.end());
        }
        // A row written without a text file or a recording: the same take by its kind, its
        // creation time (to the second) and its length.
        sql += "(kind = ? AND created_at = ? AND chars = ? AND output_path IS NULL AND "
               "audio_path IS NULL) ORDER BY id LIMIT 1";
        params.emplace_back(entry.kind);
        params.emplace_back(entry.created_at.value_or(""));
        params.emplace_back(static_cast<std::int64_t>(length_of(entry.text)));
        if (const auto found = first_row(conn, sql, params)) {
            const Value id = found->at("id");
            if (entry.audio_path && found->at("audio_path") != Value(*entry.audio_path))
                conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?",
                             {*entry.audio_path, id});
            if (entry.output_path && found->at("output_path").is_null())
                conn.execute("UPDATE transcriptions SET output_path = ? WHERE id = ?",
                             {*entry.output_path, id});
            return {id.get<std::int64_t>(), false};
        }
        const std::int64_t id = insert_entry(conn, std::move(entry));
        const std::vector<Params> rows = cue_rows(id, cues);
        if (!rows.empty())
            conn.execute_many(INSERT_CUE, rows);
        return {id, true};
    });
}

std::optional<Row> Storage::get(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {entry_id});
    });
}

namespace {

// What list() and search() read, and the columns of it that a listing's line shows.
constexpr std::string_view ROW_COLUMNS = "*";
constexpr std::string_view LINE_COLUMNS =
    "id, created_at, kind, lang, model_size, source, device, text, audio_s";

// The statement of list() with its parameters.
std::pair<std::string, Params> list_query(std::string_view columns, std::int64_t limit,
                                          const std::optional<std::string>& lang,
                                          const std::optional<std::string>& kind) {
    std::string sql = "SELECT " + std::string(columns) + " FROM transcriptions";
    std::vector<std::string> conditions;
    Params params;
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
    params.emplace_back(Storage::_limit(limit));
    return {sql, params};
}

// The statement of search() with its parameters.
std::pair<std::string, Params> search_query(std::string_view columns, const std::string& query,
                                            std::int64_t limit) {
    // The substring that _like_pattern wraps in wildcards, folded once for every row.
    const std::string needle = fold_utf8(strip(query));
    return {"SELECT " + std::string(columns) +
                " FROM transcriptions WHERE "
                "casefold_contains(text, ?) OR "
                "casefold_contains(IFNULL(source, ''), ?) OR "
                "casefold_contains(IFNULL(audio_path, ''), ?) "
                "ORDER BY id DESC LIMIT ?",
            {needle, needle, needle, Storage::_limit(limit)}};
}

Storage::Listing listing_of(Connection& conn, const std::string& sql, const Params& params);

} // namespace

std::vector<Row> Storage::list(std::int64_t limit, const std::optional<std::string>& lang,
                               const std::optional<std::string>& kind) const {
    const auto query = list_query(ROW_COLUMNS, limit, lang, kind);
    return _read([&](Connection& conn) { return all_rows(conn, query.first, query.second); });
}

std::vector<Row> Storage::search(const std::string& query, std::int64_t limit) const {
    const auto statement = search_query(ROW_COLUMNS, query, limit);
    return _read(
        [&](Connection& conn) { return all_rows(conn, statement.first, statement.second); });
}

Storage::Listing Storage::listing(std::int64_t limit, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& kind) const {
    const auto query = list_query(LINE_COLUMNS, limit, lang, kind);
    return _read([&](Connection& conn) { return listing_of(conn, query.first, query.second); });
}

Storage::Listing Storage::search_listing(const std::string& query, std::int64_t limit) const {
    const auto statement = search_query(LINE_COLUMNS, query, limit);
    return _read(
        [&](Connection& conn) { return listing_of(conn, statement.first, statement.second); });
}

std::int64_t Storage::count() const {
    return _read([](Connection& conn) {
        return conn.scalar("SELECT COUNT(*) FROM transcriptions").get<std::int64_t>();
    });
}

Storage::Tally Storage::tally() const {
    return _read([](Connection& conn) {
        const auto row = first_row(
            conn, "SELECT COUNT(*) AS n, COALESCE(MAX(id), 0) AS newest FROM transcriptions", {});
        Tally tally;
        if (row) {
            tally.count = row->at("n").template get<std::int64_t>();
            tally.newest_id = row->at("newest").template get<std::int64_t>();
        }
        return tally;
    });
}

std::int64_t Storage::_limit(std::int64_t limit) {
    if (limit > 0)
        return limit;
    // SQLite reads a negative LIMIT as "no limit", which would fetch the whole table.
    console::line(console::Stream::err, "limit=" + std::to_string(limit) +
                                            " — столько не бывает, показываю последние " +
                                            std::to_string(DEFAULT_LIMIT));
    return DEFAULT_LIMIT;
}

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
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": split digits and exponent, then lay them out: plain digits
    // for exponents -4..15, else d.ddde±XX.
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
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
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len)
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    else
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    return out;
}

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
    const std::vector<Params> rows = cue_rows(entry_id, cues);
    if (rows.empty())
        return 0;
    // One transaction: the player must never find a half-written set of timings.
    _write([&](Connection& conn) {
        conn.execute("DELETE FROM transcription_cues WHERE transcription_id = ?", {entry_id});
        conn.execute_many(INSERT_CUE, rows);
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

std::optional<Row> Storage::latest_by_output_path(const std::string& output_path) const {
    return _read([&](Connection& conn) {
        return first_row(conn,
                         "SELECT * FROM transcriptions WHERE output_path = ? ORDER BY id DESC "
                         "LIMIT 1",
                         {output_path});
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
        const Value id = row->at("id");
        conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?", {new_path, id});
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {id});
    });
}

bool Storage::delete_(std::int64_t entry_id) {
    Value audio = nullptr;
    const bool deleted = _write([&](Connection& conn) {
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

std::int64_t Storage::clear(std::optional<std::int64_t> up_to) {
    std::vector<std::string> paths;
    const std::int64_t deleted = _write([&](Connection& conn) {
        const Params bound = up_to ? Params{*up_to} : Params{};
        const std::string scope = up_to ? " AND id <= ?" : "";
        for (const Row& row : conn.query(
                 "SELECT audio_path FROM transcriptions WHERE audio_path IS NOT NULL" + scope,
                 bound)) {
            const Value& v = row.at("audio_path");
            paths.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
        conn.execute(up_to ? "DELETE FROM transcriptions WHERE id <= ?"
                           : "DELETE FROM transcriptions",
                     bound);
        return conn.changes();
    });
    for (const std::string& p : paths)
        if (_is_own_recording(p))
            _remove_audio_file(p);
    return deleted;
}

// ---- List line -------------------------------------------------------------------------

namespace {

// A value as the list line reads it: from a row, or straight from a result column.
struct Cell {
    enum class Type { none, integer, real, text, other } type = Type::none;
    std::int64_t integer = 0;
    double real = 0.0;
    // The text, or the written form of a value of a row that no column can give (a boolean,
    // an unsigned number…), which the caller keeps.
    std::string_view text;
    bool other_truthy = false;
    bool other_number = false;
};

Cell cell_of(const Value& v, std::string& dumped) {
    Cell c;
    if (v.is_null())
        return c;
    if (v.is_string()) {
        c.type = Cell::Type::text;
        c.text = v.get_ref<const std::string&>();
    } else if (v.is_number_float()) {
        c.type = Cell::Type::real;
        c.real = v.get<double>();
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        c.type = Cell::Type::integer;
        c.integer = v.get<std::int64_t>();
    } else {
        c.type = Cell::Type::other;
        dumped = v.dump();
        c.text = dumped;
        c.other_number = v.is_number();
        if (c.other_number)
            c.real = v.get<double>();
        c.other_truthy = v.is_boolean()  ? v.get<bool>()
                         : v.is_number() ? c.real != 0.0
                                         : !v.empty();
    }
    return c;
}

Cell cell_of(const Row& row, const char* key, std::string& dumped) {
    const auto it = row.find(key);
    return it == row.end() ? Cell{} : cell_of(it->second, dumped);
}

Cell cell_of(sqlite3_stmt* stmt, int column) {
    Cell c;
    if (column < 0)
        return c;
    // The result's own value, read in place: the connection serves one thread at a time, so
    // the column functions' locking around each read buys nothing here.
    sqlite3_value* value = sqlite3_column_value(stmt, column);
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        c.type = Cell::Type::integer;
        c.integer = sqlite3_value_int64(value);
        break;
    case SQLITE_FLOAT:
        c.type = Cell::Type::real;
        c.real = sqlite3_value_double(value);
        break;
    case SQLITE_NULL:
        break;
    default: {
        const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
        c.type = Cell::Type::text;
        c.text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    }
    }
    return c;
}

bool truthy(const Cell& c) {
    switch (c.type) {
    case Cell::Type::none:
        return false;
    case Cell::Type::text:
        return !c.text.empty();
    case Cell::Type::integer:
        return c.integer != 0;
    case Cell::Type::real:
        return c.real != 0.0;
    case Cell::Type::other:
        return c.other_truthy;
    }
    return false;
}

std::string as_text(const Cell& c) {
    switch (c.type) {
    case Cell::Type::none:
        return "null";
    case Cell::Type::text:
    case Cell::Type::other:
        return std::string(c.text);
    case Cell::Type::integer:
        return std::to_string(c.integer);
    case Cell::Type::real:
        return _float_text(c.real);
    }
    return {};
}

// The cells one line reads.
struct LineCells {
    Cell id, created_at, kind, lang, model_size, source, device, text, audio_s;
};

// Length in characters of a field of a line: an ASCII one (most are) is its size.
std::size_t field_length(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (!is_ascii8(s.data() + i))
            return length_of(s);
    unsigned char bytes = 0;
    for (; i < s.size(); ++i)
        bytes |= static_cast<unsigned char>(s[i]);
    return bytes < 0x80 ? s.size() : length_of(s);
}

// The bytes this system takes for path separators.
const std::array<bool, 256>& separators() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<std::size_t>(c)] = utf8text::is_path_separator(static_cast<char>(c));
        return t;
    }();
    return table;
}

// The last component of a path, as a path library names it (trailing separators and "."
// ignored); found from the end, so a long path costs no more than its last part.
std::string_view last_component(std::string_view path) {
    std::string_view rest = path;
    if (utf8text::paths_have_drives() && rest.size() >= 2 && rest[1] == ':')
        rest.remove_prefix(2);
    const auto& separator = separators();
    const auto at = [&](std::size_t i) { return separator[static_cast<unsigned char>(rest[i])]; };
    std::size_t end = rest.size();
    while (end > 0) {
        while (end > 0 && at(end - 1))
            --end;
        std::size_t begin = end;
        while (begin > 0 && !at(begin - 1))
            --begin;
        const std::string_view part = rest.substr(begin, end - begin);
        if (!part.empty() && part != ".")
            return part;
        end = begin;
    }
    return {};
}

std::string cut(const std::string& s, int count) {
    std::size_t keep = 0;
    if (count >= 0) {
        keep = static_cast<std::size_t>(count);
    } else {
        const std::size_t total = length_of(s);
        const auto drop = static_cast<std::size_t>(-static_cast<std::int64_t>(count));
        keep = drop < total ? total - drop : 0;
    }
    return s.substr(0, offset_after(s, keep));
}

// `text` with its line breaks as spaces.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

bool is_ascii_space(unsigned char b) {
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
}

constexpr bool any_space_in(char32_t first, char32_t end) {
    for (char32_t c = first; c < end; ++c)
        if (utf8text::is_space(c))
            return true;
    return false;
}
// So a two-byte character led by C3..DF (Cyrillic, Greek, most accented Latin) is no space.
static_assert(!any_space_in(0xC0, 0x800));

// Whether the character at `at` is white space; `len` gets its length. ASCII and two-byte
// characters (the most of what a preview holds) are told in place, the rest by the decoder.
inline bool space_at(std::string_view text, std::size_t at, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        len = 1;
        return is_ascii_space(b);
    }
    if ((b >> 5) == 0x6 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if ((next & 0xC0) == 0x80) {
            len = 2;
            return b < 0xC3 && utf8text::is_space(((b & 0x1Fu) << 6) | (next & 0x3Fu));
        }
    }
    return utf8text::is_space(utf8text::decode_at(text, at, len));
}

// What a line shows of the text: the text stripped, cut after `preview` characters with an
// ellipsis; its line breaks become spaces as it is written.
struct Preview {
    std::string_view shown;
    bool ellipsis = false;
    std::string kept; // what `shown` views when it is no part of the text
};

// Only the part that is shown is walked: a long text costs no more than a short one.
void preview_of(std::string_view text, int preview, Preview& out) {
    if (preview < 0) {
        out.kept = cut(strip(one_line(text)), preview);
        out.shown = out.kept;
        out.ellipsis = true;
        return;
    }
    std::size_t len = 1;
    std::size_t begin = 0;
    while (begin < text.size() && space_at(text, begin, len))
        begin += len;
    // Up to `preview` characters, and where the last one that is no space ends.
    std::size_t at = begin;
    std::size_t shown_end = begin;
    for (int count = 0; count < preview && at < text.size(); ++count) {
        const auto b = static_cast<unsigned char>(text[at]);
        // At an ASCII byte, eight ASCII characters at once while the preview has room for them.
        if (b < 0x80 && preview - count >= 8 && at + 8 <= text.size() &&
            is_ascii8(text.data() + at)) {
            for (std::size_t k = 8; k-- > 0;)
                if (!is_ascii_space(static_cast<unsigned char>(text[at + k]))) {
                    shown_end = at + k + 1;
                    break;
                }
            at += 8;
            count += 7;
            continue;
        }
        const bool space = space_at(text, at, len);
        at += len;
        if (!space)
            shown_end = at;
    }
    // Anything but spaces after them makes the text longer than the preview.
    std::size_t rest = at;
    while (rest < text.size() && space_at(text, rest, len))
        rest += len;
    out.ellipsis = rest < text.size();
    out.shown = text.substr(begin, (out.ellipsis ? at : shown_end) - begin);
}

// `value` with one decimal, as std::to_chars writes it in fixed form (the exact value rounded
// half to even), straight from its bits: every line shows a length, and the general writer
// costs more than the rest of the line. Returns the end of the text, or nullptr for what it
// leaves to that writer (zero, the tiniest and the largest values, infinities, NaN).
char* one_decimal(double value, char* out) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF)
        return nullptr;
    // value = ±mantissa × 2^exponent, and mantissa × 10 < 2^57.
    const std::uint64_t mantissa =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int exponent = biased - 1075;
    std::uint64_t tenths = 0;
    if (exponent >= 0) {
        if (exponent > 6)
            return nullptr;
        tenths = (mantissa * 10) << exponent;
    } else {
        const int shift = -exponent;
        if (shift > 63)
            return nullptr;
        const std::uint64_t scaled = mantissa * 10;
        tenths = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (tenths & 1) != 0))
            ++tenths;
    }
    if (bits >> 63)
        *out++ = '-';
    out = std::to_chars(out, out + 24, tenths / 10).ptr;
    *out++ = '.';
    *out++ = static_cast<char>('0' + tenths % 10);
    return out;
}

// The text of a cell that holds some: its own bytes when it is text, else as_text's.
std::string_view view_or(const Cell& c, std::string& spare, std::string_view fallback) {
    if (!truthy(c))
        return fallback;
    if (c.type == Cell::Type::text || c.type == Cell::Type::other)
        return c.text;
    spare = as_text(c);
    return spare;
}

// Writes a line's parts into a buffer sized for all of them at once: a listing makes a line
// for every row it reads.
class LineWriter {
public:
    LineWriter(std::string& line, std::size_t most) : _line(line) {
        _line.resize(most);
        _at = _line.data();
    }
    ~LineWriter() { _line.resize(static_cast<std::size_t>(_at - _line.data())); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(std::string_view s) {
        std::memcpy(_at, s.data(), s.size());
        _at += s.size();
    }
    void put(char c) { *_at++ = c; }
    void spaces(std::size_t n) {
        std::memset(_at, ' ', n);
        _at += n;
    }
    // `s` after spaces, or followed by them, to fill `width` characters.
    void left(std::string_view s, std::size_t width) {
        const std::size_t n = field_length(s);
        spaces(n < width ? width - n : 0);
        put(s);
    }
    void right(std::string_view s, std::size_t width) {
        const std::size_t n = field_length(s);
        put(s);
        spaces(n < width ? width - n : 0);
    }
    // `s` with `from` written as `to`.
    void put_replacing(std::string_view s, char from, char to) {
        char* const begin = _at;
        put(s);
        for (char* p = begin;
             (p = static_cast<char*>(std::memchr(p, from, static_cast<std::size_t>(_at - p))));)
            *p++ = to;
    }

private:
    std::string& _line;
    char* _at = nullptr;
};

// Writes the line into `line`, which it replaces.
void format_line(const LineCells& c, int preview, std::string& line) {
    std::string spare_id;
    std::string_view id;
    char digits[24];
    if (c.id.type == Cell::Type::integer) {
        const auto end = std::to_chars(digits, digits + sizeof digits, c.id.integer).ptr;
        id = std::string_view(digits, static_cast<std::size_t>(end - digits));
    } else {
        spare_id = as_text(c.id);
        id = spare_id;
    }

    std::string spare_created;
    std::string_view created = view_or(c.created_at, spare_created, "");
    created = created.substr(0, offset_after(created, 16));

    std::string spare_kind;
    std::string_view kind = view_or(c.kind, spare_kind, "");
    if (kind == "mic")
        kind = "вход";
    else if (kind == "system")
        kind = "выход";
    else if (kind == "both")
        kind = "оба";
    else if (kind == "file")
        kind = "файл";
    std::string spare_lang;
    const std::string_view lang = view_or(c.lang, spare_lang, "?");
    std::string spare_size;
    const std::string_view size = view_or(c.model_size, spare_size, "-");

    double seconds = 0.0;
    if (c.audio_s.type == Cell::Type::real)
        seconds = c.audio_s.real;
    else if (c.audio_s.type == Cell::Type::integer)
        seconds = static_cast<double>(c.audio_s.integer);
    else if (c.audio_s.type == Cell::Type::other && c.audio_s.other_number)
        seconds = c.audio_s.real;
    if (seconds == 0.0)
        seconds = 0.0; // a stored -0.0 shows as 0.0, like a missing length
    char number[512];
    char* number_end = one_decimal(seconds, number);
    if (!number_end) {
        const auto written =
            std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed, 1);
        if (written.ec != std::errc())
            throw std::invalid_argument("number out of range");
        number_end = written.ptr;
    }
    const std::string_view length(number, static_cast<std::size_t>(number_end - number));

    std::string spare_src;
    std::string_view src = view_or(c.source, spare_src, "");
    if (src.empty())
        src = view_or(c.device, spare_src, "-");
    if (src != "-")
        src = last_component(src);

    std::string spare_text;
    Preview shown;
    preview_of(view_or(c.text, spare_text, ""), preview, shown);
    constexpr std::string_view ELLIPSIS = "…";

    // The parts, and at most 63 bytes of brackets, gaps and padding between them.
    LineWriter out(line, id.size() + created.size() + kind.size() + lang.size() + size.size() +
                             length.size() + src.size() + shown.shown.size() + ELLIPSIS.size() +
                             63);
    out.put('[');
    out.left(id, 4);
    out.put("] ");
    out.put_replacing(created, 'T', ' ');
    out.put("  ");
    out.right(kind, 8);
    out.put(' ');
    out.right(lang, 6);
    out.put(' ');
    out.right(size, 5);
    out.put(' ');
    out.left(length, 6);
    out.put("s  ");
    out.right(src, 22);
    out.put(' ');
    out.put_replacing(shown.shown, '\n', ' ');
    if (shown.ellipsis)
        out.put(ELLIPSIS);
}

// A column's position in a result, by name; the last of equal names, as a row keeps it.
int column_named(sqlite3_stmt* stmt, std::string_view name) {
    int found = -1;
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i)
        if (const char* c = sqlite3_column_name(stmt, i); c && name == c)
            found = i;
    return found;
}

Storage::Listing listing_of(Connection& conn, const std::string& sql, const Params& params) {
    // A listing reads each page once: a small page cache lets it reuse the memory of the pages
    // it is done with instead of holding every page it read (the connection ends with it).
    conn.execute("PRAGMA cache_size = 16");
    Storage::Listing out;
    // Both statements bind the limit last: room for that many lines, up to a bound.
    out.lines.reserve(static_cast<std::size_t>(
        std::clamp<std::int64_t>(params.back().get<std::int64_t>(), 0, 4096)));
    // Each line is made in one buffer and kept in a string of its own size: a listing's lines
    // are most of what the command's memory holds.
    std::string line;
    line.reserve(512);
    std::array<int, 9> at{};
    bool placed = false;
    each_row(conn, sql, params, [&](sqlite3_stmt* stmt) {
        if (!placed) {
            const char* const names[] = {"id",     "created_at", "kind", "lang",   "model_size",
                                         "source", "device",     "text", "audio_s"};
            for (std::size_t i = 0; i < at.size(); ++i)
                at[i] = column_named(stmt, names[i]);
            if (at[0] < 0)
                throw std::out_of_range("a listed row has no id");
            placed = true;
        }
        LineCells cells{cell_of(stmt, at[0]),
                        cell_of(stmt, at[1]),
                        cell_of(stmt, at[2]),
                        cell_of(stmt, at[3]),
                        cell_of(stmt, at[4]),
                        cell_of(stmt, at[5]),
                        Cell{},
                        cell_of(stmt, at[7]),
                        cell_of(stmt, at[8])};
        // The device shows only where there is no source.
        if (!truthy(cells.source))
            cells.device = cell_of(stmt, at[6]);
        format_line(cells, 60, line);
        out.lines.emplace_back(line);
    });
    out.total = conn.scalar("SELECT COUNT(*) FROM transcriptions").get<std::int64_t>();
    return out;
}

} // namespace

std::string format_entry(const Row& row, int preview) {
    std::array<std::string, 9> dumped;
    const LineCells cells{
        cell_of(row.at("id"), dumped[0]),      cell_of(row, "created_at", dumped[1]),
        cell_of(row, "kind", dumped[2]),       cell_of(row, "lang", dumped[3]),
        cell_of(row, "model_size", dumped[4]), cell_of(row, "source", dumped[5]),
        cell_of(row, "device", dumped[6]),     cell_of(row, "text", dumped[7]),
        cell_of(row, "audio_s", dumped[8])};
    std::string line;
    format_line(cells, preview, line);
    return line;
}

} // namespace orthavel::storage
