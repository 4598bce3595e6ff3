/*
 * Checks how a history store finds, builds, upgrades and shares its SQLite file, and how text is
 * folded for searching in it. The tests usually shape a file through sql(), open a Storage on it,
 * then look at the file again through sql(), so what the store claims is compared with what a
 * separate reader finds. Later tests work through connections from _connect() and through the
 * bodies passed to _write(), where locks, rollback and visibility between connections can be seen.
 * The folding tests take ICU as the reference answer. Some tests change state of the whole
 * process, such as the working directory or environment variables, and have to put it back before
 * they end.
 */
#include "orthavel/core/history/storage.h"
#include "orthavel/core/settings/config.h"
#include "support/background.h"
#include "support/env.h"
#include "support/storage_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace storage_fixture;

namespace {

// The table as the first released version wrote it: no audio_path, no cue table.
const char* V1_TABLE = "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "created_at TEXT NOT NULL, kind TEXT NOT NULL, source TEXT, lang TEXT, "
                       "model_size TEXT, model_name TEXT, device TEXT, audio_s REAL DEFAULT 0, "
                       "chars INTEGER DEFAULT 0, text TEXT NOT NULL, output_path TEXT);";

std::vector<std::string> columns(const fs::path& db) {
    std::vector<std::string> out;
    std::istringstream in(sql(db, "SELECT name FROM pragma_table_info('transcriptions');"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The file's content as the sqlite3 program writes it out, its lines in sorted order.
std::string sorted_dump(const fs::path& db) {
    // Sorting lets two files compare equal when a dropped index was made again and now stands
    // elsewhere in the dump. The dump holds neither user_version nor the journal mode, so tests
    // that care about those read them separately.
    std::vector<std::string> lines;
    std::istringstream in(sql(db, ".dump"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

} // namespace

// ---- Where the file lives ---------------------------------------------------------------

TEST(StoragePath, DefaultIsHistoryDbInTheDataDirectory) {
    EXPECT_EQ(storage::default_db_path(), testkit::home() / ".talvoria" / "history.db");
    testkit::ScopedEnv empty(storage::DB_ENV, "");
    EXPECT_EQ(storage::default_db_path(), testkit::home() / ".talvoria" / "history.db");
}

// The settings file and the history database follow one rule for a path from the
// environment: "~" alone or before either separator is the home, on every system.
TEST(StoragePath, ATildeInTheEnvironmentIsTheHomeForTheHistoryAsForTheSettings) {
    const fs::path home = testkit::home();
    struct Case {
        const char* value;
        fs::path expected;
    };
    // The doubled separator matters because joining a path that starts with "/" replaces the left
    // side: home / "/data/h.db" would be "/data/h.db", so all separators after the tilde have to
    // go first. "~h.db" has no separator after the tilde and stays an ordinary relative name, and
    // a tilde further inside a path is left as it is.
    const Case cases[] = {
        {"~", home},
        {"~/", home},
        {"~/data/h.db", home / "data" / "h.db"},
        {"~\\h.db", home / "h.db"},
        {"~//data/h.db", home / "data" / "h.db"},
        {"~/Записи 李/h.db", home / fs::path(u8"Записи 李") / "h.db"},
        {"~h.db", fs::path("~h.db")},
        {"rel/h.db", fs::path("rel/h.db")},
        {"/abs/~/h.db", fs::path("/abs/~/h.db")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Both variables get the same value, so one row of the table checks both functions and a
        // difference between their rules shows at once.
        testkit::ScopedEnv db(storage::DB_ENV, c.value);
        testkit::ScopedEnv settings(std::string(config::CONFIG_ENV), c.value);
        EXPECT_EQ(storage::default_db_path(), c.expected);
        EXPECT_EQ(config::default_config_path(), c.expected);
    }
}

TEST(StoragePath, ADatabaseNamedUnderTheHomeIsMadeThereNotInTheWorkingDirectory) {
    const fs::path work = testkit::make_temp_dir("cwd");
    // Changes the working directory of the whole process for one scope. The member initializer of
    // before runs ahead of the constructor body, so it records the old directory, and the
    // destructor restores it even when the store's constructor throws.
    struct InWork {
        fs::path before = fs::current_path();
        explicit InWork(const fs::path& dir) { fs::current_path(dir); }
        ~InWork() { fs::current_path(before); }
    };
    {
        const InWork in_work(work);
        testkit::ScopedEnv env(storage::DB_ENV, "~\\h.db");
        Storage store;
        EXPECT_EQ(store.path, testkit::home() / "h.db");
    }
    EXPECT_TRUE(fs::exists(testkit::home() / "h.db"));
    // On a POSIX system a backslash is an ordinary character in a name, so an unexpanded value
    // would make a file literally called "~\h.db" here. An empty directory rules that out.
    EXPECT_TRUE(fs::is_empty(work));
}

TEST(StoragePath, StoreWithoutPathUsesEnvironment) {
    // The folder "sub" does not exist yet, so this also shows that opening a store makes the
    // missing parent folders.
    const fs::path target = testkit::make_temp_dir("env") / "sub" / "env.db";
    testkit::ScopedEnv env(storage::DB_ENV, target.string());
    Storage store;
    EXPECT_EQ(store.path, target);
    EXPECT_TRUE(fs::exists(target));
}

TEST(StoragePath, ExplicitTildePathIsTakenLiterally) {
    const fs::path work = testkit::make_temp_dir("cwd");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    // The store's path is relative, so the changed directory has to hold for as long as the store
    // lives. It is destroyed at the end of the try block, before either path below restores the
    // directory. The handler rethrows, so the test still fails on an exception but leaves the
    // directory right for the tests that follow.
    try {
        Storage store(fs::path("~/x/h.db"));
        EXPECT_EQ(store.path, fs::path("~/x/h.db"));
        EXPECT_TRUE(fs::exists(work / "~" / "x" / "h.db"));
        EXPECT_FALSE(fs::exists(testkit::home() / "x" / "h.db"));
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
}

// ---- Schema, migrations, repair ---------------------------------------------------------

TEST(StorageSchema, NewFileHasBothTablesIndexesWalAndVersion3) {
    const fs::path db = fresh_db("nested/dir/history.db");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(trimmed(sql(db, "PRAGMA journal_mode;")), "wal");
    // Names starting with "sqlite_" are left out because SQLite adds tables of its own, such as
    // sqlite_sequence for an AUTOINCREMENT key.
    EXPECT_EQ(trimmed(sql(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                              "LIKE 'sqlite_%' ORDER BY name;")),
              "transcription_cues\ntranscriptions");
    EXPECT_EQ(trimmed(sql(db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT "
                              "LIKE 'sqlite_%' ORDER BY name;")),
              "idx_created_at\nidx_cues_by_time\nidx_cues_of_entry\nidx_lang");
    EXPECT_EQ(columns(db), ALL_COLUMNS);
}

TEST(StorageSchema, ReferenceColumnsComeFromTheSchemaScript) {
    const auto& cols = storage::_reference_columns();
    // ASSERT rather than EXPECT, because the loop and the fixed positions below index into both
    // lists and would read past the end of a shorter one.
    ASSERT_EQ(cols.size(), ALL_COLUMNS.size());
    for (std::size_t i = 0; i < cols.size(); ++i)
        EXPECT_EQ(cols[i].name, ALL_COLUMNS[i]);
    using RC = storage::ReferenceColumn;
    // The fields are name, declared type, NOT NULL flag and default. The id is not flagged NOT
    // NULL although it is the key, since the script does not declare it so, and a default is kept
    // as its SQL text: "0", not the number 0.
    EXPECT_EQ(cols[0], (RC{"id", "INTEGER", false, std::nullopt}));
    EXPECT_EQ(cols[1], (RC{"created_at", "TEXT", true, std::nullopt}));
    EXPECT_EQ(cols[2], (RC{"kind", "TEXT", true, std::nullopt}));
    EXPECT_EQ(cols[8], (RC{"audio_s", "REAL", false, "0"}));
    EXPECT_EQ(cols[9], (RC{"chars", "INTEGER", false, "0"}));
    EXPECT_EQ(cols[10], (RC{"text", "TEXT", true, std::nullopt}));
    EXPECT_EQ(cols[12], (RC{"audio_path", "TEXT", false, std::nullopt}));
    // Comparing addresses shows that a second call returns the same object, so the reference taken
    // above stays the one in use.
    EXPECT_EQ(&cols, &storage::_reference_columns());
    // The names an up-to-date file is told by are the script's own.
    EXPECT_EQ(storage::_schema_column_names(), ALL_COLUMNS);
}

TEST(StorageSchema, MigrationListEndsAtVersion3) {
    ASSERT_EQ(storage::MIGRATIONS.size(), 2u);
    EXPECT_EQ(storage::MIGRATIONS[0].first, 2);
    EXPECT_EQ(storage::MIGRATIONS[0].second,
              "ALTER TABLE transcriptions ADD COLUMN audio_path TEXT");
    EXPECT_EQ(storage::MIGRATIONS[1].first, 3);
    EXPECT_NE(storage::MIGRATIONS[1].second.find("CREATE TABLE IF NOT EXISTS transcription_cues"),
              std::string::npos);
    // The text of the cue step has to stand word for word in the schema script. That way a
    // migrated file and a new one get the same cue table and indexes; changing one without the
    // other fails here.
    EXPECT_NE(storage::SCHEMA.find(storage::MIGRATIONS[1].second), std::string::npos);
}

TEST(StorageSchema, OldFilesAreMigratedToVersion3KeepingTheirRows) {
    // A file that never had a version set reads as 0, just like a brand-new one. What tells this
    // old file from a new one is therefore its transcriptions table, and version 0 has to be
    // migrated like version 1.
    for (const int version : {0, 1}) {
        SCOPED_TRACE(version);
        const fs::path db = fresh_db();
        sql(db, std::string(V1_TABLE) +
                    "INSERT INTO transcriptions (created_at, kind, text) VALUES "
                    "('2024-01-02T03:04:05', 'mic', 'старый текст');"
                    "PRAGMA user_version = " +
                    std::to_string(version) + ";");
        Storage store(db);
        EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
        EXPECT_EQ(columns(db), ALL_COLUMNS);
        EXPECT_EQ(
            trimmed(sql(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                            "('transcription_cues','idx_cues_of_entry','idx_cues_by_time');")),
            "3");
        // The single row inserted above got id 1, the first an AUTOINCREMENT key gives out. The
        // column added by the migration has no default, so the old row reads as null there.
        const auto row = store.get(1);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->at("text"), "старый текст");
        EXPECT_TRUE(row->at("audio_path").is_null());
        // The migrated file is fully usable.
        const auto id = store.add(entry("mic", "новый"));
        EXPECT_EQ(store.save_cues(id, {cue(0, 1, "новый")}), 1u);
    }
}

TEST(StorageSchema, DuplicateColumnOfAnUnrecordedStepIsTolerated) {
    const fs::path db = fresh_db();
    // The file looks as if the step to version 2 had run but its number was never recorded.
    // Running the ALTER again fails on a duplicate column; the open has to get past that and still
    // go on to the cue table of version 3.
    sql(db, std::string(V1_TABLE) + "ALTER TABLE transcriptions ADD COLUMN audio_path TEXT;"
                                    "PRAGMA user_version = 1;");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(columns(db), ALL_COLUMNS);
}

TEST(StorageSchema, Version2FileGetsItsCueTableAndKeepsItsRecordings) {
    const fs::path db = fresh_db();
    sql(db, std::string(V1_TABLE) + "ALTER TABLE transcriptions ADD COLUMN audio_path TEXT;"
                                    "INSERT INTO transcriptions (created_at, kind, text, "
                                    "audio_path) VALUES ('2024-01-02T03:04:05', 'mic', 'запись', "
                                    "'/rec/mic_20240102_030405.wav');"
                                    "PRAGMA user_version = 2;");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(columns(db), ALL_COLUMNS);
    EXPECT_EQ(trimmed(sql(db, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT "
                              "LIKE 'sqlite_%' ORDER BY name;")),
              "idx_created_at\nidx_cues_by_time\nidx_cues_of_entry\nidx_lang");
    EXPECT_EQ(trimmed(sql(db, "SELECT id || '|' || audio_path FROM transcriptions;")),
              "1|/rec/mic_20240102_030405.wav");
    // Saving a cue for the old row proves more than the table's existence: the row kept its id and
    // the new table accepts a reference to it.
    EXPECT_EQ(store.save_cues(1, {cue(0, 1, "запись")}), 1u);
    EXPECT_TRUE(store.has_cues(1));
}

TEST(StorageSchema, Version3WithoutAudioPathIsRepaired) {
    const fs::path db = fresh_db();
    // The recorded version is already the newest, so no migration step applies. The missing column
    // can only be noticed by comparing the table with the reference columns.
    sql(db, std::string(V1_TABLE) + "PRAGMA user_version = 3;");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(trimmed(sql(db, "SELECT type || '|' || \"notnull\" || '|' || ifnull(dflt_value, "
                              "'none') FROM pragma_table_info('transcriptions') WHERE "
                              "name='audio_path';")),
              "TEXT|0|none");
}

TEST(StorageSchema, NewerVersionIsKeptAndMissingColumnsStillRepaired) {
    const fs::path db = fresh_db();
    // The table lacks audio_s, which the schema script declares with a default of 0, and its
    // version is above the last known step.
    sql(db, "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT "
            "NOT NULL, kind TEXT NOT NULL, source TEXT, lang TEXT, model_size TEXT, model_name "
            "TEXT, device TEXT, chars INTEGER DEFAULT 0, text TEXT NOT NULL, output_path TEXT, "
            "audio_path TEXT);"
            "INSERT INTO transcriptions (created_at, kind, text) VALUES ('2024-01-01T00:00:00', "
            "'mic', 'x');"
            "PRAGMA user_version = 5;");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "5");
    // The repaired column gets its type but not the script's default. An old row then shows null,
    // meaning the length is not known, instead of a false length of 0.
    EXPECT_EQ(trimmed(sql(db, "SELECT type || '|' || ifnull(dflt_value, 'none') FROM "
                              "pragma_table_info('transcriptions') WHERE name='audio_s';")),
              "REAL|none");
    EXPECT_TRUE(store.get(1)->at("audio_s").is_null());
}

TEST(StorageSchema, FileWithOtherTablesButNoHistoryIsTreatedAsNew) {
    const fs::path db = fresh_db();
    // Version 1 would normally mean a file to migrate, but there is no transcriptions table to
    // alter. The whole schema is made instead, and the foreign table stays untouched.
    sql(db, "CREATE TABLE notes (x TEXT); PRAGMA user_version = 1;");
    Storage store(db);
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(columns(db), ALL_COLUMNS);
    EXPECT_EQ(trimmed(sql(db, "SELECT count(*) FROM notes;")), "0");
}

TEST(StorageSchema, TableWithoutIndexedColumnFailsConstruction) {
    const fs::path db = fresh_db();
    // Neither created_at nor lang is there, though the set-up makes an index on each. The error
    // has to leave the constructor, so no half-usable store is handed out.
    sql(db, "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY, kind TEXT, text TEXT);");
    EXPECT_THROW(Storage store(db), storage::DatabaseError);
}

TEST(StorageSchema, NotADatabaseFailsConstruction) {
    const fs::path db = fresh_db();
    // These bytes do not begin with the header of a SQLite file, so SQLite refuses the file once
    // it is read. The constructor has to report that itself rather than leave it to the first
    // operation.
    testkit::write_file(db, std::string(4096, 'x'));
    EXPECT_THROW(Storage store(db), storage::DatabaseError);
}

TEST(StorageSchema, SecondStoreOnAnUpToDateFileChangesNothing) {
    const fs::path db = fresh_db();
    {
        Storage store(db);
        // The inner call runs first and returns the new id, which the cue is then saved under.
        // With a row in both tables the dump covers data as well as schema.
        store.save_cues(store.add(entry("mic", "a")), {cue(0, 1, "a")});
    }
    const std::string dump = sql(db, ".dump");
    // Read on its own because .dump does not write the version out.
    const std::string version = sql(db, "PRAGMA user_version;");
    Storage again(db);
    EXPECT_EQ(sql(db, ".dump"), dump);
    EXPECT_EQ(sql(db, "PRAGMA user_version;"), version);
}

// An open finds an up-to-date file by reading alone; any file that lacks a part of it still
// gets the whole set-up, and keeps its rows.
TEST(StorageSchema, AFileLackingAnyPartOfTheSetUpStillGetsIt) {
    // Each change takes away just one thing an up-to-date file is known by, so a check that the
    // quick reading path forgets fails in the case named for it.
    const struct {
        std::string what;
        std::string change;
    } cases[] = {
        {"an older journal", "PRAGMA journal_mode = DELETE;"},
        {"an index", "DROP INDEX idx_lang;"},
        {"the cue table", "DROP TABLE transcription_cues;"},
        {"an older version", "PRAGMA user_version = 2;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path db = fresh_db();
        {
            Storage store(db);
            store.save_cues(store.add(entry("mic", "до")), {cue(0, 1, "до")});
        }
        // Sorted by name, not by place in the file, because an object made again gets a new place
        // in sqlite_master.
        const auto objects = [&] {
            return sql(db, "SELECT type || '|' || name FROM sqlite_master WHERE name NOT LIKE "
                           "'sqlite_%' ORDER BY name;");
        };
        const std::string every_object = objects();
        // Taken before the change, so it describes the complete file that the second open has to
        // bring back.
        const std::string dump = sorted_dump(db);
        sql(db, c.change);
        Storage again(db);
        EXPECT_EQ(trimmed(sql(db, "PRAGMA journal_mode;")), "wal");
        EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
        EXPECT_EQ(columns(db), ALL_COLUMNS);
        EXPECT_EQ(objects(), every_object);
        // The cue table comes back empty; everything else as it was, an index perhaps
        // elsewhere in the file's list.
        if (c.what == "the cue table" && objects() == every_object)
            sql(db, "INSERT INTO transcription_cues (transcription_id, seq, start_s, end_s, "
                    "text, words_json) VALUES (1, 0, 0.0, 1.0, 'до', '[]');");
        // For the dropped cue table the lost row was put back by hand just above, so one
        // comparison serves all four cases. That insert is skipped when the objects differ, since
        // the table might not be there and the expectation above has already failed.
        EXPECT_EQ(sorted_dump(db), dump);
    }
}

// The objects an up-to-date file is told by are the ones the schema script makes.
TEST(StorageSchema, SchemaObjectsAreTheScriptsOwn) {
    const fs::path db = fresh_db();
    Storage store(db);
    std::string made;
    // Joined in the order _schema_objects() gives them and compared with rowid order below, so the
    // order in which the script makes the objects is checked along with their names.
    for (const auto& [type, name] : storage::_schema_objects())
        made += type + "|" + name + "\n";
    EXPECT_EQ(sql(db, "SELECT type || '|' || name FROM sqlite_master WHERE name NOT LIKE "
                      "'sqlite_%' ORDER BY rowid;"),
              made);
}

// Opening an up-to-date file waits for no writer: it takes no write lock.
TEST(StorageSchema, OpeningAnUpToDateFileWaitsForNoWriter) {
    const fs::path db = fresh_db();
    Storage store(db);
    store.add(entry("mic", "x"));
    Connection writer = store._connect();
    // From here the writer holds the write lock with a row not yet committed. If opening needed
    // that lock, it would wait out the busy timeout and fail, since nothing commits until after
    // the open.
    writer.begin_immediate();
    writer.execute("INSERT INTO transcriptions (created_at, kind, text) VALUES ('t', 'mic', 'y')");
    Storage again(db);
    // In WAL mode readers go on from the last commit: the first row counts, the pending one does
    // not until the commit below.
    EXPECT_EQ(again.count(), 1);
    writer.commit();
    EXPECT_EQ(again.count(), 2);
}

TEST(StorageSchema, RunOneStepRunsAlterAloneAndScriptsWhole) {
    const fs::path db = fresh_db();
    Storage store(db);
    Connection conn = store._connect();
    // Leading spaces and lower case check that a step is recognized as an ALTER however it is
    // written. The next step has two statements and has to run to its end.
    storage::_run_one_step(conn, "  alter table transcriptions add column extra1 TEXT");
    storage::_run_one_step(conn, "CREATE TABLE a (x); CREATE TABLE b (y);");
    EXPECT_TRUE(storage::_table_exists(conn, "a"));
    EXPECT_TRUE(storage::_table_exists(conn, "b"));
    EXPECT_FALSE(storage::_table_exists(conn, "c"));
    // A step that begins with ALTER is taken as a single statement, so a second one behind it is
    // an error and does not run. A migration that needs both has to be split into two steps.
    EXPECT_THROW(storage::_run_one_step(conn, "ALTER TABLE a ADD COLUMN z; CREATE TABLE c (x);"),
                 storage::DatabaseError);
    EXPECT_FALSE(storage::_table_exists(conn, "c"));
}

namespace {

// Eight processes write the first row of the same new file at the same moment, on `rounds` new
// files one after the other; with `ahead`, every other one makes the file aside first, as a
// take does. Every row is kept in every file; the folder of the files is returned.
fs::path race_eight_writers(const std::string& name, int rounds, bool ahead) {
    constexpr int kWriters = 8;
    const fs::path dir = testkit::make_temp_dir(name);
    // A moment half a second ahead, as milliseconds of the system clock. That clock reads the same
    // in different processes, so each writer can wait for it and process start-up times do not
    // spread the race out.
    const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()) +
                       std::chrono::milliseconds(500);
    std::vector<std::unique_ptr<testkit::Background>> writers;
    for (int i = 0; i < kWriters; ++i) {
        std::vector<std::string> argv{std::string(ORTHAVEL_TEST_BIN_DIR) + "/history_writer",
                                      dir.string(),
                                      std::to_string(rounds),
                                      std::to_string(first.count()),
                                      "6",
                                      "1"};
        // Writers 0, 2, 4 and 6 get the extra argument, so four that make the file aside race
        // against four that make it in place.
        if (ahead && i % 2 == 0)
            argv.push_back("ahead");
        writers.push_back(std::make_unique<testkit::Background>(argv));
    }
    for (auto& w : writers) {
        // A writer that does not end within the limit gives an empty result. It is recorded as a
        // failure, and its status, which does not exist then, is not read.
        const auto r = w->wait(std::chrono::minutes(2));
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(r->status, 0) << r->err;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        const fs::path db = dir / ("history-" + std::to_string(round) + ".db");
        // One row per writer has to be there. A lost insert, or a file put over another one that
        // already held rows, would give fewer than eight.
        EXPECT_EQ(Storage(db).count(), kWriters) << db;
    }
    return dir;
}

} // namespace

TEST(StorageSchema, ProcessesCreatingTheFileAtOnceAllKeepTheirRows) {
    constexpr int kRounds = 250;
    const fs::path dir = race_eight_writers("race", kRounds, false);
    // The rounds are numbered from 0, so with 250 of them the last file is history-249.db.
    const fs::path last = dir / ("history-" + std::to_string(kRounds - 1) + ".db");
    EXPECT_EQ(trimmed(sql(last, "PRAGMA journal_mode")), "wal");
    EXPECT_EQ(trimmed(sql(last, "PRAGMA user_version")), "3");
}

TEST(StorageSchema, ProcessesMakingTheFileAsideOrInPlaceAllKeepTheirRows) {
    // A file put in place never replaces one made meanwhile, and no side file is left.
    const fs::path dir = race_eight_writers("race-aside", 150, true);
    for (const auto& item : fs::directory_iterator(dir))
        EXPECT_EQ(item.path().filename().string().find(".new-"), std::string::npos) << item.path();
}

// ---- A new store made ready during a take -----------------------------------------------

namespace {

// Sorted because a directory is listed in no fixed order. Everything in the folder is returned,
// journal files included, so comparing with an exact list also proves that nothing was left beside
// the store.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(StoreAhead, PublishedFileIsAWholeStoreAndNothingStaysBeside) {
    const fs::path db = fresh_db("made/here/history.db");
    {
        // The new store is built under another name in the background of the test: until publish()
        // the real name stays free, and destruction decides what becomes of an unpublished file.
        storage::StoreAhead ahead(db);
        EXPECT_FALSE(fs::exists(db)); // nothing at the store's place before it is published
        ahead.publish();
        EXPECT_TRUE(ahead.published());
        EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"history.db"});
    }
    // Checked again after the object is gone: its clean-up must not take the published file with
    // it.
    EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"history.db"});
    EXPECT_EQ(trimmed(sql(db, "PRAGMA journal_mode;")), "wal");
    EXPECT_EQ(trimmed(sql(db, "PRAGMA user_version;")), "3");
    EXPECT_EQ(columns(db), ALL_COLUMNS);
    const std::string before = sorted_dump(db);
    {
        Storage again(db); // up to date: opened without a set-up of its own
        again.add(entry("file", "первая"));
    }
    EXPECT_EQ(Storage(db).list(10).at(0).at("text"), "первая");
    // Guards the comparison itself: once a row is added, the dump has to differ from the one taken
    // before.
    EXPECT_NE(sorted_dump(db), before);
}

TEST(StoreAhead, UnpublishedLeavesNoFileAndNoFolderMadeForIt) {
    const fs::path root = testkit::make_temp_dir("aside");
    { storage::StoreAhead ahead(root / "new" / "deeper" / "history.db"); }
    // Both "new" and "deeper" were made only for the store, so both have to go again. The root was
    // there before and stays, now empty.
    EXPECT_TRUE(names_in(root).empty());

    // A folder that was there stays, with what it holds.
    testkit::write_file(root / "kept" / "notes.txt", "x");
    { storage::StoreAhead ahead(root / "kept" / "history.db"); }
    // The folder existed already, so only the side file is removed from it.
    EXPECT_EQ(names_in(root / "kept"), std::vector<std::string>{"notes.txt"});
}

TEST(StoreAhead, WhatIsAtThePlaceIsNeverReplaced) {
    // A store made by another program while the take ran, and names found taken from the
    // start (a store, a link that leads nowhere): each stays as it was.
    const fs::path db = fresh_db();
    {
        storage::StoreAhead ahead(db);
        // A second store takes the name between the constructor and publish(). Publishing has to
        // notice this at the last moment, leave the file alone and not throw; only published()
        // tells the caller that the aside copy was not used.
        Storage(db).add(entry("mic", "чужая"));
        ahead.publish();
        EXPECT_FALSE(ahead.published());
    }
    EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"history.db"});
    EXPECT_EQ(Storage(db).count(), 1);
    {
        storage::StoreAhead ahead(db);
        // With the name taken from the start nothing is made aside at all, and the later publish()
        // does nothing.
        EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"history.db"});
        ahead.publish();
        EXPECT_FALSE(ahead.published());
    }
    EXPECT_EQ(Storage(db).count(), 1);

    const fs::path dangling = fresh_db();
    // fs::exists() follows links and would call this name free. The link itself has to count as
    // taken, or it would be replaced.
    fs::create_symlink(dangling.parent_path() / "nowhere.db", dangling);
    {
        storage::StoreAhead ahead(dangling);
        ahead.publish();
        EXPECT_FALSE(ahead.published());
    }
    EXPECT_TRUE(fs::is_symlink(dangling));
    // Opening a database through the link would have created its target, so its absence shows that
    // nothing was written through it.
    EXPECT_FALSE(fs::exists(dangling.parent_path() / "nowhere.db"));
}

TEST(StoreAhead, SideFilesOfEndedProcessesGoOthersStay) {
    // Gives a process id that certainly belonged to a process and no longer does. The wait is
    // needed because a child that has ended but was not waited for still occupies its id.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written a second time.
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const fs::path db = fresh_db();
    const fs::path dir = db.parent_path();
    // Side files carry the id of the process that made them, followed by a number, which lets a
    // later process tell leftovers from files still being worked on.
    const std::string dead = "history.db.new-" + std::to_string(ended) + "-1";
    // The first two belong to the ended process and have to go, the journal along with its file.
    // Process 1 is running, "x" is not a process id, and notes.txt does not fit the pattern, so
    // those three stay.
    for (const std::string& name : {dead, dead + "-wal", std::string("history.db.new-1-3"),
                                    std::string("history.db.new-x"), std::string("notes.txt")})
        testkit::write_file(dir / name, "x");
    storage::StoreAhead ahead(db);
    ahead.publish();
    ASSERT_TRUE(ahead.published());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"history.db", "history.db.new-1-3",
                                                       "history.db.new-x", "notes.txt"}));
}

// ---- Connections and scopes -------------------------------------------------------------

TEST(StorageConnection, ForeignKeysAndBusyTimeoutAreSet) {
    // SQLite keeps both settings per connection, and foreign keys are normally off, so _connect()
    // has to set them each time. The timeout is in milliseconds.
    Storage store(fresh_db());
    Connection conn = store._connect();
    EXPECT_EQ(conn.scalar("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(conn.scalar("PRAGMA busy_timeout"), 15000);
    // Entry 99 does not exist. The insert is otherwise valid, so it fails only because foreign
    // keys are really enforced.
    EXPECT_THROW(conn.execute("INSERT INTO transcription_cues (transcription_id, seq, start_s, "
                              "end_s, text, words_json) VALUES (99, 0, 0, 0, '', '[]')"),
                 storage::DatabaseError);
}

TEST(StorageConnection, CasefoldIsFullUnicodeFolding) {
    EXPECT_EQ(storage::_casefold(std::nullopt), std::nullopt);
    EXPECT_EQ(storage::_casefold("Совещание"), storage::_casefold("совещание"));
    // Full folding may change the length of a text: one ß becomes two letters, which makes it
    // equal to the form written with SS. Simple lower-casing would keep them apart.
    EXPECT_EQ(storage::_casefold("Straße"), "strasse");
    EXPECT_EQ(storage::_casefold("STRASSE"), "strasse");
    EXPECT_EQ(storage::_casefold("İ"), "i\xCC\x87"); // not the Turkic mapping

    Storage store(fresh_db());
    Connection conn = store._connect();
    EXPECT_TRUE(conn.scalar("SELECT casefold(NULL)").is_null());
    EXPECT_EQ(conn.scalar("SELECT casefold('ПРИВЕТ Мир')"), "привет мир");
    EXPECT_EQ(conn.scalar("SELECT casefold('Совещание') = casefold('совещание')"), 1);
    // A number is refused rather than turned into text, while NULL above passes through as NULL.
    EXPECT_THROW(conn.scalar("SELECT casefold(42)"), storage::DatabaseError);
}

TEST(StorageConnection, CasefoldOfAsciiLongAndIllFormedText) {
    std::string greek, greek_folded;
    // Each character takes two bytes and its fold six, so 40 bytes grow to 120. Room reckoned from
    // the length of the input would be too small.
    for (int i = 0; i < 20; ++i) {
        greek += "\xCE\x90";                        // U+0390 folds to three code points
        greek_folded += "\xCE\xB9\xCC\x88\xCC\x81"; // U+03B9 U+0308 U+0301
    }
    // The literal with the bad byte is split because a hex escape takes in all the hex digits
    // after it, and "b" is one. The text with a zero byte needs its length given, or it would end
    // after the first letter; the fold has to carry on past that byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Hello, WORLD 42 @[]`{}", "hello, world 42 @[]`{}"},
        {"Hello Мир ÀÉ", "hello мир àé"},
        {"/home/User/Записи/ЗАПИСЬ_1.wav", "/home/user/записи/запись_1.wav"},
        {greek, greek_folded},
        {"A\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"}, // a bad byte becomes U+FFFD
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& [text, folded] : cases)
        EXPECT_EQ(storage::_casefold(text), folded) << text;
}

TEST(StorageConnection, TableFoldOfTwoByteCharactersIsIcusFold) {
    // Every two-byte character, alone and between others, folds as ICU folds the whole text.
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
        // Encodes the character by hand: the upper bits go into the lead byte and the lower six
        // into the second. For U+0416, 0x416 >> 6 is 0x10, giving 0xD0, and 0x416 & 0x3F is 0x16,
        // giving 0x96.
        const std::string ch = {static_cast<char>(0xC0 | (cp >> 6)),
                                static_cast<char>(0x80 | (cp & 0x3F))};
        // The three bytes in the middle are the Kelvin sign, which folds to a plain "k". The same
        // character thus stands both before and after one that is longer and shrinks when folded.
        icu::UnicodeString wide = icu::UnicodeString::fromUTF8("A" + ch + "\xE2\x84\xAA" + ch);
        wide.foldCase(U_FOLD_CASE_DEFAULT);
        std::string want;
        wide.toUTF8String(want);
        EXPECT_EQ(storage::_casefold("A" + ch + "\xE2\x84\xAA" + ch), want)
            << std::hex << static_cast<unsigned>(cp);
        // This time the text has only ASCII and two-byte characters, without the longer one that
        // may send the fold another way.
        wide = icu::UnicodeString::fromUTF8("a" + ch + "Z");
        wide.foldCase(U_FOLD_CASE_DEFAULT);
        // toUTF8String appends to its argument, so the earlier answer has to be cleared first.
        want.clear();
        wide.toUTF8String(want);
        EXPECT_EQ(storage::_casefold("a" + ch + "Z"), want)
            << std::hex << static_cast<unsigned>(cp);
    }
}

namespace {

std::string utf8_of(char32_t cp) {
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(out);
    return out;
}

// The reference answer for the tests below: ICU folds the whole text at once with its default,
// non-Turkic mappings. The output starts empty because toUTF8String appends.
std::string icu_folded(const std::string& text) {
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(text);
    wide.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    wide.toUTF8String(out);
    return out;
}

} // namespace

TEST(StorageConnection, EveryCharacterFoldsAsIcuFoldsItAloneAndAmongOthers) {
    // Three- and four-byte characters too, which the store folds from tables of its own.
    std::string wrong;
    // Goes through more than a million characters, so differences are gathered as names in one
    // string instead of one failed expectation each. Names stop being added once the string
    // reaches 400 bytes, which keeps the report readable.
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
        // Surrogates are not characters by themselves and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp < 0xE000)
            continue;
        const std::string ch = utf8_of(cp);
        for (const std::string& text : {ch, "A" + ch + "\xE4\xBC\x9A" + ch + "z"})
            if (storage::_casefold(text) != icu_folded(text) && wrong.size() < 400) {
                // The longest name, " U+10FFFF", takes nine characters and the closing zero, so it
                // fits.
                char name[16];
                std::snprintf(name, sizeof name, " U+%04X", static_cast<unsigned>(cp));
                wrong += name;
            }
    }
    EXPECT_EQ(wrong, "");
}

TEST(StorageConnection, AnAsciiNeedleIsFoundInTheFoldOfEveryCharacterThatFoldsToAscii) {
    // ß is "ss", the ligature ﬁ "fi", the Kelvin sign "k", U+1E96 "h" and a line below: the
    // search finds such letters of a fold, wherever the character stands in the text, and with
    // the ASCII letters around it.
    Storage store(fresh_db());
    Connection conn = store._connect();
    // Puts the character thousands of bytes into the text, so a search that only looks near the
    // beginning is caught.
    const std::string far(3000, 'x');
    const std::string chinese = "\xE4\xBC\x9A\xE8\xAE\xAE"; // 会议
    int folders = 0;
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp < 0xE000)
            continue;
        const std::string ch = utf8_of(cp);
        const std::string folded_ch = icu_folded(ch);
        // Finds the first ASCII byte in the fold, which need not be its first byte: U+0149 folds
        // to a two-byte apostrophe and then "n", so the offset is 2. Characters with no ASCII in
        // their fold are skipped.
        const auto ascii_at = std::find_if(folded_ch.begin(), folded_ch.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        });
        if (ascii_at == folded_ch.end())
            continue;
        ++folders;
        SCOPED_TRACE(static_cast<unsigned>(cp));
        for (const auto& [before, after] :
             std::vector<std::pair<std::string, std::string>>{{"#", "#"},
                                                              {chinese + "ab", "cd" + chinese},
                                                              {far + chinese + "Q", chinese + far},
                                                              {"\xF0\x9F\x8E\x99", "Zz"}}) {
            // The needle: the run of ASCII letters of the folded text that takes the
            // character's first ASCII byte.
            const std::string text = before + ch + after;
            // Take ß between "ab" and "cd" with two Chinese characters on either side. The folded
            // text before it is 8 bytes long, so the search for the run starts at 8, goes back to
            // 6, where the "a" stands, and forward to 11, the "d". The needle is "absscd".
            const std::string folded = icu_folded(text);
            const std::size_t from = icu_folded(before).size();
            std::size_t first = from + static_cast<std::size_t>(ascii_at - folded_ch.begin());
            std::size_t last = first;
            // The "#" is ASCII too, so it has to be named as a stop. Between two of them the
            // needle is then only the letters from the character's own fold, such as "ss".
            while (first > 0 && static_cast<unsigned char>(folded[first - 1]) < 0x80 &&
                   folded[first - 1] != '#')
                --first;
            while (last + 1 < folded.size() &&
                   static_cast<unsigned char>(folded[last + 1]) < 0x80 && folded[last + 1] != '#')
                ++last;
            const std::string needle = folded.substr(first, last - first + 1);
            EXPECT_EQ(conn.scalar("SELECT casefold_contains(?, ?)", {text, needle}), 1) << needle;
            // Not found once a letter of the needle is not there.
            EXPECT_EQ(conn.scalar("SELECT casefold_contains(?, ?)", {text, needle + "@"}), 0)
                << needle;
        }
    }
    // Makes sure the loop did not skip everything and pass without testing. It is a lower bound,
    // so a later Unicode version may add such characters.
    EXPECT_GE(folders, 19);
}

TEST(StorageConnection, CasefoldContainsAnswersAsTheFoldedLikeDoes) {
    Storage store(fresh_db());
    Connection conn = store._connect();
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"ВСТРЕЧА в Москве", "москв", 1},
        {"Straße", "strasse", 1},
        {"STRASSE", "straße", 1}, // both sides fold to "strasse"
        {"plan 100% done", "100%", 1},
        {"plan 1000 done", "10_0", 0},
        {"", "", 1},
        {"abc", "", 1},
    };
    for (const auto& [text, needle, want] : cases) {
        // The needle is folded before it is handed over, as the LIKE form below also expects; only
        // the text goes in as written.
        const std::string folded = *storage::_casefold(needle);
        const auto got = conn.scalar("SELECT casefold_contains(?, ?)", {text, folded});
        EXPECT_EQ(got, want) << text << " / " << needle;
        // The same question asked through LIKE. The innermost replace doubles backslashes first,
        // so those put before % and _ afterwards are not doubled too. "10_0" becomes "10\_0" and
        // no longer matches "1000", which a bare underscore would.
        EXPECT_EQ(got, conn.scalar("SELECT casefold(?) LIKE '%' || replace(replace(replace(?, "
                                   "'\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%' ESCAPE '\\'",
                                   {text, folded}))
            << text << " / " << needle;
    }
    // A NULL text counts as not containing the needle and gives 0, where LIKE would give NULL. A
    // number is an error, as it is for casefold.
    EXPECT_EQ(conn.scalar("SELECT casefold_contains(NULL, 'x')"), 0);
    EXPECT_THROW(conn.scalar("SELECT casefold_contains(1, 'x')"), storage::DatabaseError);
}

TEST(StorageConnection, CasefoldIsDeterministicForSqlite) {
    // SQLite admits only deterministic functions in index expressions.
    Storage store(fresh_db());
    Connection conn = store._connect();
    EXPECT_NO_THROW(conn.execute("CREATE INDEX idx_folded ON transcriptions(casefold(text))"));
    // Inserted after the index exists, so SQLite has to call the function while it stores the row,
    // not only in the query that follows.
    conn.execute(
        "INSERT INTO transcriptions (created_at, kind, text) VALUES ('t', 'file', 'МОСКВА')");
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM transcriptions WHERE casefold(text) LIKE "
                          "casefold('%москва%') ESCAPE '\\'"),
              1);
}

TEST(StorageConnection, FailedWriteScopeLeavesNoRowAndFreesTheLock) {
    Storage store(fresh_db());
    // The body's exception has to reach the caller unchanged after the scope has undone the
    // insert. The transaction check inside shows that the row really was pending and not committed
    // by itself.
    EXPECT_THROW(store._write([](Connection& conn) {
        conn.execute(
            "INSERT INTO transcriptions (created_at, kind, text) VALUES ('t', 'mic', 'x')");
        EXPECT_TRUE(conn.in_transaction());
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(store.count(), 0);
    // The lock is free again: the next write goes through.
    EXPECT_GT(store.add(entry("mic", "после")), 0);
    EXPECT_EQ(store.count(), 1);
}

TEST(StorageConnection, WriteScopeHoldsTheWriteLockFromItsStart) {
    Storage store(fresh_db());
    const auto id = store.add(entry("mic", "x"));
    Connection other = store._connect();
    // Without this the refused DELETE below would first wait out the connection's 15 seconds. With
    // no timeout it fails at once.
    other.execute("PRAGMA busy_timeout = 0");
    // The body looks a row up and then changes it. That is sound only if the write lock is taken
    // before the lookup; taken at the UPDATE, it would let another writer delete the row in
    // between.
    store._write([&](Connection& conn) {
        EXPECT_TRUE(conn.in_transaction()) << "no transaction before the first statement";
        EXPECT_TRUE(
            conn.scalar("SELECT audio_path FROM transcriptions WHERE id = ?", {id}).is_null());
        // Between the lookup and the change no other writer gets in.
        EXPECT_THROW(other.execute("DELETE FROM transcriptions WHERE id = ?", {id}),
                     storage::DatabaseError);
        conn.execute("UPDATE transcriptions SET audio_path = ? WHERE id = ?", {"/rec/a.wav", id});
        EXPECT_EQ(conn.changes(), 1);
    });
    EXPECT_EQ(store.get(id)->at("audio_path"), "/rec/a.wav");
    // The scope has ended: the other connection writes again.
    other.execute("DELETE FROM transcriptions WHERE id = ?", {id});
    EXPECT_FALSE(store.get(id));
}

TEST(StorageConnection, ReadScopeSeesCommittedRowsOnly) {
    Storage store(fresh_db());
    // count() is called on the same store while its write scope is open, yet it does not see the
    // pending row. Code inside a scope therefore has to read its own changes through the
    // connection it is given, not through the store.
    store._write([&](Connection& conn) {
        conn.execute(
            "INSERT INTO transcriptions (created_at, kind, text) VALUES ('t', 'mic', 'x')");
        // A second connection meanwhile sees the table as it was.
        EXPECT_EQ(store.count(), 0);
    });
    EXPECT_EQ(store.count(), 1);
}

TEST(StorageConnection, WritesFromManyThreadsThroughOneStore) {
    Storage store(fresh_db());
    std::vector<std::thread> threads;
    // Each thread takes its number by value, since the loop variable changes while the threads
    // run. The store is taken by reference and outlives them because they are joined before it is
    // destroyed.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i)
                store.add(entry("mic", "t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store.count(), 100);
    // The limit is well above the 4 times 25 rows written, so nothing is cut off and the ids can
    // be checked for duplicates.
    const auto rows = store.list(1000);
    std::set<std::int64_t> ids;
    for (const auto& r : rows)
        ids.insert(r.at("id").get<std::int64_t>());
    EXPECT_EQ(ids.size(), 100u);
}

// A store opened for one use runs its first operation on the connection that opened the
// file; whatever that operation is, it sees what others wrote since, and later operations
// and close() work as on any store.
TEST(StorageConnection, AStoreLentToItsFirstUseSeesWhatOthersWroteSinceItOpened) {
    using Opening = Storage::Opening;
    // Each entry makes a different operation the first one and brings its result to the same
    // number, 2. For add that is the new id less one: with two rows there already the third gets
    // id 3, and 3 - 1 is 2.
    const struct {
        std::string what;
        std::function<std::int64_t(Storage&)> first; // the number of entries it finds
    } cases[] = {
        {"listing", [](Storage& s) { return s.listing(100).total; }},
        {"count", [](Storage& s) { return s.count(); }},
        {"add", [](Storage& s) { return s.add(entry("mic", "третья")) - 1; }},
        {"search", [](Storage& s) { return std::int64_t(s.search("запись", 100).size()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path db = fresh_db();
        Storage other(db);
        other.add(entry("mic", "первая запись"));
        // Opened when the file had one row; the second is written before the lent store is used. A
        // connection still holding the view from its opening would answer 1 instead of 2.
        Storage lent(db, Opening::lent_to_first_use);
        other.add(entry("mic", "вторая запись"));
        EXPECT_EQ(c.first(lent), 2);
        other.add(entry("mic", "ещё запись"));
        EXPECT_EQ(lent.count(), other.count());
        lent.close();
        // close() gives up what the store holds but does not end its use: the next operation opens
        // the file again.
        EXPECT_EQ(lent.listing(100).lines.size(), static_cast<std::size_t>(other.count()));
    }
    // Closed before any use, and on a file it had to set up.
    for (const bool set_up : {false, true}) {
        // With false, the file has a row and the store is closed before use, so its own row makes
        // two. With true, there is no file yet, so the opening has to run the set-up first and the
        // count is one.
        SCOPED_TRACE(set_up);
        const fs::path db = fresh_db();
        if (!set_up)
            Storage(db).add(entry("mic", "a"));
        Storage lent(db, Opening::lent_to_first_use);
        if (!set_up)
            lent.close();
        lent.add(entry("mic", "b"));
        EXPECT_EQ(lent.count(), set_up ? 1 : 2);
    }
}

// Neither store keeps rows of its own: what one adds or deletes, the other sees in its next call
// without being reopened.
TEST(StorageConnection, SeparateStoresOnOneFile) {
    const fs::path db = fresh_db();
    Storage a(db);
    Storage b(db);
    const auto id = a.add(entry("mic", "из первого"));
    EXPECT_EQ(b.get(id)->at("text"), "из первого");
    EXPECT_TRUE(b.delete_(id));
    EXPECT_FALSE(a.get(id));
}
