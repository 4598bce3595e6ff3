// Every kind of error the window shows, made by the real thing that fails (the network, SQLite,
// ffmpeg, the file system, the speech engine, PortAudio, the settings file), read from what the
// core says failed and told in each interface language as one sentence with the library's words
// after it.
#include "orthavel/window/widgets/qt_errors.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "support/env.h"
#include "support/gui.h"
#include "support/https_server.h"
#include "support/model_window.h"
#include "support/sound_server.h"
#include "support/speech_model.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QRegularExpression>
#include <QString>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using qt_errors::Doing;
using qt_errors::Kind;

namespace {

// Registering at namespace scope makes this run during static initialisation, before any test
// starts. GoogleTest owns the environment; the pointer exists only so that the call has something
// to initialise. Environments are set up in the order they were registered and torn down in
// reverse, so the application exists before the sound server below and outlives it.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);
// The first sound rows of cases() need this server to be up. With no server answering, the same
// PortAudio codes are told as sound_no_server.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// Each code is both the argument of an I18n and the stem of a dictionary file, as in "de" and
// de.json, so a new interface language is covered by adding it here.
const std::vector<std::string> LANGS = {"be", "de", "en", "es", "fr", "it", "ru", "uk", "zh"};

// What a failing operation left behind, as its task reports it.
errors::Failure reported(const std::function<void()>& operation) {
    // Catching everything matters: the operations throw types from several libraries, and
    // current_exception() is non-null only while a handler is active.
    try {
        operation();
    } catch (...) {
        return errors::failure_of(std::current_exception());
    }
    // This failure is not fatal. The caller gets an empty Failure and goes on building its table,
    // so one operation that unexpectedly succeeds does not hide the results of the others.
    ADD_FAILURE() << "the operation did not fail";
    return {};
}

// SQLite's own message and code for a statement on a connection, raised as the history raises
// them.
errors::Failure sqlite_failure(const fs::path& db, const std::function<void(sqlite3*)>& prepare,
                               const char* statement,
                               int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    // Each call opens a connection of its own, so it meets locks held by another connection just
    // as a second user of the file would.
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, flags, nullptr);
    // The preparation runs on the connection that will fail, because some SQLite settings, such as
    // max_page_count, belong to a connection and not to the file.
    if (prepare)
        prepare(conn);
    char* message = nullptr;
    const int rc = sqlite3_exec(conn, statement, nullptr, nullptr, &message);
    // sqlite3_exec may leave the message null, and then the connection's last error is used.
    // Either text must be copied here: the first is freed on the next line, and the second belongs
    // to the connection closed after it.
    const std::string text = message ? message : sqlite3_errmsg(conn);
    sqlite3_free(message);
    sqlite3_close(conn);
    EXPECT_NE(rc, SQLITE_OK) << statement;
    // The result code travels with the text, so the kind can be told from the code and the words
    // serve only as detail.
    return reported([&] { throw storage::DatabaseError(text, rc); });
}

// A system error of a real call, as the file system's errors carry it.
errors::Failure system_failure(const char* what, const fs::path& path) {
    // errno is read before anything else in the body, since later calls may overwrite it. Callers
    // must come here straight after the call that failed, before they close or clean up.
    const std::error_code code(errno, std::generic_category());
    return reported([&] { throw fs::filesystem_error(what, path, code); });
}

// One row of the table: the failure and the activity go in, and the kind and the surviving library
// words are what must come out.
struct Case {
    Kind kind;
    Doing doing;
    errors::Failure failure;
    // The library's words the detail keeps (empty: none are left).
    QString detail_has;
};

class Errors : public ::testing::Test {
protected:
    // This runs once for the whole suite, so all the routes must be in place before the first
    // request. The routes differ in one respect each, which is what separates the network kinds
    // from one another.
    static void SetUpTestSuite() {
        server = std::make_unique<testkit::HttpsServer>();
        server->route("/release", {200, {{"Content-Type", "application/json"}}, "{}"});
        server->route("/forbidden", {403, {{"Content-Type", "application/json"}}, "{}"});
        // The status is the same 403 as for /forbidden. Only the header with no requests remaining
        // turns a refusal into a rate limit.
        server->route(
            "/limited",
            {403, {{"Content-Type", "application/json"}, {"X-RateLimit-Remaining", "0"}}, "{}"});
        server->route("/busy", {429, {{"Retry-After", "60"}}, "{}"});
        server->route("/page", {200, {{"Content-Type", "text/html"}}, "<html>hello</html>"});
        server->route("/broken", {500, {}, "{}"});
        testkit::HttpResponse cut{
            200, {{"Content-Type", "application/json"}}, std::string(9000, ' ')};
        // The status and headers arrive whole, but the connection ends long before the 9000-byte
        // body does. The failure is therefore one of the transfer and not of the answer.
        cut.cut_after = 100;
        server->route("/cut", cut);
    }
    static void TearDownTestSuite() { server.reset(); }

    // The failures, each from the thing that really fails.
    std::vector<Case> cases() {
        // Later rows reuse files that earlier ones leave in this directory (held.db, noise.mp3,
        // plain), so the order of the rows matters.
        const fs::path dir = testkit::make_temp_dir("errors");
        std::vector<Case> out;
        const auto& pa = portaudio_lib::api();
        // The flag tells whether the stream was already delivering sound. It changes the outcome
        // for one and the same code: paUnanticipatedHostError is sound_failed without it and
        // sound_source_removed with it.
        const auto pa_failure = [&](int code, bool running = false) {
            return reported([&] { portaudio_lib::check(pa, code, running); });
        };
        // The sound server answers: what PortAudio says is the device's.
        out.push_back({Kind::sound_device_gone,
                       Doing::recording,
                       reported([] { devices::resolve_device(devices::DeviceSpec{987}); }),
                       {}});
        out.push_back({Kind::sound_device_gone, Doing::recording, pa_failure(paInvalidDevice),
                       QStringLiteral("[PaErrorCode -9996]")});
        out.push_back({Kind::sound_device_gone, Doing::recording,
                       pa_failure(paBadIODeviceCombination), QStringLiteral("-9993")});
        out.push_back({Kind::sound_device_gone, Doing::testing_microphone, pa_failure(paNoDevice),
                       QStringLiteral("PaErrorCode -1")});
        // A stream that was delivering sound and stopped: its source went away.
        out.push_back({Kind::sound_source_removed, Doing::recording,
                       pa_failure(paUnanticipatedHostError, true), QStringLiteral("-9999")});
        out.push_back({Kind::sound_busy, Doing::recording, pa_failure(paDeviceUnavailable),
                       QStringLiteral("-9985")});
        out.push_back({Kind::sound_failed, Doing::testing_microphone,
                       pa_failure(paInsufficientMemory), QStringLiteral("-9992")});
        out.push_back({Kind::sound_failed, Doing::recording, pa_failure(paUnanticipatedHostError),
                       QStringLiteral("-9999")});
        {
            // The address the sound clients are given, where nothing answers.
            const testkit::ScopedEnv gone("PULSE_SERVER",
                                          "unix:" + (dir / "stopped-server").string());
            // The variable stays changed until the end of this block, and the failures are both
            // made and read within it. paInvalidDevice was sound_device_gone a few rows above;
            // here the same code is sound_no_server, because the missing server explains the
            // missing device.
            out.push_back({Kind::sound_no_server, Doing::recording, pa_failure(paInvalidDevice),
                           QStringLiteral("-9996")});
            // The absent server also outranks the running flag: with a server answering, this very
            // call gives sound_source_removed.
            out.push_back({Kind::sound_no_server, Doing::recording,
                           pa_failure(paUnanticipatedHostError, true), QStringLiteral("-9999")});
            out.push_back({Kind::sound_no_server,
                           Doing::testing_microphone,
                           reported([] { devices::resolve_device(devices::DeviceSpec{987}); }),
                           {}});
        }
        // The constructor itself throws, so no stream is ever left to stop or close.
        out.push_back({Kind::sound_no_loopback,
                       Doing::recording,
                       reported([] { system_capture::SystemStream stream({}, 16000, 1600); }),
                       {}});
        // The label passed with the library name is Russian, and the row expects an empty detail,
        // so neither the label nor the rest of that message may reach the window.
        out.push_back(
            {Kind::component_missing,
             Doing::recording,
             reported([] { dynlib::Library lib("libnot-a-library.so.9", "библиотека", ""); }),
             {}});

        // Nothing has been written under the directory yet, so the search finds no model at all.
        // That is a different kind from a model that is found and will not load.
        out.push_back({Kind::model_missing,
                       Doing::loading_model,
                       reported([&] {
                           models::load_model(models::ModelDirs(std::vector<fs::path>{dir}), "ru",
                                              "small", false);
                       }),
                       {}});
        // The first four bytes are a genuine zip signature with plain text behind them. A look at
        // the signature alone would accept the file; it has to be opened as an archive to fail.
        testkit::write_file(dir / "model.zip", "PK\x03\x04 not really an archive");
        // The destination exists beforehand, so the archive is the only thing that can fail in the
        // extraction.
        fs::create_directories(dir / "models");
        out.push_back({Kind::model_damaged, Doing::downloading_model, reported([&] {
                           models::_extract_verified(dir / "model.zip", dir / "models",
                                                     "vosk-model-small-ru-0.22");
                       }),
                       QStringLiteral("Not a zip archive")});
        const fs::path place = dir / "place";
        // The model is complete enough to be found, but its graph is cut short. The speech engine
        // therefore gets as far as trying to create it, which gives model_cannot_load and not
        // model_missing.
        testkit::damage_model(testkit::make_speech_model(place).dir,
                              testkit::ModelDamage::truncated_graph);
        out.push_back({Kind::model_cannot_load, Doing::loading_model, reported([&] {
                           models::load_model(models::ModelDirs(std::vector<fs::path>{place}), "ru",
                                              "small", false);
                       }),
                       QStringLiteral("Failed to create a model")});

        {
            // The directory stops being a model before its removal.
            const fs::path kept = testkit::make_speech_model(dir / "kept").dir;
            // Without this file the directory no longer passes for a model, and delete_model
            // refuses it instead of erasing a folder it does not recognise. The detail must name
            // that folder.
            fs::remove(kept / "am" / "final.mdl");
            out.push_back({Kind::model_not_removed, Doing::deleting_model,
                           reported([&] { models::delete_model(kept); }),
                           QString::fromStdString(kept.string())});
        }

        // SQLite does not read the header when it opens a file, so opening succeeds and the SELECT
        // is what reports that these 4096 bytes are no database.
        testkit::write_file(dir / "not.db", std::string(4096, 'x'));
        out.push_back({Kind::history_corrupt, Doing::using_history,
                       sqlite_failure(dir / "not.db", {}, "SELECT * FROM sqlite_master"),
                       QStringLiteral("file is not a database")});
        // This second connection has to stay open while the next row runs, because its lock is
        // what makes that row fail.
        sqlite3* holder = nullptr;
        sqlite3_open((dir / "held.db").c_str(), &holder);
        // CREATE TABLE commits by itself before BEGIN, so the table outlives this connection,
        // while the insert stays uncommitted. The other connection sets no busy timeout and gets
        // "database is locked" at once.
        sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)",
                     nullptr, nullptr, nullptr);
        out.push_back({Kind::history_locked, Doing::using_history,
                       sqlite_failure(dir / "held.db", {}, "INSERT INTO t VALUES (2)"),
                       QStringLiteral("database is locked")});
        // Closing rolls the open transaction back and releases the lock. Were it done later, the
        // rows below that use held.db would report a locked database instead of their own errors.
        sqlite3_close(holder);
        out.push_back(
            {Kind::history_read_only, Doing::using_history,
             sqlite_failure(dir / "held.db", {}, "INSERT INTO t VALUES (3)", SQLITE_OPEN_READONLY),
             QStringLiteral("readonly database")});
        // The query asks for 5000 rows of 200 characters, as hex doubles the 100 random bytes.
        // That is about a million characters against three pages, or 12288 bytes at SQLite's
        // default page size of 4096, so the limit is met early in the insert.
        out.push_back({Kind::history_full, Doing::using_history,
                       sqlite_failure(
                           dir / "small.db",
                           [](sqlite3* c) {
                               sqlite3_exec(c, "CREATE TABLE t(x); PRAGMA max_page_count = 3",
                                            nullptr, nullptr, nullptr);
                           },
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 5000) INSERT INTO t SELECT hex(randomblob(100)) FROM n"),
                       QStringLiteral("database or disk is full")});
        // The file and the table are both sound and only the statement is wrong. This stands for
        // the SQLite errors that have no kind of their own.
        out.push_back({Kind::history_failed, Doing::using_history,
                       sqlite_failure(dir / "held.db", {}, "SELECT missing_column FROM t"),
                       QStringLiteral("no such column")});

        // The expected words come from the system's own message for the code and are not spelled
        // out, so the check does not depend on how the C library phrases them.
        out.push_back({Kind::file_not_found, Doing::reading_file, reported([&] {
                           transcribe::_convert_to_wav_16k(dir / "gone.mp3", nullptr);
                       }),
                       QString::fromStdString(std::generic_category().message(ENOENT))});
        // A directory with an audio file's name does exist, so the failure must come from reading
        // it and not from looking it up.
        fs::create_directories(dir / "folder.mp3");
        out.push_back({Kind::file_not_readable, Doing::reading_file, reported([&] {
                           transcribe::_convert_to_wav_16k(dir / "folder.mp3", nullptr);
                       }),
                       QString::fromStdString(std::generic_category().message(EISDIR))});
        // The file is present and readable, and its 20000 equal bytes are not sound, so it is the
        // conversion that rejects it.
        testkit::write_file(dir / "noise.mp3", std::string(20000, '\x17'));
        out.push_back({Kind::file_not_audio, Doing::reading_file, reported([&] {
                           transcribe::_convert_to_wav_16k(dir / "noise.mp3", nullptr);
                       }),
                       QString::fromStdString(std::generic_category().message(EINVAL))});
        // A regular file cannot have children, so creating a directory beneath it fails with
        // ENOTDIR whatever the user's rights. The settings row at the end saves below the same
        // file.
        testkit::write_file(dir / "plain", "");
        out.push_back({Kind::file_not_writable, Doing::writing_file,
                       reported([&] { fs::create_directories(dir / "plain" / "out"); }),
                       QString::fromStdString(std::generic_category().message(ENOTDIR))});
        {
            // This Linux device opens normally and fails each write with ENOSPC, which gives a
            // full disk without filling one. The failure is built before the descriptor is closed,
            // because close() may change errno.
            const int full = ::open("/dev/full", O_WRONLY);
            EXPECT_GE(full, 0);
            EXPECT_LT(::write(full, "text", 4), 0);
            out.push_back({Kind::file_full, Doing::writing_file,
                           system_failure("cannot write", "/dev/full"),
                           QString::fromStdString(std::generic_category().message(ENOSPC))});
            ::close(full);
        }
        {
            // The running program's own file cannot be opened for writing.
            const int self = ::open("/proc/self/exe", O_WRONLY);
            // Linux refuses to open a running executable for writing and sets ETXTBSY, so -1 is
            // the result wanted here.
            EXPECT_LT(self, 0) << "the running program's file opened for writing";
            out.push_back({Kind::file_busy, Doing::writing_file,
                           system_failure("cannot open", "/proc/self/exe"),
                           QString::fromStdString(std::generic_category().message(ETXTBSY))});
            if (self >= 0)
                ::close(self);
        }
        {
            // The path names a directory that is never created, so no converter can be found
            // there. The input is the same noise.mp3 that gave file_not_audio above: only the
            // missing tool makes the difference.
            const testkit::ScopedEnv no_tools("PATH", (dir / "empty").string());
            out.push_back(
                {Kind::file_no_converter,
                 Doing::reading_file,
                 reported([&] { transcribe::_convert_to_wav_16k(dir / "noise.mp3", nullptr); }),
                 {}});
        }
        // A plain runtime_error names no cause, so the kind falls back on the activity:
        // reading_file gives file_failed. An unnamed failure under Doing::other, further down, is
        // unexpected.
        out.push_back({Kind::file_failed, Doing::reading_file,
                       reported([] { throw std::runtime_error("Failed to process waveform"); }),
                       QStringLiteral("Failed to process waveform")});

        // The .invalid domain is reserved and never resolves, so this fails at the name lookup
        // with or without a network.
        out.push_back({Kind::net_offline, Doing::checking_updates,
                       reported([] { updater::_get_json("https://nothing.invalid/x", 5, ""); }),
                       QStringLiteral("nothing.invalid")});
        // The route answers 200 with valid JSON, so the certificate is the only thing left to
        // fail. The rows below pass the server's own CA file and get past this point.
        out.push_back({Kind::net_untrusted, Doing::checking_updates,
                       reported([] { updater::_get_json(server->url("/release"), 5, ""); }),
                       QStringLiteral("certificate")});
        // The discard port: nothing listens there, so there is no connection.
        out.push_back({Kind::net_offline, Doing::checking_updates,
                       reported([] { updater::_get_json("https://127.0.0.1:9/x", 5, ""); }),
                       QStringLiteral("127.0.0.1")});
        const std::string ca = server->ca_file().string();
        // The certificate is accepted in these requests, so what gets classified is the answer
        // itself. The path is the only thing that varies.
        const auto answer = [&](const char* path) {
            return reported([&] { updater::_get_json(server->url(path), 5, ca); });
        };
        // The server answered and would not give: no connection was refused.
        out.push_back({Kind::net_refused, Doing::checking_updates, answer("/forbidden"), {}});
        out.push_back({Kind::net_rate_limited, Doing::checking_updates, answer("/limited"), {}});
        out.push_back({Kind::net_rate_limited, Doing::checking_updates, answer("/busy"), {}});
        out.push_back({Kind::net_bad_answer, Doing::checking_updates, answer("/page"),
                       QStringLiteral("/page")});
        out.push_back({Kind::net_bad_answer, Doing::checking_updates, answer("/broken"),
                       QStringLiteral("HTTP 500")});
        out.push_back({Kind::net_failed, Doing::checking_updates, answer("/cut"),
                       QStringLiteral("bytes remaining")});
        {
            // This call to _fetch_archive takes no CA file, so the trust is given through the
            // environment. Without it the row would end as net_untrusted before any status came
            // back. The path has no route, hence the 404.
            const testkit::ScopedEnv trust(curl_lib::CA_BUNDLE_ENV, ca);
            out.push_back({Kind::net_not_found, Doing::downloading_model, reported([&] {
                               models::_fetch_archive(server->url("/missing.zip"), dir / "m.zip",
                                                      1);
                           }),
                           QStringLiteral("HTTP 404")});
        }

        out.push_back({Kind::unexpected, Doing::other,
                       reported([] { throw std::logic_error("vector::_M_range_check"); }),
                       QStringLiteral("vector::_M_range_check")});

        testkit::write_file(dir / "config.json", "{ not json");
        out.push_back({Kind::settings_cannot_read, Doing::reading_settings,
                       reported([&] { config::load_config(dir / "config.json"); }),
                       QStringLiteral("parse error")});
        // The parent of the target is the regular file made earlier, so saving fails on the path
        // and not on the contents, which are a default Config.
        out.push_back({Kind::settings_cannot_write, Doing::writing_settings, reported([&] {
                           config::save_config(config::Config{}, dir / "plain" / "c.json");
                       }),
                       QString::fromStdString(std::generic_category().message(ENOTDIR))});
        return out;
    }

    // Being static, the server can be used by lambdas that capture nothing and is shared by the
    // tests of the suite.
    static std::unique_ptr<testkit::HttpsServer> server;
};

std::unique_ptr<testkit::HttpsServer> Errors::server;

// One letter of the script is enough. Digits, spaces and punctuation are skipped, so "HTTP 404"
// counts as Latin only and an empty text has no script at all.
bool has_script(const QString& text, QChar::Script script) {
    for (const QChar c : text)
        if (c.isLetter() && c.script() == script)
            return true;
    return false;
}

} // namespace

TEST_F(Errors, EveryKindIsReadFromWhatReallyFailsAndToldInEveryLanguage) {
    // The failures are made once and then told in each language, so the slow and disruptive
    // operations are not repeated for each dictionary.
    const std::vector<Case> table = cases();
    std::set<Kind> seen;
    std::map<std::string, std::unique_ptr<i18n::I18n>> tr;
    for (const std::string& lang : LANGS)
        tr[lang] = std::make_unique<i18n::I18n>(lang);
    // A type's name as a prefix ("PortAudioError:") never reaches the user.
    const QRegularExpression type_name(QStringLiteral("\\b[A-Z][A-Za-z]*(Error|Exception):"));
    for (const Case& c : table) {
        const std::string where =
            std::string(errors::name_of(c.failure.cause)) + " " + c.failure.text();
        // Only the activity and the cause are passed. The message appears in the output of a
        // failed check but has no say in the kind.
        EXPECT_EQ(qt_errors::classify(c.doing, c.failure.cause), c.kind) << where;
        seen.insert(c.kind);
        for (const std::string& lang : LANGS) {
            const qt_errors::Report report =
                qt_errors::explain(tr[lang]->translator(), c.doing, c.failure);
            const std::string key = qt_errors::key_of(report.kind);
            EXPECT_EQ(report.sentence.toStdString(), tr[lang]->t(key)) << lang << " " << where;
            // If a lookup ended in the key itself, both sides of the check above would be equal
            // and it would pass, so that case is ruled out separately.
            EXPECT_NE(report.sentence.toStdString(), key) << lang;
            EXPECT_FALSE(report.text().contains(type_name)) << lang << " " << where;
            // An empty expectation is a check too: the detail must then be empty, so stray console
            // wording cannot slip through unnoticed.
            if (c.detail_has.isEmpty())
                EXPECT_TRUE(report.detail.isEmpty())
                    << lang << " " << where << ": " << report.detail.toStdString();
            else
                EXPECT_TRUE(report.detail.contains(c.detail_has, Qt::CaseInsensitive))
                    << lang << " " << where << ": " << report.detail.toStdString();
            // The console's Russian wording stays out of the detail: the sentence says it.
            EXPECT_FALSE(has_script(report.detail, QChar::Script_Cyrillic))
                << lang << " " << where << ": " << report.detail.toStdString();
            const bool cyrillic = lang == "ru" || lang == "uk" || lang == "be";
            // Comparing for equality works both ways: the three Cyrillic languages must have such
            // letters and the others must not. A German sentence that fell back to Russian would
            // fail here.
            EXPECT_EQ(has_script(report.sentence, QChar::Script_Cyrillic), cyrillic) << lang;
            EXPECT_EQ(has_script(report.sentence, QChar::Script_Han), lang == "zh") << lang;
            EXPECT_TRUE(report.text().startsWith(report.sentence));
        }
    }
    // A kind added without a row in cases() fails here, which keeps the table complete.
    for (const Kind kind : qt_errors::all_kinds())
        EXPECT_TRUE(seen.count(kind)) << qt_errors::key_of(kind) << " has no case";
    // Each kind has a sentence of its own in every language.
    for (const std::string& lang : LANGS) {
        // A set drops duplicates, so two kinds that share a sentence make it smaller than the list
        // of kinds.
        std::set<std::string> sentences;
        for (const Kind kind : qt_errors::all_kinds())
            sentences.insert(tr[lang]->t(qt_errors::key_of(kind)));
        EXPECT_EQ(sentences.size(), qt_errors::all_kinds().size()) << lang;
    }
}

// Every cause the core can raise, whatever the window was doing, has a sentence of its own in
// every dictionary: none is left to the fallback language or to the key.
TEST(ErrorReports, EveryCauseTheCoreRaisesHasItsSentenceInEveryDictionary) {
    // The files are parsed directly and not read through I18n, so that a missing key shows as
    // missing in its own language.
    std::map<std::string, nlohmann::json> dictionaries;
    for (const std::string& lang : LANGS) {
        const fs::path file = i18n::LOCALES_DIR() / (lang + ".json");
        dictionaries[lang] = nlohmann::json::parse(testkit::read_file(file));
    }
    for (const errors::Cause cause : errors::all_causes())
        for (const Doing doing : qt_errors::all_doings()) {
            const Kind kind = qt_errors::classify(doing, cause);
            const std::string key = qt_errors::key_of(kind);
            for (const std::string& lang : LANGS) {
                const auto text = dictionaries[lang].find(key);
                // This has to be fatal: the next check dereferences the iterator, which is not
                // allowed at the end of the object.
                ASSERT_NE(text, dictionaries[lang].end())
                    << key << " (" << errors::name_of(cause) << ") is not in " << lang;
                EXPECT_FALSE(text->get<std::string>().empty()) << key << " in " << lang;
            }
            // Only a failure that says nothing of itself is told as the unexpected.
            if (kind == Kind::unexpected) {
                // The rule holds in one direction only. These causes may still get a kind from the
                // activity, as an unknown one does while recording, when it is told as
                // sound_failed.
                EXPECT_TRUE(cause == errors::Cause::unknown ||
                            cause == errors::Cause::interrupted ||
                            cause == errors::Cause::cancelled)
                    << errors::name_of(cause);
            }
        }
    // Each kind the core names maps to a sentence of its own.
    for (const errors::Cause cause :
         {errors::Cause::sound_no_server, errors::Cause::sound_device_gone,
          errors::Cause::sound_source_removed, errors::Cause::net_refused,
          errors::Cause::net_rate_limited, errors::Cause::net_bad_answer,
          errors::Cause::net_offline})
        for (const errors::Cause other :
             {errors::Cause::sound_no_server, errors::Cause::sound_device_gone,
              errors::Cause::sound_source_removed, errors::Cause::net_refused,
              errors::Cause::net_rate_limited, errors::Cause::net_bad_answer,
              errors::Cause::net_offline})
            if (cause != other) {
                // The activity is recording throughout, even for the network causes, so a named
                // cause must keep its kind when it does not fit what the window was doing.
                EXPECT_NE(qt_errors::classify(Doing::recording, cause),
                          qt_errors::classify(Doing::recording, other))
                    << errors::name_of(cause) << " " << errors::name_of(other);
            }
}

TEST(ErrorReports, ThePrefixIsSaidOnceAndTheDetailStandsApart) {
    const i18n::I18n ru("ru"), de("de");
    // The Russian lead-in and the word before "HTTP" are the console's wording and must go,
    // leaving the detail to begin at "HTTP 404:".
    const errors::Failure download{
        errors::Cause::net_not_found,
        {},
        "Не удалось скачать модель: ошибка HTTP 404: https://example.org/m.zip"};
    const qt_errors::Report in_ru =
        qt_errors::explain(ru.translator(), Doing::downloading_model, download);
    EXPECT_EQ(in_ru.text().count(QStringLiteral("скачать")), 0) << in_ru.text().toStdString();
    EXPECT_EQ(in_ru.detail.toStdString(), "HTTP 404: https://example.org/m.zip");
    EXPECT_EQ(in_ru.text().toStdString(),
              ru.t("error.net_not_found") + "\n\nHTTP 404: https://example.org/m.zip");
    // On one line the detail keeps its own direction inside the sentence's.
    EXPECT_EQ(in_ru.line().toStdString(),
              ru.t("error.net_not_found") + " (\u2068HTTP 404: https://example.org/m.zip\u2069)");

    // What the window knows leads the detail, isolated too.
    const qt_errors::Report named = qt_errors::explain(
        de.translator(), Doing::reading_file,
        errors::Failure{errors::Cause::not_audio, "TranscribeError",
                        "ffmpeg не смог прочитать a.mp3: file:/x/a.mp3: Invalid data found when "
                        "processing input"},
        QStringLiteral("a.mp3"));
    EXPECT_EQ(named.kind, Kind::file_not_audio);
    // The Russian lead-in and the "file:/x/a.mp3:" prefix are both dropped, and the name passed as
    // the last argument is put in front. The file is thus named once, although the message held it
    // twice.
    EXPECT_EQ(named.detail.toStdString(),
              "\u2068a.mp3\u2069: Invalid data found when processing input");
    // Nothing of a library's to add: the sentence alone.
    const qt_errors::Report bare =
        qt_errors::explain(de.translator(), Doing::recording,
                           errors::Failure{errors::Cause::sound_device_gone, "DeviceError",
                                           "Устройство с индексом 5 не является входным каналом"});
    // The whole message is console wording, so the detail comes out empty and neither the blank
    // line nor the brackets are added.
    EXPECT_EQ(bare.text().toStdString(), de.t("error.sound_device_gone"));
    EXPECT_EQ(bare.line(), bare.text());
}

TEST(ErrorReports, APathInTheLibrarysWordsStaysWhateverItsScript) {
    // Cyrillic letters alone do not decide what is dropped. The clause before "No space left on
    // device" goes, while the path in brackets stays, because it is the user's own file name.
    const errors::Failure failure{
        errors::Cause::disk_full, "OSError",
        "filesystem error: не удалось записать файл: No space left on device "
        "[/home/u/Документы/запись.wav]"};
    // A named cause outranks the activity: a full disk met while recording is a file error and not
    // a sound error.
    EXPECT_EQ(qt_errors::classify(Doing::recording, failure.cause), Kind::file_full);
    EXPECT_EQ(qt_errors::detail_of(failure),
              "No space left on device [/home/u/Документы/запись.wav]");
    // A message that is only the console's wording leaves no detail.
    EXPECT_EQ(qt_errors::detail_of({errors::Cause::interrupted, {}, "прервано с клавиатуры"}), "");
}

// The words of a failure never decide its kind: the same words with another cause are told as
// that cause, and words that name a kind under no cause are no kind at all.
TEST(ErrorReports, TheKindComesFromWhatFailedNeverFromTheWords) {
    const i18n::I18n en("en");
    // An earlier test uses these same words with the cause sound_device_gone. Here the cause is
    // unknown, so the activity decides and the result is sound_failed.
    const errors::Failure worded{errors::Cause::unknown, "DeviceError",
                                 "Устройство с индексом 5 не является входным каналом"};
    EXPECT_EQ(qt_errors::explain(en.translator(), Doing::recording, worded).kind,
              Kind::sound_failed);
    // The words suggest a connection that was turned away, yet the cause says rate limit, and the
    // cause wins.
    const errors::Failure refused{errors::Cause::net_rate_limited, "UpdateError",
                                  "Connection refused"};
    EXPECT_EQ(qt_errors::explain(en.translator(), Doing::checking_updates, refused).kind,
              Kind::net_rate_limited);
}

// The box a failure opens: the title, the sentence of its kind, the library's words on a
// paragraph of their own, all as plain text; a picture of each new kind in several languages.
TEST(ErrorReports, TheBoxShowsTheSentenceThenTheLibrarysWords) {
    // The details are of different sorts: two are a library's English, one mixes Russian with an
    // HTTP status, and the last is console wording throughout.
    const struct {
        errors::Cause cause;
        Doing doing;
        const char* detail;
    } kinds[] = {
        {errors::Cause::sound_source_removed, Doing::recording,
         "Unanticipated host error [PaErrorCode -9999]"},
        {errors::Cause::sound_no_server, Doing::recording, "Invalid device [PaErrorCode -9996]"},
        {errors::Cause::net_rate_limited, Doing::downloading_model,
         "ошибка HTTP 429: https://example.org/m.zip"},
        {errors::Cause::net_bad_answer, Doing::downloading_model, "пустой ответ сервера"},
    };
    // Five languages and four failures make twenty boxes, each with a picture of its own.
    for (const std::string lang : {"ru", "de", "be", "zh", "fr"}) {
        const i18n::I18n tr(lang);
        for (const auto& k : kinds) {
            // The same type name is given to the network rows as well. It has no influence on the
            // sentence, which is checked below against the activity and the cause.
            const qt_errors::Report report = qt_errors::explain(
                tr.translator(), k.doing, errors::Failure{k.cause, "PortAudioError", k.detail});
            // The handler must be in place before the box is shown, because it is what closes the
            // box.
            testkit::Boxes boxes([&](QMessageBox& box) {
                // Both values go in through a single arg() call, which fills the places in one
                // pass, so a percent sign in the first value could not be taken for a place.
                const QString name = QStringLiteral("error-box-%1-%2.png")
                                         .arg(QString::fromUtf8(errors::name_of(k.cause).data()),
                                              QString::fromStdString(lang));
                EXPECT_TRUE(
                    box.grab().save(QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(name)));
                box.accept();
            });
            qt_errors::show_box(nullptr, tr.translator(), report);
            // This is fatal because the checks after it index the first box. It also proves that
            // one report opens exactly one box.
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title.toStdString(), tr.t("error.title"));
            EXPECT_EQ(boxes.seen[0].text, report.text());
            EXPECT_TRUE(report.text().startsWith(QString::fromStdString(
                tr.t(qt_errors::key_of(qt_errors::classify(k.doing, k.cause))))));
            // Library words may contain angle brackets or ampersands. As plain text they are shown
            // literally instead of being read as markup.
            EXPECT_EQ(boxes.seen[0].format, Qt::PlainText);
        }
    }
}
