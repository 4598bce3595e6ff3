// The store's records: adding, reading and searching entries, their cues, their recordings,
// deletion, and the line an entry takes in a listing.
#include "orthavel/core/storage.h"
#include "orthavel/core/storage_parts.h"

#include "orthavel/core/config.h"
#include "orthavel/core/console.h"
#include "orthavel/core/utf8text.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

// Byte offset after the first `count` characters (the whole text when it has fewer).
std::size_t offset_after(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    // decode_at reports each character's byte length through len, so the offset moves by whole
    // characters and a cut there never splits one. For "ёж" and a count of 1 the result is 2,
    // because ё takes two bytes in UTF-8.
    for (std::size_t len = 1; count > 0 && i < s.size(); i += len, --count)
        utf8text::decode_at(s, i, len);
    return i;
}

// An absent value becomes a null Value, while a present but empty string stays an empty string, so
// the two remain distinguishable in the table.
Value opt(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value(nullptr);
}

// Writes the value with exactly `digits` decimals, independent of the locale, so the separator is
// a point everywhere.
std::string fixed(double value, int digits) {
    // The largest double has 309 digits before the point, so with a sign and a point there is
    // still room for about 200 decimals. Running out of room is reported by to_chars and becomes
    // the exception below.
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (res.ec != std::errc())
        throw std::invalid_argument("number out of range");
    return std::string(buf, res.ptr);
}

// Local time to the second with no zone offset. The fixed 19-character layout matters to
// format_entry, which takes the first 16 characters and swaps the T for a space.
std::string now_stamp() {
    return QDateTime::currentDateTime()
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))
        .toStdString();
}

std::vector<Row> all_rows(Connection& conn, std::string_view sql, const Params& params) {
    return conn.query(sql, params);
}

// No match is an ordinary outcome here and gives nullopt. The whole result is fetched before the
// first row is taken, so a statement that may match many rows should carry its own LIMIT.
std::optional<Row> first_row(Connection& conn, std::string_view sql, const Params& params) {
    auto rows = conn.query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

} // namespace

// ---- Records and queries ---------------------------------------------------------------

std::int64_t Storage::add(const Entry& entry) {
    // An empty timestamp is treated like a missing one, so an entry is not stored with a blank
    // date.
    const std::string created =
        entry.created_at && !entry.created_at->empty() ? *entry.created_at : now_stamp();
    // The values are bound by position and must stay in the order of the column list in the INSERT
    // below. The length is computed here from the text itself, so the caller cannot supply a count
    // that disagrees with it.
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
        // The rowid belongs to the connection that did the insert, so it has to be read here,
        // before that connection is given back.
        return conn.last_insert_rowid();
    });
}

std::optional<Row> Storage::get(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {entry_id});
    });
}

// Filters that are set are joined with AND. Only fixed fragments go into the SQL text, and the
// values travel as bound parameters, so quotes in a value cannot change the statement.
std::vector<Row> Storage::list(std::int64_t limit, const std::optional<std::string>& lang,
                               const std::optional<std::string>& kind) const {
    std::string sql = "SELECT * FROM transcriptions";
    std::vector<std::string> conditions;
    Params params;
    // An empty string means "no filter", the same as an absent one. It does not look for entries
    // with an empty language.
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
    // LIMIT is the last placeholder, so its value must be appended after the filter values.
    params.emplace_back(_limit(limit));
    return _read([&](Connection& conn) { return all_rows(conn, sql, params); });
}

std::vector<Row> Storage::search(const std::string& query, std::int64_t limit) const {
    // The substring that _like_pattern wraps in wildcards, folded once for every row.
    const std::string needle = fold_utf8(strip(query));
    // Each plain ? takes its own value, so the needle is repeated once for each of the three
    // columns.
    const Params params = {needle, needle, needle, _limit(limit)};
    return _read([&](Connection& conn) {
        // casefold_contains is not built into SQLite, so the connection must have it registered
        // before this statement runs. IFNULL hands it an empty string where an entry has no source
        // or recording.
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

// Both numbers come from a single statement, so they describe the same state of the table even if
// another writer is active.
Storage::Tally Storage::tally() const {
    return _read([](Connection& conn) {
        // MAX over an empty table is NULL, and COALESCE turns that into 0, so an empty store reads
        // as count 0 and newest id 0.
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

// A positive limit passes through unchanged. Zero and negative values are replaced by
// DEFAULT_LIMIT with a notice on the error stream, so a mistaken limit still yields a listing.
std::int64_t Storage::_limit(std::int64_t limit) {
    if (limit > 0)
        return limit;
    // SQLite reads a negative LIMIT as "no limit", which would fetch the whole table.
    console::line(console::Stream::err, "limit=" + std::to_string(limit) +
                                            " — столько не бывает, показываю последние " +
                                            std::to_string(DEFAULT_LIMIT));
    return DEFAULT_LIMIT;
}

// Builds a LIKE pattern for "contains this text". SQLite has no default escape character, so the
// pattern needs a LIKE with ESCAPE '\'. The query 50%_a becomes %50\%\_a%, and a missing or blank
// query becomes %%.
std::string Storage::_like_pattern(const std::optional<std::string>& query) {
    const std::string text = strip(query ? *query : std::string());
    std::string escaped;
    for (const char c : text) {
        // The backslash itself must be escaped too, or one typed by the user would swallow the
        // meaning of the character after it.
        if (c == '\\' || c == '%' || c == '_')
            escaped += '\\';
        escaped += c;
    }
    return "%" + escaped + "%";
}

// ---- Cues ------------------------------------------------------------------------------

double _round_to(double value, int digits) {
    // NaN and infinities come back unchanged, so a caller that cannot store them has to check for
    // them itself, as save_cues does.
    if (!std::isfinite(value))
        return value;
    // Rounding goes through decimal text, which works from the exact binary value and gives back
    // the double nearest to the printed decimal. 2.675 to two digits gives 2.67, because the
    // stored double lies just below 2.675. A tiny negative such as -0.001 becomes -0.0.
    const std::string text = fixed(value, digits);
    double out = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

// Writes a double so that it always looks like a float: 3 becomes "3.0", 0.1 stays "0.1" and 1e16
// becomes "1e+16".
std::string _float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Without a precision, to_chars produces the shortest digits that read back as the same
    // double, so nothing is lost and no noise digits appear.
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
    // The point is dropped so the layouts below can place it anew. 12.5 arrives as 1.25e+01 and
    // leaves the digits 125 with exponent 1.
    std::string digits;
    for (const char c : mantissa)
        if (c != '.')
            digits += c;
    std::string out = negative ? "-" : "";
    // Exponent form keeps at least two exponent digits, so 1.5e-7 is written as 1.5e-07. A single
    // mantissa digit gets no point.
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
        // The first significant digit sits at position -exponent after the point, so one zero
        // fewer goes in front of it. 0.00125 has exponent -3 and digits 125, which gives two zeros
        // and 0.00125.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    // Digits needed before the point. 1500 has digits 15 and needs 4, so it is filled with zeros
    // to 1500.0. 12.5 has digits 125 and needs 2, so it is split into 12.5.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len)
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    else
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    return out;
}

// Packs the words as an array of [start, end, text] triples with times rounded to milliseconds,
// for example [[0.5, 1.25, "hi"]]. No words gives []. Times must be finite, since NaN and Infinity
// are not valid JSON; save_cues checks that first.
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
    // All rows are checked and built before the database is touched, so a bad time throws while
    // the entry's earlier cues are still in place.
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
        // seq is the cue's position in the input, counted from 0. Reading order and the choice of
        // the preview cue both depend on it, so the caller must pass the cues in playing order.
        rows.push_back({entry_id, static_cast<std::int64_t>(seq), _round_to(cue.start_s, 3),
                        _round_to(cue.end_s, 3), cue.text, _words_json(cue.words)});
    }
    // An empty list writes nothing and leaves cues already stored for the entry as they were; it
    // does not clear them.
    if (rows.empty())
        return 0;
    // One transaction: the player must never find a half-written set of timings.
    _write([&](Connection& conn) {
        // The old set goes first. If ten cues were replaced by four without this, the old rows 4
        // to 9 would remain behind the new ones.
        conn.execute("DELETE FROM transcription_cues WHERE transcription_id = ?", {entry_id});
        conn.execute_many("INSERT INTO transcription_cues "
                          "(transcription_id, seq, start_s, end_s, text, words_json) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          rows);
    });
    return rows.size();
}

// Returns the cues in the order they were saved, without the word timings. An entry with no cues
// gives an empty list.
std::vector<Row> Storage::cues(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return all_rows(conn,
                        "SELECT seq, start_s, end_s, text FROM transcription_cues "
                        "WHERE transcription_id = ? ORDER BY seq",
                        {entry_id});
    });
}

// Maps each entry id to the start time and text of its first cue. Entries without cues are absent
// from the map, so callers must look ids up rather than assume they are there.
std::map<std::int64_t, std::pair<double, std::string>>
Storage::cue_previews(const std::vector<std::int64_t>& entry_ids) const {
    std::map<std::int64_t, std::pair<double, std::string>> out;
    if (entry_ids.empty())
        return out;
    _read([&](Connection& conn) {
        // SQLite caps the number of bound parameters in one statement, so a long id list is
        // queried in pieces. An id repeated in the input does no harm: IN ignores repeats within a
        // piece, and a later piece writes the same key again.
        for (std::size_t start = 0; start < entry_ids.size(); start += ID_CHUNK) {
            const std::size_t end = std::min(entry_ids.size(), start + ID_CHUNK);
            std::string marks;
            Params params;
            // One placeholder per id, kept in step with the parameters: three ids give ?,?,?.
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

// Asks for a constant and stops at the first match, so an entry with thousands of cues costs no
// more than one with a single cue.
bool Storage::has_cues(std::int64_t entry_id) const {
    return _read([&](Connection& conn) {
        return !conn.query("SELECT 1 FROM transcription_cues WHERE transcription_id = ? LIMIT 1",
                           {entry_id})
                    .empty();
    });
}

// ---- Recording paths and deletion ------------------------------------------------------

std::optional<Row> Storage::get_by_audio_path(const std::string& audio_path) const {
    // The path is compared as stored text, so another spelling of the same file does not match.
    return _read([&](Connection& conn) {
        return first_row(conn, "SELECT * FROM transcriptions WHERE audio_path = ?", {audio_path});
    });
}

// Several entries may name the same output file; the highest id, the one added last, wins.
std::optional<Row> Storage::latest_by_output_path(const std::string& output_path) const {
    return _read([&](Connection& conn) {
        return first_row(conn,
                         "SELECT * FROM transcriptions WHERE output_path = ? ORDER BY id DESC "
                         "LIMIT 1",
                         {output_path});
    });
}

void Storage::set_audio_path(std::int64_t entry_id, const std::string& audio_path) {
    // SQLite counts the rows an UPDATE matches, not those whose value differs, so setting the same
    // path again still counts as a change and does not throw.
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
        // The update goes by id, so exactly the entry found above is changed even if other entries
        // hold the same old path.
        const Value id = row->at("id");
        conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?", {new_path, id});
        // Read again after the update, so the caller gets the row with its new path and not the
        // copy fetched before.
        return first_row(conn, "SELECT * FROM transcriptions WHERE id = ?", {id});
    });
}

bool Storage::delete_(std::int64_t entry_id) {
    // Kept outside the lambda because the path is needed after the transaction has ended. It has
    // to be read before the DELETE, since the row that holds it is gone afterwards.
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
    // Reports whether the row was removed. It says nothing about the audio file, which may have
    // been left alone.
    return deleted;
}

// With up_to, only entries with that id or lower are removed, so ones added after the caller
// looked at the list survive. Without it the whole table is emptied.
std::int64_t Storage::clear(std::optional<std::int64_t> up_to) {
    std::vector<std::string> paths;
    // The paths are gathered in the same transaction as the DELETE, so they belong to exactly the
    // rows that disappear.
    const std::int64_t deleted = _write([&](Connection& conn) {
        // The parameter and the condition that uses it depend on the same test, so the number of
        // bound values always matches the number of placeholders.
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
    // Files go only once the write has returned, so a failed delete leaves the recordings in
    // place. Paths that _is_own_recording turns down stay on disk.
    for (const std::string& p : paths)
        if (_is_own_recording(p))
            _remove_audio_file(p);
    return deleted;
}

// ---- List line -------------------------------------------------------------------------

namespace {

// Null, an empty string, false, zero and an empty array or object all count as "nothing there".
// The string "0" does count as a value.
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

// Strings are returned as they are, because dump would wrap them in quotes. Floats use _float_text
// to keep one number format throughout.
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

// Width is counted with length_of rather than in bytes, otherwise Cyrillic text would break the
// columns: "вход" is four characters but eight bytes. Longer text is returned whole. The
// comparison comes first because width - n is unsigned and would wrap around.
std::string pad_left(const std::string& s, std::size_t width) {
    const std::size_t n = length_of(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
    const std::size_t n = length_of(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// The last component of a path, as a path library names it (trailing separators ignored).
std::string last_component(const std::string& path) {
    // Where paths have drives, the two-character prefix is dropped first, so C:take.wav gives
    // take.wav.
    std::string_view rest = path;
    if (utf8text::paths_have_drives() && rest.size() >= 2 && rest[1] == ':')
        rest.remove_prefix(2);
    std::string last;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !utf8text::is_path_separator(rest[j]))
            ++j;
        const std::string_view part = rest.substr(i, j - i);
        // Empty parts come from doubled or trailing separators, and they and "." do not replace
        // the name found so far: a/b//. gives b. A path made only of separators gives an empty
        // string.
        if (!part.empty() && part != ".")
            last = std::string(part);
        i = j + 1;
    }
    return last;
}

// A non-negative count keeps that many characters from the start. A negative one drops that many
// from the end: -3 on ten characters keeps seven, and -12 keeps none.
std::string cut(const std::string& s, int count) {
    std::size_t keep = 0;
    if (count >= 0) {
        keep = static_cast<std::size_t>(count);
    } else {
        const std::size_t total = length_of(s);
        // Widened before negating, because the smallest int has no positive counterpart of its own
        // type.
        const auto drop = static_cast<std::size_t>(-static_cast<std::int64_t>(count));
        keep = drop < total ? total - drop : 0;
    }
    return s.substr(0, offset_after(s, keep));
}

} // namespace

// Only the id is required, and at() throws if the row lacks it. Every other column falls back to a
// placeholder, an empty string or zero.
std::string format_entry(const Row& row, int preview) {
    const Value& id = row.at("id");

    // Sixteen characters reach as far as the minutes, so the seconds are dropped.
    std::string date = cut(text_or(row, "created_at", ""), 16);
    std::replace(date.begin(), date.end(), 'T', ' ');

    std::string kind = text_or(row, "kind", "");
    // Built once and shared by later calls. A kind that is not in the table is shown as stored.
    static const std::map<std::string, std::string> labels = {
        {"mic", "вход"}, {"system", "выход"}, {"both", "оба"}, {"file", "файл"}};
    if (const auto it = labels.find(kind); it != labels.end())
        kind = it->second;

    const std::string lang = text_or(row, "lang", "?");
    const std::string size = text_or(row, "model_size", "-");

    // The source is preferred, then the device, then "-". An entry with an empty source is treated
    // like one with none.
    std::string src = text_or(row, "source", "");
    if (src.empty())
        src = text_or(row, "device", "-");
    if (src != "-")
        src = last_component(src);

    std::string text = text_or(row, "text", "");
    // Newlines become spaces so the entry stays on one line. Stripping afterwards also removes
    // those that stood at either end, and they do not count towards the preview length.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = strip(text);
    // The length is compared as a signed number, so a negative preview is not turned into a huge
    // unsigned one. It then reaches cut, which drops characters from the end. The ellipsis comes
    // on top of the preview length.
    if (static_cast<std::int64_t>(length_of(text)) > preview)
        text = cut(text, preview) + "…";

    // A missing or non-numeric length is shown as 0.0 rather than failing the whole listing.
    double seconds = 0.0;
    if (const auto it = row.find("audio_s"); it != row.end() && it->second.is_number())
        seconds = it->second.get<double>();
    if (seconds == 0.0)
        seconds = 0.0; // a stored -0.0 shows as 0.0, like a missing length

    // The widths are minimums: a longer value is printed in full and pushes the rest of its line
    // to the right. A length of 12.34 seconds appears as 12.3 with two spaces in front.
    return "[" + pad_left(as_text(id), 4) + "] " + date + "  " + pad_right(kind, 8) + " " +
           pad_right(lang, 6) + " " + pad_right(size, 5) + " " + pad_left(fixed(seconds, 1), 6) +
           "s  " + pad_right(src, 22) + " " + text;
}

} // namespace orthavel::storage
