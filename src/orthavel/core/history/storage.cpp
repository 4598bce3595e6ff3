#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/storage_parts.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/text/utf8text.h"

#include <sqlite3.h>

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

// What SQLite's result code says failed.
errors::Cause cause_of_result(int code) {
    switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return errors::Cause::history_corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return errors::Cause::history_locked;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return errors::Cause::history_read_only;
    case SQLITE_FULL:
        return errors::Cause::history_full;
    default:
        return errors::Cause::history_failed;
    }
}

} // namespace

DatabaseError::DatabaseError(const std::string& message, int code)
    : std::runtime_error(message), errors::Error(cause_of_result(code)), _code(code) {}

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
    // The settings file's rule for the "~" of a path from the environment.
    if (const char* env = std::getenv(DB_ENV); env && *env)
        return config::expand_home(env);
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
    if (!add_fold_functions(conn.handle()))
        fail(conn.handle());
    return conn;
}

} // namespace orthavel::storage
