/*
 * Runs the command line inside the test process through cli_run, hands it the words a user would
 * type, and checks the exit status, both output streams and what is left on disk. Status 0 is
 * success, 1 a command that refused or failed, 2 a usage error and 130 an interrupt. State is
 * seeded by writing the settings file or by adding entries through storage::Storage, and is read
 * back the same way after the command. The download tests send the program to a local HTTPS server
 * through two environment variables. The expected texts are mostly whole and exact, so a changed
 * word or column in the program's output must be changed here too.
 */
#include "orthavel/cli/cli.h"

#include "orthavel/core/audio/devices.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/history/storage.h"
#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "support/cli_fixture.h"
#include "support/env.h"
#include "support/https_server.h"
#include "support/recognition_fixture.h"
#include "support/speech_model.h"
#include "support/wav.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace orthavel;
using testkit::read_file;
using testkit::write_file;
using namespace cli_fixture;

// ---- Dispatcher ----------------------------------------------------------------------------

TEST_F(CliTest, NoCommandPrintsHelpAndReadsNoSettings) {
    // A command that loads the settings stops with status 1 on this text, so a zero status and an
    // empty error stream show that neither help nor the version looks at the file.
    write_file(config_file(), "{broken");
    for (const auto& argv : {std::vector<std::string>{}, std::vector<std::string>{"--version"}}) {
        const CliRun r = cli_run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (argv.empty())
            EXPECT_EQ(r.out, cli::build_parser().format_help());
        else
            EXPECT_EQ(r.out, brand::NAME() + " " + brand::VERSION() + "\n");
    }
}

// Each row is wrong in its own way: an unknown command, an unknown option, a command with nothing
// to work on, a value outside the choices, and an entry number that is not a number. The size
// "auto" is refused here by the parser, although the settings file may hold it.
TEST_F(CliTest, UsageErrorsEndWithStatusTwoAndTouchNothing) {
    for (const auto& argv : std::vector<std::vector<std::string>>{{"frobnicate"},
                                                                  {"list", "--bogus"},
                                                                  {"file"},
                                                                  {"history", "--kind", "system"},
                                                                  {"download", "--size", "auto"},
                                                                  {"history", "show", "x"}}) {
        const CliRun r = cli_run(argv);
        EXPECT_EQ(r.status, 2) << argv.front();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("использование: orthavel"), std::string::npos);
    }
    // Not even the data directory is made, so the parser has to refuse the words before anything
    // opens the settings or the database.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CliTest, BrokenSettingsFileStopsEveryCommandButAnotherPath) {
    write_file(config_file(), "{broken");
    const std::string before = read_file(config_file());
    // The reset and the assignment belong here because both write: they have to stop on the
    // unreadable file rather than replace it, or the user's damaged settings would be lost for
    // good.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"list"}, {"config", "--reset"}, {"history"}, {"config", "lang=uk"}}) {
        const CliRun r = cli_run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "starts with" check. The parser's own detail after the colon is left open.
        EXPECT_EQ(r.err.rfind("Не удалось разобрать " + config_file().string() + ": ", 0), 0u)
            << r.err;
    }
    EXPECT_EQ(read_file(config_file()), before);
    EXPECT_FALSE(fs::exists(db_file()));

    // Naming another file takes the broken default one out of play. The other file does not exist
    // yet, and the assignment alone is enough to create it.
    const fs::path other = testkit::home() / "other.json";
    const CliRun r = cli_run({"config", "--path", other.string(), "size=large"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Сохранено в " + other.string() + "\n  size         = large\n");
}

TEST_F(CliTest, ResolvePrefersNonEmptyArguments) {
    config::Config cfg;
    cfg.size = "large";
    cfg.device = "usb";
    cli::ParseResult args{{"size", std::string("")},
                          {"device", std::string("3")},
                          {"history", false},
                          {"model_dir", cli::Value()}};
    // An empty string counts as not given, so the configuration's "large" wins; the device "3" is
    // a real value and beats the configured "usb".
    EXPECT_EQ(cli::_resolve(args, cfg, "size"), "large");
    EXPECT_EQ(cli::_resolve(args, cfg, "device"), "3");
    // False is an answer, not an absence. The configuration's history is true by default, so this
    // false can only have come from the arguments; a plain truth test in the lookup would lose it.
    EXPECT_EQ(cli::_resolve(args, cfg, "history"), false);
    // Neither side has a value: the argument is null and the configuration leaves the directory
    // unset. The result is then null, not an empty string.
    EXPECT_TRUE(cli::_resolve(args, cfg, "model_dir").is_null());
    // A name missing from the arguments altogether is looked up in the configuration too, where
    // the source defaults to "mic".
    EXPECT_EQ(cli::_resolve({}, cfg, "source"), "mic");
    EXPECT_EQ(cli::_resolve_text({}, cfg, "device"), "usb");
}

TEST_F(CliTest, CommandTableFollowsTheGrammar) {
    std::vector<std::string> words;
    for (const auto& [word, handler] : cli::_COMMANDS()) {
        words.push_back(word);
        EXPECT_NE(handler, nullptr);
    }
    // The comparison covers the order as well as the words, so a command that is added, removed or
    // moved in the table has to be changed here in the same place.
    EXPECT_EQ(words, (std::vector<std::string>{"list", "devices", "config", "download", "file",
                                               "mic", "system", "history", "gui-qt"}));
}

// ---- Settings ------------------------------------------------------------------------------

TEST_F(CliTest, ConfigListsTheDefaultsAndWritesNothing) {
    const CliRun r = cli_run({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Names are padded to 12 characters before " = ", and longer ones push the sign along: "lang"
    // gets nine spaces before it, while "system_device" with its 13 letters gets one. An unset
    // value is shown as "(по умолчанию)", and booleans are written True and False.
    const std::string expect = "Файл настроек: " + config_file().string() +
                               "\n"
                               "  lang         = ru\n"
                               "  size         = small\n"
                               "  device       = (по умолчанию)\n"
                               "  source       = mic\n"
                               "  system_device = (по умолчанию)\n"
                               "  output_dir   = (по умолчанию)\n"
                               "  model_dir    = (по умолчанию)\n"
                               "  postprocess  = heuristic\n"
                               "  db_path      = (по умолчанию)\n"
                               "  history      = True\n"
                               "  save_audio   = False\n"
                               "  save_system_audio = True\n"
                               "  enhance_audio = True\n"
                               "  ui_lang      = auto\n"
                               "  first_run    = True\n"
                               "  history_times = True\n"
                               "  hotkey_record = " +
                               std::string(hotkey::DEFAULT_RECORD) +
                               "\n"
                               "  hotkey_stop  = " +
                               std::string(hotkey::DEFAULT_STOP) +
                               "\n"
                               "  auto_insert  = True\n"
                               "  live_insert  = True\n"
                               "  beep         = True\n"
                               "  model_load_time = (по умолчанию)\n"
                               "  last_update_check = (по умолчанию)\n"
                               "  installer_lang = (по умолчанию)\n";
    EXPECT_EQ(r.out, expect);
    // Listing must not create the file: its mere presence changes first_run, which is True here
    // without a file and False in the next test, where a file exists but does not name the key.
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(CliTest, ConfigListsNumbersAndExtraKeys) {
    // The whole number 4 goes into a setting that holds a fraction and comes out as 4.0. The
    // unknown key is kept and listed after all, its list written with single quotes around the
    // text.
    write_file(config_file(), R"({"model_load_time": 4, "beep": false, "zz_extra": [1, "a"]})");
    const CliRun r = cli_run({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  beep         = False\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  model_load_time = 4.0\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  first_run    = False\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  zz_extra     = [1, 'a']\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, ConfigAssignments) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
        nlohmann::json saved; // the keys expected in the file
    };
    const std::string head = "Сохранено в " + config_file().string() + "\n";
    // Words are applied from left to right, so the last one for a name wins and the name is
    // reported once: "size=large" then "size=small" prints and saves only small. Blanks around the
    // name and the value are cut, the case of "UK" is kept as typed, and an empty value clears a
    // setting that may be unset.
    const std::vector<Case> cases = {
        {{"lang=UK", "size=large"},
         head + "  lang         = UK\n  size         = large\n",
         {{"lang", "UK"}, {"size", "large"}}},
        {{"size=large", "size=small"}, head + "  size         = small\n", {{"size", "small"}}},
        {{" size = large "}, head + "  size         = large\n", {{"size", "large"}}},
        {{"device=usb", "device="}, head + "  device       = (по умолчанию)\n", {}},
        {{"beep=no", "model_load_time=2.5"},
         head + "  beep         = False\n  model_load_time = 2.5\n",
         {{"beep", false}, {"model_load_time", 2.5}}},
        // Broken bytes of a command-line word are stored as U+FFFD, never as they are.
        {{"output_dir=a\xff"},
         head + "  output_dir   = a\xEF\xBF\xBD\n",
         {{"output_dir", "a\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        // Each case starts without a file; otherwise a value saved by the case before could
        // satisfy this one.
        fs::remove(config_file());
        std::vector<std::string> argv{"config"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const CliRun r = cli_run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        const auto saved = nlohmann::json::parse(read_file(config_file()));
        // Only the listed keys are compared, so the file may hold others. A case with no expected
        // keys passes through this loop without a check and relies on the one below.
        for (const auto& [key, value] : c.saved.items())
            EXPECT_EQ(saved.at(key), value) << key;
        // A cleared setting may be left out of the file or written as null; both mean unset, so
        // either form is accepted.
        if (c.words.back() == "device=") {
            EXPECT_TRUE(!saved.contains("device") || saved["device"].is_null());
        }
    }
}

TEST_F(CliTest, ConfigRefusalsWriteNothing) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // The word is split at its first "=", so "a=b=c" is a well-formed assignment to the unknown
    // name "a", not a format error. The language cannot be cleared, unlike the device, because it
    // has no unset state. A quoted word that holds an apostrophe is put in double quotes.
    const std::vector<Case> cases = {
        {{"noequals"}, "Ожидался формат КЛЮЧ=ЗНАЧЕНИЕ, получено: 'noequals'\n"},
        {{"size=large", "it's"}, "Ожидался формат КЛЮЧ=ЗНАЧЕНИЕ, получено: \"it's\"\n"},
        {{"lang=xx"}, "Неизвестный язык 'xx'. Доступны: " + known_codes() + "\n"},
        {{"lang="}, "Пустое значение lang= — для этого параметра сбрасывать некуда\n"},
        {{"a=b=c"}, "Неизвестный параметр: a\n"},
        {{"extra=1"}, "Неизвестный параметр: extra\n"},
        // A stray byte is no white space around the key; the refusal quotes the word as given.
        {{"\xa0size=large"}, "Неизвестный параметр: \xEF\xBF\xBDsize\n"},
        // The stray byte is quoted as it is; the standard stream writes it as "?".
        {{"a\xff"}, "Ожидался формат КЛЮЧ=ЗНАЧЕНИЕ, получено: 'a?'\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"config"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const CliRun r = cli_run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // This also covers the case where a valid "size=large" comes before a malformed word: all
        // the words have to be checked before the first one is saved.
        EXPECT_FALSE(fs::exists(config_file()));
    }
    // A refused second value keeps the valid first one out of the file too.
    const CliRun r = cli_run({"config", "size=large", "beep=maybe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(fs::exists(config_file()));
    // Guards the expectation above: were the list of codes empty, the unknown-language case would
    // still match while naming no language at all.
    EXPECT_NE(known_codes().find("ar, "), std::string::npos);
}

TEST_F(CliTest, ConfigResetKeepsInterfaceLanguageAndFirstRun) {
    write_file(config_file(), R"({"ui_lang": "en", "beep": false, "device": "usb", "foo": 1})");
    // The reset takes precedence over the other two requests. The size stays at its default
    // "small" in spite of the assignment, and no language marker is left, as the last check
    // confirms.
    const CliRun r = cli_run({"config", "--reset", "--ask-language", "size=large"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Настройки сброшены. Файл: " + config_file().string() + "\n");
    const auto saved = nlohmann::json::parse(read_file(config_file()));
    EXPECT_EQ(saved["ui_lang"], "en");
    // The file that was read did not name first_run, which already means false. The reset has to
    // write that down, since the plain default is true and would bring the first start back.
    EXPECT_EQ(saved["first_run"], false);
    EXPECT_EQ(saved["beep"], true);
    EXPECT_EQ(saved["size"], "small");
    EXPECT_FALSE(saved.contains("foo"));
    EXPECT_TRUE(!saved.contains("device") || saved["device"].is_null());
    EXPECT_FALSE(fs::exists(data_dir() / "ask-language"));
}

TEST_F(CliTest, AskLanguageLeavesAMarkerAndTheSettingsAlone) {
    write_file(config_file(), R"({"beep": false})");
    const std::string before = read_file(config_file());
    // The assignment on the same line is ignored: the settings file keeps its exact bytes, and the
    // message speaks only of the language choice.
    const CliRun r = cli_run({"config", "--ask-language", "size=large"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "При следующем запуске будет показан выбор языка. Файл: " +
                         config_file().string() + "\n");
    EXPECT_EQ(read_file(config_file()), before);
    ASSERT_TRUE(fs::is_regular_file(data_dir() / "ask-language"));
    // The marker carries no content; that it exists is the whole message.
    EXPECT_EQ(fs::file_size(data_dir() / "ask-language"), 0u);
}

TEST_F(CliTest, ConfigWithAnotherPathWorksOnThatFileAlone) {
    write_file(config_file(), R"({"lang": "uk"})");
    const std::string before = read_file(config_file());
    // The "./" in the middle checks that the path is tidied before it is shown: "sub/./other.json"
    // is reported as "sub/other.json".
    const fs::path other = testkit::home() / "sub" / "./other.json";
    const std::string shown = (testkit::home() / "sub" / "other.json").string();

    CliRun r = cli_run({"config", "--path", other.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Файл настроек: " + shown);
    // The default file says "uk"; seeing "ru" here shows that its values do not leak into a
    // listing of another file.
    EXPECT_NE(r.out.find("\n  lang         = ru\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(other));

    // The test never makes the directory "sub", so a successful save means that the command
    // creates the missing parent itself.
    r = cli_run({"config", "--path", other.string(), "beep=off"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Сохранено в " + shown + "\n  beep         = False\n");
    r = cli_run({"config", "--path", other.string(), "--reset"});
    EXPECT_EQ(r.out, "Настройки сброшены. Файл: " + shown + "\n");
    EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(CliTest, ConfigWithAnEmptyPathWorksOnTheDefaultFile) {
    // Both spellings of an empty value; neither may mean the current directory.
    for (const std::vector<std::string>& path :
         {std::vector<std::string>{"--path", ""}, std::vector<std::string>{"--path="}}) {
        // The second spelling starts from an emptied data directory, so it cannot pass on what the
        // first one left there.
        fs::remove_all(data_dir());
        std::vector<std::string> words{"config"};
        words.insert(words.end(), path.begin(), path.end());
        CliRun r = cli_run(words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Файл настроек: " + config_file().string());

        words.push_back("size=large");
        r = cli_run(words);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Сохранено в " + config_file().string() + "\n  size         = large\n");
        EXPECT_NE(read_file(config_file()).find("\"size\": \"large\""), std::string::npos);
    }
}

TEST_F(CliTest, UnwritableSettingsFileIsAStopWithTheSystemText) {
    fs::create_directories(config_file()); // a directory in the file's place
    const fs::path other = testkit::home() / "dir.json";
    // A directory stands where the file should be written, so the save fails in the system and not
    // in the program's own checks. Only the start of the message is compared, because the number
    // and the words after it belong to the system.
    fs::create_directories(other);
    const CliRun r = cli_run({"config", "--path", other.string(), "--reset"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("[Errno ", 0), 0u) << r.err;
}

// ---- History -------------------------------------------------------------------------------

namespace {

// Adds one entry and returns the number the database gave it. Numbers run from 1 in the order of
// adding within a fresh database, and the tests below rely on that when they ask for entry 1, 2 or
// 3.
std::int64_t add_entry(storage::Storage& store, const std::string& kind, const std::string& text,
                       std::optional<std::string> lang = "ru",
                       std::optional<std::string> source = std::nullopt, double audio_s = 2.25,
                       std::optional<std::string> output = std::nullopt) {
    storage::Entry e;
    e.kind = kind;
    e.text = text;
    e.lang = std::move(lang);
    e.source = std::move(source);
    e.model_size = "small";
    e.audio_s = audio_s;
    e.output_path = std::move(output);
    // A fixed moment, so that the expected output can be written out in full. All entries share
    // it, which leaves the order of adding to decide which of them is the newest.
    e.created_at = "2026-03-04T05:06:07";
    return store.add(e);
}

} // namespace

TEST_F(CliTest, HistoryOnAFreshAccountCreatesAnEmptyDatabase) {
    const CliRun r = cli_run({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "История пуста.\n");
    // Unlike a listing of the settings, a listing of the history does leave a file behind: the
    // database is created on first use.
    EXPECT_TRUE(fs::is_regular_file(db_file()));
}

TEST_F(CliTest, HistoryListsSearchesAndFilters) {
    // This connection stays open while the commands open the same database on their own, so the
    // expected rows are read from the very data that the commands print.
    storage::Storage store;
    const auto a = add_entry(store, "file", "первая запись", "ru", "/x/talk.mp3");
    const auto b = add_entry(store, "mic", "Second ENTRY", "en-us");
    add_entry(store, "mic", "третья", "ru");
    const std::string head3 = "Показано 3 из 3. База: " + db_file().string() + "\n\n";

    CliRun r = cli_run({"history"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string lines;
    // Twenty is the number of entries the command shows without a limit, as the message for a zero
    // limit further down also says.
    for (const auto& row : store.list(20))
        lines += storage::format_entry(row) + "\n";
    EXPECT_EQ(r.out, head3 + lines);

    // Both filters must hold at once, and only entry 3 is both "mic" and "ru". The second number
    // in the heading counts the whole database, so it stays 3.
    r = cli_run({"history", "--kind", "mic", "--lang", "ru"});
    EXPECT_EQ(r.out, "Показано 1 из 3. База: " + db_file().string() + "\n\n" +
                         storage::format_entry(*store.get(3)) + "\n");

    // A search ignores the filters and case.
    r = cli_run({"history", "--search", "entry", "--kind", "file", "--lang", "ru"});
    EXPECT_EQ(r.out, "Показано 1 из 3. База: " + db_file().string() + "\n\n" +
                         storage::format_entry(*store.get(b)) + "\n");
    // Cyrillic letters have to be folded too: a search that ignores case for ASCII letters alone
    // would not find "запись" by "ЗАПИСЬ".
    r = cli_run({"history", "--search", "ЗАПИСЬ"});
    EXPECT_EQ(r.out, "Показано 1 из 3. База: " + db_file().string() + "\n\n" +
                         storage::format_entry(*store.get(a)) + "\n");

    // No match gives the same text as an empty history, although the database still holds three
    // entries.
    r = cli_run({"history", "--search", "nothing like it"});
    EXPECT_EQ(r.out, "История пуста.\n");

    // A limit of zero is replaced, not refused. The remark goes to the error stream, so the
    // listing on standard output is the same as without the option.
    r = cli_run({"history", "--limit", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "limit=0 — столько не бывает, показываю последние 20\n");
    EXPECT_EQ(r.out, head3 + lines);

    // With equal times the entry added last counts as the newest, so a limit of 1 leaves entry 3.
    r = cli_run({"history", "--limit", "1"});
    EXPECT_EQ(r.out, "Показано 1 из 3. База: " + db_file().string() + "\n\n" +
                         storage::format_entry(*store.get(3)) + "\n");
}

TEST_F(CliTest, HistoryShow) {
    storage::Storage store;
    // The length is printed with one decimal, and 12.25 becomes 12.2: the number is exact in
    // binary, so it is a true tie and goes to the even digit. The second entry has no language,
    // source or output file; its language is shown as "?" and the two path lines are left out.
    add_entry(store, "file", "строка один\nстрока два", "uk", "/x/talk.mp3", 12.25, "/y/talk.txt");
    add_entry(store, "mic", "тихо", std::nullopt, std::nullopt, 0.0);

    CliRun r = cli_run({"history", "show", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "#1  2026-03-04T05:06:07  file  язык=uk  12.2 c\n"
                     "источник: /x/talk.mp3\n"
                     "файл:     /y/talk.txt\n" +
                         std::string(60, '-') + "\nстрока один\nстрока два\n");

    r = cli_run({"history", "show", "002"});
    EXPECT_EQ(r.out,
              "#2  2026-03-04T05:06:07  mic  язык=?  0.0 c\n" + std::string(60, '-') + "\nтихо\n");

    // The message says #7, not #007: the word is turned into a number first, and it is the number
    // that is looked up and reported. That is also why "002" found entry 2 above.
    r = cli_run({"history", "show", "007"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Запись #7 не найдена\n");
}

TEST_F(CliTest, HistoryDeleteAndClear) {
    storage::Storage store;
    add_entry(store, "mic", "one");
    add_entry(store, "mic", "two");
    add_entry(store, "mic", "three");

    CliRun r = cli_run({"history", "delete", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Запись #2 удалена\n");
    r = cli_run({"history", "delete", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Запись #2 не найдена\n");

    // Without the confirming option the command counts what would go, two entries after the
    // deletion above, and ends with status 1. The count read through the open store shows that
    // nothing was removed.
    r = cli_run({"history", "clear"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "В истории 2 записей. Для очистки добавьте --yes\n");
    EXPECT_EQ(store.count(), 2);

    r = cli_run({"history", "clear", "--yes"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Удалено записей: 2\n");
    EXPECT_EQ(store.count(), 0);
    // Clearing an empty history is no error; it reports zero entries.
    r = cli_run({"history", "clear", "--yes"});
    EXPECT_EQ(r.out, "Удалено записей: 0\n");
}

TEST_F(CliTest, HistoryDatabaseChoice) {
    const fs::path setting = testkit::home() / "set.db";
    const fs::path upper = testkit::home() / "upper.db";
    const fs::path lower = testkit::home() / "lower.db";
    {
        storage::Storage s(setting), u(upper), l(lower);
        add_entry(s, "mic", "from setting");
        add_entry(u, "mic", "from upper");
        add_entry(l, "mic", "from lower");
    }
    write_file(config_file(), nlohmann::json{{"db_path", setting.string()}}.dump());
    // Cuts out the entry's text: the last "-" is the end of the 60-character rule, and 2 more
    // steps pass that dash and the line break. It works only while the text itself holds no dash.
    auto text_of = [](const CliRun& r) { return r.out.substr(r.out.rfind('-') + 2); };
    EXPECT_EQ(text_of(cli_run({"history", "show", "1"})), "from setting\n");
    EXPECT_EQ(text_of(cli_run({"history", "--db", upper.string(), "show", "1"})), "from upper\n");
    // The option may stand before or after the action, and the last one given wins: lower beats
    // upper, which in turn beats the path from the settings.
    EXPECT_EQ(
        text_of(cli_run({"history", "--db", upper.string(), "show", "1", "--db", lower.string()})),
        "from lower\n");
    // Naming a database elsewhere must not create the default one on the side.
    EXPECT_FALSE(fs::exists(db_file()));
}

// ---- Models --------------------------------------------------------------------------------

TEST_F(CliTest, ListPrintsTheRegistryTable) {
    const CliRun r = cli_run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, models::format_models_table() + "\n");
}

namespace {

// The speech model's files as a catalogue archive: one top directory named like the model.
std::string model_archive(const testkit::SpeechModel& model, const std::string& name) {
    std::vector<testkit::ZipMember> members;
    // Member names are built with forward slashes on any system, as the ZIP format asks, below a
    // top directory that has to match the model's name.
    for (const auto& rel : testkit::model_files())
        members.push_back({name + "/" + rel.generic_string(), read_file(model.dir / rel)});
    return read_file(testkit::make_zip(testkit::make_temp_dir("zip") / (name + ".zip"), members));
}

// Looks for leftovers of an unfinished download at any depth. A missing directory is checked first
// because the iterator would throw on it, and a download that fails early may never have made it.
bool has_part_file(const fs::path& dir) {
    if (!fs::exists(dir))
        return false;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().string().find(".part") != std::string::npos)
            return true;
    return false;
}

// Points the program at a local server: one variable replaces the model host, the other names the
// certificate bundle that lets its HTTPS connection be accepted. Both must be set before a command
// runs and are dropped again after each test.
class CliDownloadTest : public testkit::RecognitionTest {
protected:
    void SetUp() override {
        models::_reset_for_tests();
        _host.emplace("ORTHAVEL_MODEL_HOST", _server.url(""));
        _ca.emplace("ORTHAVEL_CA_BUNDLE", _server.ca_file().string());
    }
    void TearDown() override {
        _ca.reset();
        _host.reset();
    }
    // Registers the answer for one model's archive. An empty body stands for a working archive
    // built from the test model, so a test that wants a failing answer has to give a body of its
    // own.
    void serve(const std::string& name, testkit::HttpResponse response = {}) {
        if (response.body.empty())
            response.body = model_archive(model(), name);
        _server.route("/vosk/models/" + name + ".zip", std::move(response));
    }
    // Declared before the two variables that point to it: members are destroyed in reverse order,
    // so the server outlives them.
    testkit::HttpsServer _server;
    std::optional<testkit::ScopedEnv> _host, _ca;
};

} // namespace

TEST_F(CliDownloadTest, DownloadInstallsFromTheModelHostThenFindsIt) {
    const std::string name = models::model_name("uk", "small");
    serve(name);
    const fs::path installed = data_dir() / "models" / name;

    // The language is accepted in capitals but the model is looked up as "uk". No size is given,
    // so the default "small" from the settings applies.
    CliRun r = cli_run({"download", "--lang", "UK"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Модель готова: " + installed.string()), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(installed / "am" / "final.mdl"));
    EXPECT_FALSE(has_part_file(data_dir() / "models"));

    r = cli_run({"download", "--lang", "uk", "--size", "small"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Модель уже установлена: " + installed.string() + "\n");
    // Still one request after two commands: the second found the model on disk and never asked the
    // server.
    EXPECT_EQ(_server.requests().size(), 1u);
}

TEST_F(CliDownloadTest, DownloadToAGivenDirectoryAndDefaults) {
    const std::string name = models::model_name("ru", "small");
    serve(name);
    const fs::path dir = testkit::home() / "mine";
    // With neither language nor size given, the defaults "ru" and "small" choose the model. The
    // given directory replaces the usual one, and the check after it makes sure that no second
    // copy lands there.
    const CliRun r = cli_run({"download", "--model-dir", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / name));
    EXPECT_FALSE(fs::exists(data_dir() / "models" / name));
}

TEST_F(CliDownloadTest, DownloadRefusals) {
    // The settings may say "auto", but a download needs one definite size, so the command asks for
    // it and lists the sizes that exist for the language: two for "ru", only large for "AR", which
    // is quoted as typed.
    write_file(config_file(), R"({"size": "auto"})");
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"download"},
         "Укажите размер: --size small или --size large. Для языка ru доступны: small, large\n"},
        {{"download", "--lang", "AR"},
         "Укажите размер: --size small или --size large. Для языка AR доступны: large\n"},
        {{"download", "--lang", "xx", "--size", "small"},
         "Неизвестный язык 'xx'. Доступны: " + known_codes() + "\n"},
    };
    for (const auto& c : cases) {
        const CliRun r = cli_run(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // A size the registry lacks is the registry's own refusal.
    const CliRun r = cli_run({"download", "--lang", "ar", "--size", "small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    // All the refusals come before any traffic and before the models directory is made.
    EXPECT_TRUE(_server.requests().empty());
    EXPECT_FALSE(fs::exists(data_dir() / "models"));
}

TEST_F(CliDownloadTest, FailedDownloadIsAStopAndLeavesNoPartFile) {
    const std::string name = models::model_name("uk", "small");
    testkit::HttpResponse missing;
    missing.status = 404;
    // The body must not be empty, or serve() would fill in a whole working archive behind the 404.
    missing.body = "no";
    serve(name, missing);
    const CliRun r = cli_run({"download", "--lang", "uk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Не удалось скачать модель: ", 0), 0u) << r.err;
    EXPECT_FALSE(has_part_file(data_dir() / "models"));
}

TEST_F(CliDownloadTest, CtrlCDuringADownloadEndsWith130AndNoPartFile) {
    const std::string name = models::model_name("uk", "small");
    testkit::HttpResponse slow;
    slow.body = model_archive(model(), name);
    // Holds the answer back for 1.5 seconds, far longer than the 10 ms steps of the waiting
    // thread, so the signal arrives while the download is still open.
    slow.delay_ms = 1500;
    serve(name, slow);
    // Waits for the server to see the request before raising the signal. Raised too early, it
    // would not test a download at all, and with the default action for SIGINT it would end the
    // whole test process.
    std::thread interrupter([&] {
        while (_server.requests().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The signal is delivered to the thread that raises it, not to the one running the
        // command, so the download has to notice the interrupt through shared state rather than
        // through a broken-off system call.
        std::raise(SIGINT);
    });
    const CliRun r = cli_run({"download", "--lang", "uk"});
    interrupter.join();
    // 130 is the shell's convention for a program ended by a signal: 128 plus 2, the number of
    // SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "\nKeyboardInterrupt: прервано с клавиатуры\n");
    EXPECT_FALSE(has_part_file(data_dir() / "models"));
    EXPECT_FALSE(fs::exists(data_dir() / "models" / name));
}

// ---- Devices and the window ----------------------------------------------------------------

TEST_F(CliTest, DevicesPrintsTheInputTable) {
    const CliRun r = cli_run({"devices"});
    std::string expect;
    // The result depends on the machine, so the expected table is made by the same function the
    // command prints. Where the devices cannot be read, the command must fail with the text of
    // that same exception.
    try {
        expect = devices::format_devices_table() + "\n";
    } catch (const devices::DeviceError& e) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(e.what()) + "\n");
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expect);
}

TEST_F(CliTest, WindowCommandRunsTheWindowStartAndEndsWithItsStatus) {
    int runs = 0;
    int status = 0;
    // The runner refers to the two local counters, so it must not outlive this test; setting an
    // empty one further down both removes it and checks that case. Changing the status between the
    // runs shows that the window's result is passed on unchanged.
    cli::set_window_runner([&] {
        ++runs;
        return status;
    });
    const CliRun opened = cli_run({"gui-qt"});
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(runs, 1);
    status = 3;
    const CliRun failed = cli_run({"gui-qt"});
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err, "");
    EXPECT_EQ(runs, 2);
    // A command line built without the window part says so.
    cli::set_window_runner({});
    const CliRun alone = cli_run({"gui-qt"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Окно недоступно: программа запущена без оконной части.\n");
}

TEST_F(CliTest, SystemAudioIsRefusedBeforeAnyModel) {
    // The test has a meaning only where system sound cannot be captured, so it stops here on a
    // machine that offers it.
    ASSERT_FALSE(system_capture::available());
    const CliRun r = cli_run({"system", "--lang", "uk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(data_dir() / "models"));

    // The language is checked even before the capture: with both wrong, only the unknown language
    // is reported.
    const CliRun bad = cli_run({"system", "--lang", "auto"});
    EXPECT_EQ(bad.err, "Неизвестный язык 'auto'. Доступны: " + known_codes() + "\n");
}

TEST_F(CliTest, OutputDeviceLines) {
    using Row = system_capture::OutputDeviceRow;
    EXPECT_EQ(cli::_format_outputs({}), "Выходные аудиоустройства не найдены.\n");
    // The rows cover the width of the number, which is padded to two places and grows beyond that:
    // "[ 3]", "[12]", "[123]". The star marks the default device; the loopback flag of the second
    // row leaves no trace in the output.
    const std::vector<Row> rows = {
        Row{.key = "a",
            .index = 3,
            .name = "Speakers",
            .channels = 2,
            .samplerate = 48000,
            .loopback = false,
            .is_default = true},
        Row{.key = "b",
            .index = 12,
            .name = "Наушники",
            .channels = 1,
            .samplerate = 44100,
            .loopback = true,
            .is_default = false},
        Row{.key = "c",
            .index = 123,
            .name = "HDMI",
            .channels = 8,
            .samplerate = 96000,
            .loopback = false,
            .is_default = false},
    };
    EXPECT_EQ(cli::_format_outputs(rows), "Выходные устройства (системный звук):\n"
                                          " * [ 3] Speakers  (2 кан., 48000 Гц)\n"
                                          "   [12] Наушники  (1 кан., 44100 Гц)\n"
                                          "   [123] HDMI  (8 кан., 96000 Гц)\n");
}

TEST_F(CliTest, DevicesOutputsListsWhatTheSystemHas) {
    const CliRun r = cli_run({"devices", "--outputs"});
    try {
        EXPECT_EQ(r.out, cli::_format_outputs(system_capture::list_output_devices()));
        EXPECT_EQ(r.status, 0);
    } catch (const system_capture::SystemCaptureError& e) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(e.what()) + "\n");
    }
}

TEST_F(CliTest, HistoryRemovesOnlyRecordingsTheProgramWrote) {
    const fs::path ours = data_dir() / "mic_20260101_101010.wav";
    const fs::path theirs = testkit::home() / "my talk.wav";
    write_file(ours, "RIFF");
    // Both recordings are named as audio in their entries, so the path alone is no leave to
    // delete. They differ in place, in file name and in whether the entry has a source; the one
    // outside the data directory is the user's own file.
    write_file(theirs, "RIFF");
    {
        storage::Storage store;
        storage::Entry a;
        a.kind = "mic";
        a.text = "ours";
        a.audio_path = ours.string();
        store.add(a);
        storage::Entry b;
        b.kind = "file";
        b.text = "theirs";
        b.source = theirs.string();
        b.audio_path = theirs.string();
        store.add(b);
    }
    // Entry 2 goes from the database while its recording stays. Clearing afterwards removes the
    // one entry left, together with the file the program wrote.
    CliRun r = cli_run({"history", "delete", "2"});
    EXPECT_EQ(r.out, "Запись #2 удалена\n");
    EXPECT_TRUE(fs::exists(theirs));
    r = cli_run({"history", "clear", "--yes"});
    EXPECT_EQ(r.out, "Удалено записей: 1\n");
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(CliTest, HistoryDatabaseThatCannotBeCreatedIsAStop) {
    // An ordinary file takes the place of the parent directory, so "plain/h.db" cannot be created
    // by any means. The command must end with the system's message and print no half-made listing.
    write_file(testkit::home() / "plain", "x");
    const CliRun r = cli_run({"history", "--db", (testkit::home() / "plain" / "h.db").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("[Errno ", 0), 0u) << r.err;
}

TEST_F(CliTest, InstallerPresetLiesUnderTheDefaultFileOnly) {
    const fs::path preset = testkit::home() / "preset.json";
    write_file(preset, R"({"lang": "uk", "beep": false})");
    // The preset gives a language and turns the beep off, while the settings file speaks only of
    // the beep. The language therefore comes from the preset, and the beep stays on because the
    // file lies above it.
    testkit::ScopedEnv env("TALVORIA_PRESET", preset.string());
    write_file(config_file(), R"({"beep": true})");

    CliRun r = cli_run({"config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  lang         = uk\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  beep         = True\n"), std::string::npos);

    // A file named by hand gets no preset, so the language falls back to "ru". This file does not
    // exist either, hence the first run is still True.
    r = cli_run({"config", "--path", (testkit::home() / "none.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  lang         = ru\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  first_run    = True\n"), std::string::npos);
}

TEST_F(CliTest, HelpOfACommandEndsWithStatusZero) {
    // Asking for help is no usage error: the text goes to standard output with status 0, where a
    // bare "file" ends with 2.
    const CliRun r = cli_run({"file", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("использование: orthavel file", 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(data_dir()));
}
