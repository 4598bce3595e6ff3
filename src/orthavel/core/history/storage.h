// History store: one SQLite file per account with every recognition, its cues and the
// recording it points at. No connection outlives an operation, so any thread may call it (a
// store opened for one use lends its opening connection to that use, and to nothing after).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orthavel/core/speech/transcribe_records.h"
#include "orthavel/core/text/errors.h"

struct sqlite3;

namespace orthavel::storage {

// ---- Values and rows --------------------------------------------------------------------

// A database value: null (no value), a 64-bit integer, a double or UTF-8 text.
using Value = nlohmann::json;
// A row detached from its connection, keyed by column name; a NULL column is present and
// holds null, which stays distinct from empty text.
using Row = std::map<std::string, Value>;
// Positional statement parameters, bound in order.
using Params = std::vector<Value>;

// ---- Errors ----------------------------------------------------------------------------

// Anything SQLite reports (busy beyond the time-out, a damaged file, a constraint);
// the message is SQLite's own.
class DatabaseError : public std::runtime_error, public errors::Error {
public:
    explicit DatabaseError(const std::string& message)
        : std::runtime_error(message), errors::Error(errors::Cause::history_failed) {}
    // The cause is read from the code.
    DatabaseError(const std::string& message, int code);
    std::string_view kind() const noexcept override { return "DatabaseError"; }
    // SQLite's result code (SQLITE_BUSY and so on); 0 for an error of our own.
    int code() const noexcept { return _code; }

private:
    int _code = 0;
};

// A history record asked for by its id does not exist.
class LookupError : public errors::GeneralError {
public:
    explicit LookupError(std::string message = {},
                         errors::Cause cause = errors::Cause::history_failed)
        : GeneralError(std::move(message), cause) {}
    std::string_view kind() const noexcept override { return "LookupError"; }
};

// ---- Constants -------------------------------------------------------------------------

inline constexpr const char* DB_ENV = "ORTHAVEL_DB";

// Six statements, each "IF NOT EXISTS": both tables and their four indexes.
extern const std::string SCHEMA;
// (version, step) in ascending order; the last version is the newest schema version.
extern const std::vector<std::pair<int, std::string>> MIGRATIONS;

// ---- Connection ------------------------------------------------------------------------

// One open SQLite connection, closed (without commit) when it goes out of scope. Outside a
// transaction every statement takes effect on its own; the write scope opens one.
class Connection {
public:
    explicit Connection(sqlite3* db) noexcept : _db(db) {}
    Connection(Connection&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return _db; }

    // Exactly one statement; result rows, if any, are read and dropped.
    void execute(std::string_view sql, const Params& params = {});
    // One prepared statement run once per parameter list.
    void execute_many(std::string_view sql, const std::vector<Params>& rows);
    // All result rows of one statement, keyed by the column names the query gives.
    std::vector<Row> query(std::string_view sql, const Params& params = {});
    // First column of the first row, or null when there is no row.
    Value scalar(std::string_view sql, const Params& params = {});
    // Any number of statements; an open transaction is committed first.
    void executescript(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // Starts a transaction that holds the database's write lock from here on (BEGIN
    // IMMEDIATE), waiting for other writers up to the busy time-out.
    void begin_immediate();
    // Commits the open transaction; nothing happens when none is open.
    void commit();
    // Discards the open transaction; never fails.
    void rollback() noexcept;
    // Closes without committing; an open transaction is discarded. Safe to repeat.
    void close() noexcept;

private:
    sqlite3* _db = nullptr;
};

// ---- Records ---------------------------------------------------------------------------

// One history record as handed to Storage::add. `id` and `extra` are never stored.
struct Entry {
    std::string kind; // "mic", "system", "both" or "file"
    std::string text;
    std::optional<std::string> created_at; // local "YYYY-MM-DDTHH:MM:SS"; none or empty: now
    std::optional<std::string> source;
    std::optional<std::string> audio_path;
    std::optional<std::string> lang;
    std::optional<std::string> model_size;
    std::optional<std::string> model_name;
    std::optional<std::string> device;
    double audio_s = 0.0;
    std::optional<std::string> output_path;
    std::optional<std::int64_t> id;
    std::map<std::string, Value> extra;
};

// A column of `transcriptions` as the schema script defines it.
struct ReferenceColumn {
    std::string name;
    std::string type; // "TEXT" when the declared type is empty
    bool not_null = false;
    std::optional<std::string> default_sql;

    bool operator==(const ReferenceColumn&) const = default;
};

// ---- Paths and set-up helpers ----------------------------------------------------------

// ORTHAVEL_DB when set and not empty (a leading "~" expanded), else app_home()/history.db.
// Touches no file.
std::filesystem::path default_db_path();

bool _table_exists(Connection& conn, std::string_view table);
// An ALTER statement runs alone; anything else runs as a script.
void _run_one_step(Connection& conn, std::string_view statement);
void _apply_migrations(Connection& conn);
// Columns of `transcriptions`, in order, read from SCHEMA in a private in-memory database;
// computed once per process.
const std::vector<ReferenceColumn>& _reference_columns();
// The column names of `transcriptions` as the schema script lists them.
std::vector<std::string> _schema_column_names();
// The tables and indexes the schema script makes, as (type, name), in its order: a file that
// has them all, every column and the newest version is opened without the set-up.
std::vector<std::pair<std::string, std::string>> _schema_objects();
// Adds every reference column that `transcriptions` lacks.
void _ensure_schema(Connection& conn);
// Full Unicode case folding (not Turkic); no value stays no value.
std::optional<std::string> _casefold(const std::optional<std::string>& value);

// Whether the file name of `path` is one the program gives its own recordings (the rule of
// the recording files, audio_sink::is_recording_name). Only such files go with their
// entries: a history database may come from anywhere and name any path.
bool _is_own_recording(const std::string& path);

// Removes one recording, best effort: true only when a regular file (a link to one counts;
// the link itself goes) was removed. Never throws.
bool _remove_audio_file(const std::string& path);

// ---- Store -----------------------------------------------------------------------------

class Storage {
public:
    static constexpr std::int64_t DEFAULT_LIMIT = 20;
    static constexpr std::size_t ID_CHUNK = 500;

    // What the connection that opened the file does after the constructor.
    enum class Opening {
        // It closes: every operation opens its own.
        closed,
        // It stays open for the store's first operation, when the file was found up to date,
        // and closes at that operation's end (or at close()). For a store that is used once,
        // at once: a command then opens the file once.
        lent_to_first_use,
    };

    // Creates or updates the file; a path given here is used literally.
    explicit Storage(std::optional<std::filesystem::path> db_path = std::nullopt,
                     Opening opening = Opening::closed);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path path;

    // A new connection to `path`: 15 s busy time-out, foreign keys on, casefold registered.
    Connection _connect() const;
    // The connection of one operation: the lent one if it is still there, else a new one.
    Connection _operation_connection() const;

    // The read scope: a connection of its own, no lock, nothing committed.
    template <class Body>
    auto _read(Body&& body) const -> std::invoke_result_t<Body&, Connection&> {
        Connection conn = _operation_connection();
        return body(conn);
    }

    // The write scope: the store's lock, then a connection whose transaction starts on entry
    // (BEGIN IMMEDIATE), so a lookup and the change it leads to see no other writer between
    // them; committed on a normal end, rolled back when the body or the commit fails.
    template <class Body> auto _write(Body&& body) -> std::invoke_result_t<Body&, Connection&> {
        using Result = std::invoke_result_t<Body&, Connection&>;
        std::lock_guard<std::mutex> lock(_write_lock);
        Connection conn = _operation_connection();
        conn.begin_immediate();
        try {
            if constexpr (std::is_void_v<Result>) {
                body(conn);
                conn.commit();
            } else {
                Result result = body(conn);
                conn.commit();
                return result;
            }
        } catch (...) {
            conn.rollback();
            throw;
        }
    }

    // Records and queries.
    std::int64_t add(const Entry& entry);
    // A take's row, written once however often its end is repeated: in one transaction, the
    // row that names the take already (its text file or recording is one of `own_paths`, or
    // it names neither and has the entry's kind, creation time and length) is pointed at the
    // recording the entry names and given the entry's text file where it has none; otherwise
    // the entry is added with its cues. The row's id, and whether it was added.
    std::pair<std::int64_t, bool> add_once(Entry entry,
                                           const std::vector<transcribe::TimedSegment>& cues,
                                           const std::vector<std::string>& own_paths);
    std::optional<Row> get(std::int64_t entry_id) const;
    std::vector<Row> list(std::int64_t limit = DEFAULT_LIMIT,
                          const std::optional<std::string>& lang = std::nullopt,
                          const std::optional<std::string>& kind = std::nullopt) const;
    std::vector<Row> search(const std::string& query, std::int64_t limit = DEFAULT_LIMIT) const;
    // The command line's listing: the lines (format_entry) of what list() and search() find,
    // made while the rows are read, and the count of all entries, read on the same connection.
    struct Listing {
        std::vector<std::string> lines;
        std::int64_t total = 0;
    };
    Listing listing(std::int64_t limit = DEFAULT_LIMIT,
                    const std::optional<std::string>& lang = std::nullopt,
                    const std::optional<std::string>& kind = std::nullopt) const;
    Listing search_listing(const std::string& query, std::int64_t limit = DEFAULT_LIMIT) const;
    std::int64_t count() const;
    // The number of entries and the newest id among them (0 when there are none), read
    // together, so that a later clear can remove exactly what was counted.
    struct Tally {
        std::int64_t count = 0;
        std::int64_t newest_id = 0;
    };
    Tally tally() const;
    // A limit of 0 or below is reported on standard error and replaced by DEFAULT_LIMIT.
    static std::int64_t _limit(std::int64_t limit);
    // "%" + the trimmed query with \, % and _ escaped by a backslash + "%".
    static std::string _like_pattern(const std::optional<std::string>& query);

    // Cues.
    std::size_t save_cues(std::int64_t entry_id, const std::vector<transcribe::TimedSegment>& cues);
    std::vector<Row> cues(std::int64_t entry_id) const;
    std::map<std::int64_t, std::pair<double, std::string>>
    cue_previews(const std::vector<std::int64_t>& entry_ids) const;
    bool has_cues(std::int64_t entry_id) const;

    // Recording paths and deletion.
    std::optional<Row> get_by_audio_path(const std::string& audio_path) const;
    // The newest entry whose text file is `output_path`, or none.
    std::optional<Row> latest_by_output_path(const std::string& output_path) const;
    void set_audio_path(std::int64_t entry_id, const std::string& audio_path);
    std::optional<Row> repoint_audio(const std::string& old_path, const std::string& new_path);
    // `delete` is a C++ keyword.
    bool delete_(std::int64_t entry_id);
    // Every entry, or with `up_to` those whose id is not above it (ids only grow, so an entry
    // saved after a tally is left alone).
    std::int64_t clear(std::optional<std::int64_t> up_to = std::nullopt);
    // Closes the lent connection if no operation took it; nothing else stays open.
    void close() noexcept;

    // Scoped use: the same store inside the scope, close() at its end.
    class Scope {
    public:
        explicit Scope(Storage& store) noexcept : _store(store) {}
        ~Scope() { _store.close(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Storage& operator*() const noexcept { return _store; }
        Storage* operator->() const noexcept { return &_store; }

    private:
        Storage& _store;
    };
    Scope scoped() noexcept { return Scope(*this); }

private:
    std::mutex _write_lock;
    mutable std::mutex _lent_lock;
    mutable Connection _lent{nullptr};
};

// ---- A new store made ready during a take ----------------------------------------------

// The file of a store that does not exist yet, set up on a thread of its own under a side
// name beside its place (the path, ".new-", the process number, "-", a count) while a take
// runs, so that saving the take costs only its entry. publish() gives it the store's name;
// anything else removes it, and the folders made for it, at the end of this object's life.
// Nothing is done when something is at the store's place already.
class StoreAhead {
public:
    explicit StoreAhead(std::optional<std::filesystem::path> db_path = std::nullopt);
    StoreAhead(const StoreAhead&) = delete;
    StoreAhead& operator=(const StoreAhead&) = delete;
    ~StoreAhead();

    // Waits for the set-up, then names the file as the store unless something took that
    // name meanwhile (which is never replaced). Any failure leaves the store to its own
    // set-up at the next open. Never throws.
    void publish() noexcept;
    // Whether publish() put the file in place.
    bool published() const noexcept { return _published; }

    const std::filesystem::path path;
    const std::filesystem::path side;

private:
    void _remove_side() noexcept;

    std::vector<std::filesystem::path> _made_folders; // deepest last
    std::thread _worker;
    bool _ready = false; // written by the worker, read after the join
    bool _published = false;
};

// ---- List line -------------------------------------------------------------------------

// One aligned line of the command line's history list; `row` must hold "id".
std::string format_entry(const Row& row, int preview = 60);

// words_json of one cue: [[start, end, "text"], ...] with rounded times.
std::string _words_json(const std::vector<transcribe::Word>& words);
// Shortest text that reads back as the same double, always with a digit after the point;
// exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16").
std::string _float_text(double value);
// Round half to even on the exact decimal value of the double.
double _round_to(double value, int digits);

} // namespace orthavel::storage
