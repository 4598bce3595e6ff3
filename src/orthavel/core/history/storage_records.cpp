// The store's records: adding, reading and searching entries, their cues, their recordings,
// deletion, and the line an entry takes in a listing.
#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/storage_parts.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/text/utf8text.h"

#include <QDateTime>
#include <QString>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

// Byte offset after the first `count` characters (the whole text when it has fewer).
std::size_t offset_after(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t len = 1; count > 0 && i < s.size(); i += len, --count)
        utf8text::decode_at(s, i, len);
    return i;
}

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

// ---- Records and queries ---------------------------------------------------------------

std::int64_t Storage::add(const Entry& entry) {
    const std::string created =
        entry.created_at && !entry.created_at->empty() ? *entry.created_at : now_stamp();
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
        return conn.last_insert_rowid();
    });
}

std::optional<Row> Storage::get(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {entry_id});
    });
}

namespace {

// The statement of list() with its parameters.
std::pair<std::string, Params> list_query(std::int64_t limit,
                                          const std::optional<std::string>& lang,
                                          const std::optional<std::string>& kind) {
    std::string sql = "SELECT * FROM transcriptions";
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
std::pair<std::string, Params> search_query(const std::string& query, std::int64_t limit) {
    // The substring that _like_pattern wraps in wildcards, folded once for every row.
    const std::string needle = fold_utf8(strip(query));
    return {"SELECT * FROM transcriptions WHERE "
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
    const auto query = list_query(limit, lang, kind);
    return _read([&](Connection& conn) { return all_rows(conn, query.first, query.second); });
}

std::vector<Row> Storage::search(const std::string& query, std::int64_t limit) const {
    const auto statement = search_query(query, limit);
    return _read(
        [&](Connection& conn) { return all_rows(conn, statement.first, statement.second); });
}

Storage::Listing Storage::listing(std::int64_t limit, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& kind) const {
    const auto query = list_query(limit, lang, kind);
    return _read([&](Connection& conn) { return listing_of(conn, query.first, query.second); });
}

Storage::Listing Storage::search_listing(const std::string& query, std::int64_t limit) const {
    const auto statement = search_query(query, limit);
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
    // SQLite would store a NaN as NULL and an infinity as a number no player can seek to.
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
    if (rows.empty())
        return 0;
    // One transaction: the player must never find a half-written set of timings.
    _write([&](Connection& conn) {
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
    std::string_view text;
    // Only for a value of a row that no column can give (a boolean, an unsigned number…).
    std::string dumped;
    bool other_truthy = false;
    bool other_number = false;
};

Cell cell_of(const Value& v) {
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
        c.dumped = v.dump();
        c.other_number = v.is_number();
        if (c.other_number)
            c.real = v.get<double>();
        c.other_truthy = v.is_boolean()  ? v.get<bool>()
                         : v.is_number() ? c.real != 0.0
                                         : !v.empty();
    }
    return c;
}

Cell cell_of(const Row& row, const char* key) {
    const auto it = row.find(key);
    return it == row.end() ? Cell{} : cell_of(it->second);
}

Cell cell_of(sqlite3_stmt* stmt, int column) {
    Cell c;
    if (column < 0)
        return c;
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        c.type = Cell::Type::integer;
        c.integer = sqlite3_column_int64(stmt, column);
        break;
    case SQLITE_FLOAT:
        c.type = Cell::Type::real;
        c.real = sqlite3_column_double(stmt, column);
        break;
    case SQLITE_NULL:
        break;
    default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
        c.type = Cell::Type::text;
        c.text = std::string_view(p ? p : "",
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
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
        return std::string(c.text);
    case Cell::Type::integer:
        return std::to_string(c.integer);
    case Cell::Type::real:
        return _float_text(c.real);
    case Cell::Type::other:
        return c.dumped;
    }
    return {};
}

// The cells one line reads.
struct LineCells {
    Cell id, created_at, kind, lang, model_size, source, device, text, audio_s;
};

void append_left(std::string& line, std::string_view s, std::size_t width) {
    const std::size_t n = length_of(s);
    if (n < width)
        line.append(width - n, ' ');
    line += s;
}

void append_right(std::string& line, std::string_view s, std::size_t width) {
    const std::size_t n = length_of(s);
    line += s;
    if (n < width)
        line.append(width - n, ' ');
}

// The last component of a path, as a path library names it (trailing separators ignored).
std::string_view last_component(std::string_view path) {
    std::string_view rest = path;
    if (utf8text::paths_have_drives() && rest.size() >= 2 && rest[1] == ':')
        rest.remove_prefix(2);
    std::string_view last;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !utf8text::is_path_separator(rest[j]))
            ++j;
        const std::string_view part = rest.substr(i, j - i);
        if (!part.empty() && part != ".")
            last = part;
        i = j + 1;
    }
    return last;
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

// Appends `text` with its line breaks as spaces.
void append_one_line(std::string& line, std::string_view text) {
    const std::size_t at = line.size();
    line += text;
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), '\n', ' ');
}

bool space_at(std::string_view text, std::size_t at, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        len = 1;
        return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
    }
    return utf8text::is_space(utf8text::decode_at(text, at, len));
}

// Appends the text on one line, stripped, cut after `preview` characters with an ellipsis.
// Only the part that is shown is walked: a long text costs no more than a short one.
void append_preview(std::string& line, std::string_view text, int preview) {
    if (preview < 0) {
        std::string whole = strip(one_line(text));
        if (static_cast<std::int64_t>(length_of(whole)) > preview)
            whole = cut(whole, preview) + "…";
        line += whole;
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
        const bool space = space_at(text, at, len);
        at += len;
        if (!space)
            shown_end = at;
    }
    // Anything but spaces after them makes the text longer than the preview.
    std::size_t rest = at;
    while (rest < text.size() && space_at(text, rest, len))
        rest += len;
    if (rest < text.size()) {
        append_one_line(line, text.substr(begin, at - begin));
        line += "…";
        return;
    }
    append_one_line(line, text.substr(begin, shown_end - begin));
}

// The text of a cell that holds some: its own bytes when it is text, else as_text's.
std::string_view view_or(const Cell& c, std::string& spare, std::string_view fallback) {
    if (!truthy(c))
        return fallback;
    if (c.type == Cell::Type::text)
        return c.text;
    spare = as_text(c);
    return spare;
}

std::string format_line(const LineCells& c, int preview) {
    std::string spare;
    std::string line;
    line.reserve(256);

    line += '[';
    if (c.id.type == Cell::Type::integer) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, c.id.integer).ptr;
        append_left(line, std::string_view(digits, static_cast<std::size_t>(end - digits)), 4);
    } else {
        append_left(line, as_text(c.id), 4);
    }
    line += "] ";
    const std::string_view created = view_or(c.created_at, spare, "");
    const std::size_t date_at = line.size();
    line += created.substr(0, offset_after(created, 16));
    std::replace(line.begin() + static_cast<std::ptrdiff_t>(date_at), line.end(), 'T', ' ');
    line += "  ";

    std::string_view kind = view_or(c.kind, spare, "");
    if (kind == "mic")
        kind = "вход";
    else if (kind == "system")
        kind = "выход";
    else if (kind == "both")
        kind = "оба";
    else if (kind == "file")
        kind = "файл";
    append_right(line, kind, 8);
    line += ' ';
    append_right(line, view_or(c.lang, spare, "?"), 6);
    line += ' ';
    append_right(line, view_or(c.model_size, spare, "-"), 5);
    line += ' ';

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
    const auto written =
        std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed, 1);
    if (written.ec != std::errc())
        throw std::invalid_argument("number out of range");
    append_left(line, std::string_view(number, static_cast<std::size_t>(written.ptr - number)), 6);
    line += "s  ";

    std::string_view src = view_or(c.source, spare, "");
    if (src.empty())
        src = view_or(c.device, spare, "-");
    if (src != "-")
        src = last_component(src);
    append_right(line, src, 22);
    line += ' ';

    append_preview(line, view_or(c.text, spare, ""), preview);
    return line;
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
    Storage::Listing out;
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
        const LineCells cells{cell_of(stmt, at[0]), cell_of(stmt, at[1]), cell_of(stmt, at[2]),
                              cell_of(stmt, at[3]), cell_of(stmt, at[4]), cell_of(stmt, at[5]),
                              cell_of(stmt, at[6]), cell_of(stmt, at[7]), cell_of(stmt, at[8])};
        out.lines.push_back(format_line(cells, 60));
    });
    out.total = conn.scalar("SELECT COUNT(*) FROM transcriptions").get<std::int64_t>();
    return out;
}

} // namespace

std::string format_entry(const Row& row, int preview) {
    const LineCells cells{
        cell_of(row.at("id")),  cell_of(row, "created_at"), cell_of(row, "kind"),
        cell_of(row, "lang"),   cell_of(row, "model_size"), cell_of(row, "source"),
        cell_of(row, "device"), cell_of(row, "text"),       cell_of(row, "audio_s")};
    return format_line(cells, preview);
}

} // namespace orthavel::storage
