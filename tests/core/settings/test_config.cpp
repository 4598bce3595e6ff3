// Settings: the record, value checks, layered loading, atomic saving and the installer preset.
#include "orthavel/core/install/payload.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/jsonread.h"
#include "support/case_names.h"
#include "support/config_fixture.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/zip_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

using namespace config_fixture;

namespace {

// The 24 field names in alphabetical order, as the warning about unknown keys prints them. A new
// field must be added here at its sorted place.
const char* const kKnownNames =
    "auto_insert, beep, db_path, device, enhance_audio, first_run, history, history_times, "
    "hotkey_record, "
    "hotkey_stop, installer_lang, lang, last_update_check, live_insert, model_dir, "
    "model_load_time, "
    "output_dir, postprocess, save_audio, save_system_audio, size, source, system_device, ui_lang";

// ---- The record --------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultRecordListsTheFieldsInOrder) {
    const ojson d = Config{}.to_dict();
    const ojson expected = ojson::parse(R"({
        "lang": "ru", "size": "small", "device": null, "source": "mic", "system_device": null,
        "output_dir": null, "model_dir": null, "postprocess": "heuristic", "db_path": null,
        "history": true, "save_audio": false, "save_system_audio": true, "enhance_audio": true,
        "ui_lang": "auto", "first_run": true, "history_times": true,
        "hotkey_record": "Ctrl+Alt+D", "hotkey_stop": "Ctrl+Alt+S", "auto_insert": true,
        "live_insert": true, "beep": true, "model_load_time": null, "last_update_check": null,
        "installer_lang": null})");
    // Comparing the dumped texts makes the field order count as well as the values, so reordering
    // the record fails here too.
    EXPECT_EQ(d.dump(), expected.dump());
    EXPECT_EQ(d.size(), 24u);
}

TEST_F(ConfigTest, KeptKeysFollowTheFieldsInTheirOrder) {
    Config cfg;
    cfg.extra["zeta"] = 1;
    cfg.extra["alpha"] = ojson::parse(R"({"b": [1, 2], "a": null})");
    const ojson d = cfg.to_dict();
    ASSERT_EQ(d.size(), 26u);
    auto it = d.items().begin();
    // Skips the 24 declared fields to land on the first kept key. The kept keys stay in insertion
    // order, zeta before alpha, and the nested object keeps b before a.
    std::advance(it, 24);
    EXPECT_EQ(it.key(), "zeta");
    EXPECT_EQ(it.value(), 1);
    ++it;
    EXPECT_EQ(it.key(), "alpha");
    EXPECT_EQ(it.value().dump(), R"({"b":[1,2],"a":null})");
}

TEST_F(ConfigTest, FieldNamesAndDerivedSets) {
    const auto& names = Config::field_names();
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names.front(), "lang");
    EXPECT_EQ(names.back(), "installer_lang");
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("extra")));
    // These five are the fields that cannot be reset by a blank value; the refusal cases further
    // down show the message for lang and ui_lang.
    EXPECT_EQ(config::_REQUIRED_FIELDS(),
              (std::set<std::string>{"lang", "size", "source", "postprocess", "ui_lang"}));
    EXPECT_EQ(config::_BOOL_FIELDS(),
              (std::set<std::string>{"history", "save_audio", "save_system_audio", "enhance_audio",
                                     "first_run", "history_times", "auto_insert", "live_insert",
                                     "beep"}));
    EXPECT_EQ(config::_required_fields(), config::_REQUIRED_FIELDS());
    EXPECT_EQ(config::_bool_fields(), config::_BOOL_FIELDS());
    EXPECT_EQ(config::field_kind("hotkey_record"), config::FieldKind::OptionalText);
    EXPECT_EQ(config::field_kind("model_load_time"), config::FieldKind::OptionalNumber);
    // extra holds the unknown keys and is not a setting itself, so asking for its kind throws
    // instead of giving some default kind.
    EXPECT_THROW(config::field_kind("extra"), std::out_of_range);
}

TEST_F(ConfigTest, AutoGivesNoValueExactly) {
    Config cfg;
    cfg.size = "auto";
    cfg.ui_lang = "auto";
    EXPECT_EQ(cfg.size_or_none(), std::nullopt);
    EXPECT_EQ(cfg.ui_lang_or_none(), std::nullopt);
    cfg.size = "large";
    cfg.ui_lang = "de";
    EXPECT_EQ(cfg.size_or_none(), "large");
    EXPECT_EQ(cfg.ui_lang_or_none(), "de");
    // The comparison with "auto" is exact, so other spellings pass through as ordinary values and
    // do not mean "no value".
    cfg.size = "AUTO";
    cfg.ui_lang = "Auto";
    EXPECT_EQ(cfg.size_or_none(), "AUTO");
    EXPECT_EQ(cfg.ui_lang_or_none(), "Auto");
}

TEST_F(ConfigTest, RecordsNeverShareTheirKeptKeys) {
    Config a, b;
    a.extra["colour"] = "red";
    EXPECT_TRUE(b.extra.is_object());
    EXPECT_TRUE(b.extra.empty());
    // The copy starts with the key "colour" and gains a second one; the original still having one
    // key shows that the copy is deep.
    Config c = a;
    c.extra["size2"] = 1;
    EXPECT_EQ(a.extra.size(), 1u);
}

TEST_F(ConfigTest, FieldsByName) {
    Config cfg;
    config::set_field(cfg, "device", "USB");
    config::set_field(cfg, "history", false);
    config::set_field(cfg, "model_load_time", 2.5);
    // A null clears an optional field, and get_field gives it back as null, so null and "no value"
    // map to each other in both directions.
    config::set_field(cfg, "hotkey_stop", nullptr);
    EXPECT_EQ(cfg.device, "USB");
    EXPECT_EQ(cfg.history, false);
    EXPECT_EQ(cfg.model_load_time, 2.5);
    EXPECT_EQ(cfg.hotkey_stop, std::nullopt);
    EXPECT_EQ(config::get_field(cfg, "device"), "USB");
    EXPECT_TRUE(config::get_field(cfg, "hotkey_stop").is_null());
}

// ---- Quoted and text forms ---------------------------------------------------------------

TEST_F(ConfigTest, QuotedFormOfTexts) {
    // Single quotes are the default, and double quotes are chosen when the text holds an
    // apostrophe but no double quote. With both present, single quotes stay and the apostrophe is
    // escaped. The two bytes c2 85 are one control character, U+0085, and are written as \x85,
    // whereas a lone 85 byte is no character and is copied.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"a\"b'c", "'a\"b\\'c'"},
        {"a\"b", "'a\"b'"},
        {"back\\slash", "'back\\\\slash'"},
        {"\n\r\t\x01\x7f\xc2\x85", "'\\n\\r\\t\\x01\\x7f\\x85'"},
        {"Привет", "'Привет'"},
        {"", "''"},
        // Only controls are escaped; stray bytes are copied as they are.
        {"\xe2\x80\xa8\xc2\xa0", "'\xe2\x80\xa8\xc2\xa0'"},
        {"a\xff\x85\xe2\x80", "'a\xff\x85\xe2\x80'"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(config::quoted(text), expected);
        // The same text goes in as a string, a view and a JSON value, so the overloads cannot
        // drift apart.
        EXPECT_EQ(config::quoted(std::string_view(text)), expected);
        EXPECT_EQ(config::quoted(nlohmann::json(text)), expected);
    }
    EXPECT_EQ(config::quoted("medium"), "'medium'");
}

TEST_F(ConfigTest, QuotedFormOfOtherValues) {
    // The expected forms are those Python prints: True and None with a capital, 3.0 with its
    // fraction, 1e-05 with a two-digit exponent, and strings inside lists and objects in single
    // quotes.
    const std::vector<std::pair<ojson, std::string>> cases{
        {2, "2"},
        {-3, "-3"},
        {1.5, "1.5"},
        {3.0, "3.0"},
        {1e16, "1e+16"},
        {1e-5, "1e-05"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {ojson::parse(R"([1, "x", null, true, 1.5, {"k": []}])"),
         "[1, 'x', None, True, 1.5, {'k': []}]"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(config::quoted(value), expected) << value.dump();
        // Goes through text into the plain JSON type, so both the ordered and the ordinary kind
        // must give the same form.
        EXPECT_EQ(config::quoted(nlohmann::json::parse(value.dump())), expected) << value.dump();
    }
    // Unlike quoted, text_form adds no quotes to a top-level string; other values read the same in
    // both.
    EXPECT_EQ(config::text_form("as is"), "as is");
    EXPECT_EQ(config::text_form(3), "3");
    EXPECT_EQ(config::text_form(0.1), "0.1");
    EXPECT_EQ(config::text_form(true), "True");
}

// ---- Validation --------------------------------------------------------------------------

// A case's key and value as a settings line would show them.
std::string case_text(const std::string& name, const ojson& value) {
    return name + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
}

// One accepted conversion. A null in expected means that the setting ends up without a value, not
// that the conversion failed.
struct Accepts {
    std::string name;
    ojson value;
    ojson expected;
};

class CoerceAccepts : public ConfigTest, public ::testing::WithParamInterface<Accepts> {};

TEST_P(CoerceAccepts, ConvertsTheValue) {
    const auto& c = GetParam();
    const ojson got = config::_coerce(c.name, c.value);
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.name << "=" << c.value.dump();
    // The type is compared as well because the JSON library dumps infinities and NaN as null; by
    // text alone, an infinity could not be told from a cleared value.
    EXPECT_EQ(got.type(), c.expected.type()) << c.name << "=" << c.value.dump();
}

// Null and blank values are settled before the name is looked up, which is why the unknown key
// "colour" passes with null or " ". A null is accepted even for lang, although an empty text is
// not. Numbers are trimmed and take forms such as ".5", "5." and "+1E3", while 1e-999 is too small
// for a double and gives 0. Text settings turn other values into text, so 3 becomes "3" and true
// becomes "True"; a hotkey keeps the spacing it was typed with.
INSTANTIATE_TEST_SUITE_P(
    Values, CoerceAccepts,
    ::testing::Values(
        Accepts{"lang", nullptr, nullptr}, Accepts{"colour", nullptr, nullptr},
        Accepts{"colour", " ", nullptr}, Accepts{"lang", "Привет", "Привет"},
        Accepts{"size", "auto", "auto"}, Accepts{"size", "large", "large"},
        Accepts{"ui_lang", "auto", "auto"}, Accepts{"ui_lang", "ru", "ru"},
        Accepts{"postprocess", "off", "off"}, Accepts{"source", "both", "both"},
        Accepts{"history", "YES", true}, Accepts{"history", "On", true},
        Accepts{"history", 1, true}, Accepts{"history", "0", false}, Accepts{"history", 0, false},
        Accepts{"history", "off", false}, Accepts{"beep", false, false},
        Accepts{"history", "", nullptr},
        Accepts{"hotkey_record", "ctrl + alt + d", "ctrl + alt + d"},
        Accepts{"hotkey_record", "  ", nullptr}, Accepts{"model_load_time", "2.5", 2.5},
        Accepts{"model_load_time", " 3 ", 3.0}, Accepts{"model_load_time", 4, 4.0},
        Accepts{"model_load_time", true, 1.0}, Accepts{"model_load_time", ".5", 0.5},
        Accepts{"model_load_time", "5.", 5.0}, Accepts{"last_update_check", "+1E3", 1000.0},
        Accepts{"last_update_check", "1e-999", 0.0}, Accepts{"device", 3, "3"},
        Accepts{"device", 1.5, "1.5"}, Accepts{"system_device", true, "True"},
        Accepts{"output_dir", "/no/such/dir", "/no/such/dir"}, Accepts{"db_path", 7, "7"},
        Accepts{"installer_lang", "de", "de"},
        // White space in the Unicode sense is blank; a zero-width space is not.
        Accepts{"device", "\u00a0\u2028\x1f\u3000", nullptr}, Accepts{"device", "\u200b", "\u200b"},
        Accepts{"model_load_time", "\u2003 7\u3000", 7.0},
        // Values that are no finite number, as a settings file may spell them.
        Accepts{"device", -std::numeric_limits<double>::infinity(), "-inf"},
        Accepts{"output_dir", std::numeric_limits<double>::quiet_NaN(), "nan"},
        Accepts{"model_load_time", std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity()}),
    testkit::named_by([](const Accepts& c) { return case_text(c.name, c.value); }));

// One refused value with the complete message, since users read that text and its wording is part
// of the contract.
struct Refuses {
    std::string name;
    ojson value;
    std::string message;
};

class CoerceRefuses : public ConfigTest, public ::testing::WithParamInterface<Refuses> {};

TEST_P(CoerceRefuses, ThrowsTheMessage) {
    const auto& c = GetParam();
    try {
        config::_coerce(c.name, c.value);
        // Reached just when nothing was thrown, so a value wrongly let through is reported with
        // its name.
        ADD_FAILURE() << c.name << "=" << c.value.dump() << " was accepted";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Choice settings compare exactly: " small" and "Small" are both refused. Switches ignore case but
// do not trim, and the number 1 passes while 1.0 and "1.0" do not. A hotkey is turned into text
// before it is checked, so the number 5 is quoted as '5' there but appears bare in the message for
// size. Numbers take neither digit separators nor an unfinished exponent, so "1_000" and "1e"
// fail.
INSTANTIATE_TEST_SUITE_P(
    Values, CoerceRefuses,
    ::testing::Values(
        Refuses{"lang", "", "Пустое значение lang= — для этого параметра сбрасывать некуда"},
        Refuses{"ui_lang", " \t\u3000",
                "Пустое значение ui_lang= — для этого параметра сбрасывать некуда"},
        Refuses{"colour", "x", "Неизвестный параметр: colour"},
        Refuses{"extra", 1, "Неизвестный параметр: extra"},
        Refuses{"size", "medium", "Неверное значение size='medium'. Допустимо: small, large, auto"},
        Refuses{"size", " small", "Неверное значение size=' small'. Допустимо: small, large, auto"},
        Refuses{"size", "Small", "Неверное значение size='Small'. Допустимо: small, large, auto"},
        Refuses{"size", 5, "Неверное значение size=5. Допустимо: small, large, auto"},
        Refuses{"size", "большой",
                "Неверное значение size='большой'. Допустимо: small, large, auto"},
        Refuses{"ui_lang", "de", "Неверное значение ui_lang='de'. Допустимо: auto, en, ru"},
        Refuses{"postprocess", "OFF",
                "Неверное значение postprocess='OFF'. Допустимо: heuristic, off"},
        Refuses{"postprocess", ojson::array({"off"}),
                "Неверное значение postprocess=['off']. Допустимо: heuristic, off"},
        Refuses{"postprocess", ojson::object({{"off", 1}}),
                "Неверное значение postprocess={'off': 1}. Допустимо: heuristic, off"},
        Refuses{"source", "Mic", "Неверное значение source='Mic'. Допустимо: mic, system, both"},
        Refuses{"history", 2, "Неверное значение history=2 (нужно true/false)"},
        Refuses{"history", " yes", "Неверное значение history=' yes' (нужно true/false)"},
        Refuses{"history", "1.0", "Неверное значение history='1.0' (нужно true/false)"},
        Refuses{"history", 1.0, "Неверное значение history=1.0 (нужно true/false)"},
        Refuses{"history", std::numeric_limits<double>::quiet_NaN(),
                "Неверное значение history=nan (нужно true/false)"},
        Refuses{"size", std::numeric_limits<double>::infinity(),
                "Неверное значение size=inf. Допустимо: small, large, auto"},
        Refuses{
            "hotkey_stop", -std::numeric_limits<double>::infinity(),
            "Неверное значение hotkey_stop='-inf'. Ожидается сочетание клавиш вроде Ctrl+Alt+D"},
        Refuses{
            "hotkey_record", "Ctrl+",
            "Неверное значение hotkey_record='Ctrl+'. Ожидается сочетание клавиш вроде Ctrl+Alt+D"},
        Refuses{"hotkey_stop", "D",
                "Неверное значение hotkey_stop='D'. Ожидается сочетание клавиш вроде Ctrl+Alt+D"},
        Refuses{"hotkey_stop", 5,
                "Неверное значение hotkey_stop='5'. Ожидается сочетание клавиш вроде Ctrl+Alt+D"},
        Refuses{"model_load_time", "abc", "Неверное значение model_load_time='abc' (нужно число)"},
        Refuses{"model_load_time", "1_000",
                "Неверное значение model_load_time='1_000' (нужно число)"},
        Refuses{"model_load_time", "1e", "Неверное значение model_load_time='1e' (нужно число)"},
        Refuses{"last_update_check", "e5",
                "Неверное значение last_update_check='e5' (нужно число)"},
        Refuses{"last_update_check", ojson::array({1}),
                "Неверное значение last_update_check=[1] (нужно число)"}),
    testkit::named_by([](const Refuses& c) { return case_text(c.name, c.value); }));

TEST_F(ConfigTest, NumbersBeyondTheOrdinary) {
    EXPECT_TRUE(std::isinf(config::_coerce("model_load_time", "-inf").get<double>()));
    EXPECT_LT(config::_coerce("model_load_time", "-Infinity").get<double>(), 0);
    EXPECT_TRUE(std::isnan(config::_coerce("model_load_time", "NaN").get<double>()));
    // Text beyond the range of a double becomes an infinity with its sign and is not refused;
    // 1e-999 among the accepted cases is the same rule at the small end.
    EXPECT_TRUE(std::isinf(config::_coerce("last_update_check", "1e999").get<double>()));
    EXPECT_TRUE(std::isinf(config::_coerce("last_update_check", "-1e999").get<double>()));
}

TEST_F(ConfigTest, InterfaceLanguagesAreListedOnEveryCall) {
    EXPECT_THROW(config::_coerce("ui_lang", "de"), ConfigError);
    // Adding a file makes "de" valid in the very next call, so the list of languages must not be
    // cached between calls.
    testkit::write_file(_locales / "de.json", "{}");
    EXPECT_EQ(config::_coerce("ui_lang", "de"), "de");
    const fs::path empty = testkit::make_temp_dir("no-locales");
    // With no language files left, "auto" is the one remaining choice: "ru" is refused, and the
    // message lists "auto" alone.
    i18n::_set_locales_dir_for_tests(empty);
    try {
        config::_coerce("ui_lang", "ru");
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Неверное значение ui_lang='ru'. Допустимо: auto");
    }
    EXPECT_EQ(config::_coerce("ui_lang", "auto"), "auto");
}

// ---- Loading -----------------------------------------------------------------------------

TEST_F(ConfigTest, NothingOnDiskGivesTheDefaults) {
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg, Config{});
    EXPECT_EQ(cfg.first_run, true);
}

TEST_F(ConfigTest, AnExistingFileIsAlwaysConfirmed) {
    testkit::write_file(settings_file(), "{}");
    Config expected;
    // The mere existence of a settings file turns first_run off. The second file below says true
    // outright and is still overruled.
    expected.first_run = false;
    EXPECT_EQ(config::load_config(), expected);
    testkit::write_file(settings_file(), R"({"first_run": true, "size": "large"})");
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.first_run, false);
    EXPECT_EQ(cfg.size, "large");
}

TEST_F(ConfigTest, UnreadableFilesStopTheLoad) {
    struct Case {
        std::string content;
        std::string prefix;
    };
    // The first five cases fail in parsing: empty, cut short, led by a byte order mark, holding a
    // byte that is not UTF-8, and carrying a second document. The others are valid JSON but no
    // object, which has a message of its own.
    const std::vector<Case> cases{
        {"", "Не удалось разобрать " + settings_file().string() + ": "},
        {"{\"lang\": ", "Не удалось разобрать " + settings_file().string() + ": "},
        {"\xEF\xBB\xBF{}", "Не удалось разобрать " + settings_file().string() + ": "},
        {"{\"lang\": \"\xff\"}", "Не удалось разобрать " + settings_file().string() + ": "},
        {"{} {}", "Не удалось разобрать " + settings_file().string() + ": "},
        {"[1, 2]", "Ожидался JSON-объект в " + settings_file().string()},
        {"\"text\"", "Ожидался JSON-объект в " + settings_file().string()},
    };
    for (const auto& c : cases) {
        testkit::write_file(settings_file(), c.content);
        try {
            config::load_config();
            ADD_FAILURE() << c.content;
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.substr(0, c.prefix.size()), c.prefix) << c.content;
            // rfind with position 0 tests whether the text starts that way. The message about the
            // wrong kind is fixed and is compared in full; a parse error goes on with the parser's
            // own words, so there just the presence of more text is required.
            if (c.prefix.rfind("Ожидался", 0) == 0)
                EXPECT_EQ(what, c.prefix);
            else
                EXPECT_GT(what.size(), c.prefix.size()) << "the parser's words are missing";
        }
    }
}

TEST_F(ConfigTest, ABrokenPresetIsNamedWhenNoSettingsFileExists) {
    testkit::write_file(data_preset(), "{oops");
    try {
        config::load_config();
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        // With no settings file, the preset is the file at fault, and the message has to point the
        // user to that one.
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("Не удалось разобрать " + data_preset().string() + ": "));
    }
}

// A file nested far deeper than any settings file is a parse error, not a stack overflow;
// one at the ceiling still loads, saves and loads back equal.
TEST_F(ConfigTest, DeepNestingIsRefusedLikeAnyBrokenFile) {
    // The enclosing object counts as a level too, so nested(depth) is depth + 1 levels deep.
    const auto nested = [](std::size_t depth) {
        return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // MAX_DEPTH - 1 arrays inside one object come to exactly MAX_DEPTH levels, the deepest file
    // that is still read. Saving must be able to write that depth as well, or the settings could
    // not be stored again.
    testkit::write_file(settings_file(), nested(jsonread::MAX_DEPTH - 1));
    ConsoleCapture console; // the unknown key's warnings
    const Config cfg = config::load_config();
    ASSERT_EQ(cfg.extra.size(), 1u);
    config::save_config(cfg);
    EXPECT_EQ(config::load_config(), cfg);

    testkit::write_file(settings_file(), nested(jsonread::MAX_DEPTH));
    try {
        config::load_config();
        ADD_FAILURE() << "one level too deep was read";
    } catch (const ConfigError& e) {
        // The text before the first bracket takes six columns, so the brackets start at column 7.
        // The object is level 1 and the 511th bracket reaches level 512; the 512th bracket, at
        // column 518, is the one refused.
        EXPECT_EQ(std::string(e.what()), "Не удалось разобрать " + settings_file().string() +
                                             ": parse error at line 1, column 518: nesting "
                                             "deeper than 512 levels");
    }
}

// The same through the built program, in the three places a settings file comes from: the
// user's file, a preset named by the environment, and the installer's preset unpacked from a
// payload (which every later start reads again).
TEST_F(ConfigTest, TheProgramReportsADeepFileWhereverItLies) {
    // Far deeper than the limit, yet the reported column is the same 518, because reading stops at
    // the first bracket beyond the limit.
    const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    const auto refusal = [](const fs::path& named) {
        return "Не удалось разобрать " + named.string() +
               ": parse error at line 1, column 518: nesting deeper than 512 levels\n";
    };

    testkit::write_file(settings_file(), deep);
    auto r = testkit::run({testkit::program(), "config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal(settings_file()));
    // Removed so that the next run fails on the preset and not again on the user's file, whose
    // name would then be in the message.
    fs::remove(settings_file());

    const fs::path preset = testkit::home() / "preset.json";
    testkit::write_file(preset, deep);
    // The variable is set for this run of the program alone, so the payload case below starts
    // without it.
    r = testkit::run({testkit::program(), "config"}, {"TALVORIA_PRESET=" + preset.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal(preset));

    testkit::make_zip(data_dir() / payload::PAYLOAD_NAME(), {{"install-config.json", deep}});
    r = testkit::run({testkit::program(), "config"});
    EXPECT_THAT(r.out, ::testing::HasSubstr(payload::PAYLOAD_NAME() + ": распаковано файлов — 1"));
    // The first pass checks the run that unpacked the payload, the second a run that found the
    // preset already in the data directory. Both must refuse with the same words and status.
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(r.status, 1) << start;
        EXPECT_EQ(r.err, refusal(data_preset())) << start;
        r = testkit::run({testkit::program(), "config"});
    }
}

TEST_F(ConfigTest, AReadFailureGivesTheSystemsWords) {
    // A regular file whose reading fails with an I/O error.
    const fs::path mem = "/proc/self/mem";
    // The loader has to see a regular file, or it would treat the path as absent and the failing
    // read would not be reached. Reading this one from its start fails because address 0 is
    // normally not mapped.
    if (!fs::is_regular_file(mem))
        GTEST_SKIP() << "no /proc/self/mem here";
    try {
        config::load_config(mem);
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Не удалось прочитать /proc/self/mem: "));
        // The system's wording may differ between machines, so the test asks just that something
        // follows the fixed part.
        EXPECT_GT(std::string(e.what()).size(),
                  std::string("Не удалось прочитать /proc/self/mem: ").size());
    }
}

TEST_F(ConfigTest, ABadValueStopsTheLoadWithoutAWarning) {
    testkit::write_file(settings_file(), R"({"colour": "red", "size": "huge"})");
    ConsoleCapture console;
    try {
        config::load_config();
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Неверное значение size='huge'. Допустимо: small, large, auto");
    }
    // The file also has the unknown key "colour", but values are checked before the warning is
    // printed, so the error stands alone.
    EXPECT_EQ(console.err(), "");
}

TEST_F(ConfigTest, UnknownKeysAreKeptAndReportedOnce) {
    testkit::write_file(settings_file(),
                        R"({"lang": "ru", "zoom": [1, {"b": 2, "a": 1}], "colour": "red",
                                             "extra": {"x": null}})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    // The three unknown keys share one warning and are sorted in it, while the record keeps them
    // in file order: zoom, colour, extra. A key that is itself called "extra" is stored like the
    // others and is not taken for the container.
    EXPECT_EQ(console.err(),
              "Неизвестный параметр 'colour', 'extra', 'zoom' в " + settings_file().string() +
                  " — сохранён как есть и не применяется. Допустимо: " + kKnownNames + "\n");
    EXPECT_EQ(cfg.extra.dump(), R"({"zoom":[1,{"b":2,"a":1}],"colour":"red","extra":{"x":null}})");
    EXPECT_EQ(cfg.lang, "ru");
}

// A key that is present but blank or null clears its field, whereas an absent key such as
// hotkey_stop keeps the default. The two cases must not be merged.
TEST_F(ConfigTest, NullAndBlankValuesGiveNoValue) {
    testkit::write_file(settings_file(),
                        R"({"history": "", "lang": null, "hotkey_record": " ", "device": ""})");
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.history, std::nullopt);
    EXPECT_EQ(cfg.lang, std::nullopt);
    EXPECT_EQ(cfg.hotkey_record, std::nullopt);
    EXPECT_EQ(cfg.device, std::nullopt);
    EXPECT_EQ(cfg.hotkey_stop, "Ctrl+Alt+S");
}

TEST_F(ConfigTest, AnUnassignedHotkeyIsLeftOutAndComesBackAsTheDefault) {
    testkit::write_file(settings_file(), R"({"hotkey_record": "  "})");
    Config cfg = config::load_config();
    EXPECT_EQ(cfg.hotkey_record, std::nullopt);
    // Saving leaves out a field without a value. On the next load the key is absent, so the
    // default applies again and the cleared hotkey does not survive the round trip.
    config::save_config(cfg);
    EXPECT_THAT(testkit::read_file(settings_file()),
                ::testing::Not(::testing::HasSubstr("hotkey_record")));
    EXPECT_EQ(config::load_config().hotkey_record, "Ctrl+Alt+D");
}

// The last value wins both for a known field and for a kept key, and the repeated unknown key is
// stored once.
TEST_F(ConfigTest, ARepeatedKeyKeepsItsLastValue) {
    testkit::write_file(settings_file(),
                        R"({"colour": 1, "size": "large", "colour": 2, "size": "auto"})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.size, "auto");
    EXPECT_EQ(cfg.extra.dump(), R"({"colour":2})");
}

TEST_F(ConfigTest, SettingsFileFromTheEnvironment) {
    EXPECT_EQ(config::default_config_path(), settings_file());
    {
        // A leading "~" is expanded to the home directory. An empty variable counts as unset, and
        // a path is returned without a check that the file exists.
        ScopedEnv e("ORTHAVEL_CONFIG", "~/sub/mine.json");
        EXPECT_EQ(config::default_config_path(), testkit::home() / "sub" / "mine.json");
        testkit::write_file(testkit::home() / "sub" / "mine.json", R"({"lang": "de"})");
        EXPECT_EQ(config::load_config().lang, "de");
    }
    {
        ScopedEnv e("ORTHAVEL_CONFIG", "");
        EXPECT_EQ(config::default_config_path(), settings_file());
    }
    {
        ScopedEnv e("ORTHAVEL_CONFIG", "/elsewhere/c.json");
        EXPECT_EQ(config::default_config_path(), fs::path("/elsewhere/c.json"));
    }
}

TEST_F(ConfigTest, PresetFromTheEnvironmentThenTheInstallationThenTheDataDirectory) {
    EXPECT_EQ(config::preset_path(), data_preset());
    EXPECT_EQ(config::preset_path(fs::path("/root/x")), fs::path("/root/x/install-config.json"));
    {
        // An empty first variable gives way to the second one, so being set to nothing is the same
        // as not being set.
        ScopedEnv a("TALVORIA_PRESET", "");
        ScopedEnv b("MEROVANE_PRESET", "~/old.json");
        EXPECT_EQ(config::preset_path(), testkit::home() / "old.json");
    }
    {
        // A file that is named but missing still wins: the search does not move on to the second
        // variable or to other places.
        ScopedEnv a("TALVORIA_PRESET", "/missing/new.json");
        ScopedEnv b("MEROVANE_PRESET", "/missing/old.json");
        EXPECT_EQ(config::preset_path(), fs::path("/missing/new.json"));
        EXPECT_EQ(config::load_config(),
                  Config{}); // a named preset that is missing is an empty layer
    }
    const fs::path install = testkit::make_temp_dir("install");
    // The steps build up the search order. An installed build with neither file still uses the
    // data directory, then config.json beside the executable takes over, and install-config.json
    // beats that once it exists.
    models::set_installed_build(true);
    models::_set_executable_dir_for_tests(install);
    EXPECT_EQ(config::preset_path(), data_preset()); // neither file is there
    testkit::write_file(install / "config.json", "{}");
    // The expected path is made canonical because the temporary directory may itself be reached
    // through a symbolic link.
    EXPECT_EQ(config::preset_path(), fs::canonical(install) / "config.json");
    testkit::write_file(install / "install-config.json", "{}");
    EXPECT_EQ(config::preset_path(), fs::canonical(install) / "install-config.json");
}

// The layers go from the defaults through the preset to the settings file. lang is set in the
// preset alone and survives, size is overridden by the file, and the unknown key of the preset is
// kept too.
TEST_F(ConfigTest, PresetLiesUnderTheSettingsFile) {
    testkit::write_file(data_preset(), R"({"lang": "uk", "size": "small", "tint": 1})");
    testkit::write_file(settings_file(), R"({"size": "large"})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.lang, "uk");
    EXPECT_EQ(cfg.size, "large");
    EXPECT_EQ(cfg.first_run, false);
    EXPECT_EQ(cfg.extra.dump(), R"({"tint":1})");
    // The warning names the settings file, which exists.
    EXPECT_THAT(console.err(), ::testing::HasSubstr("'tint' в " + settings_file().string() + " —"));
}

TEST_F(ConfigTest, PresetAloneKeepsTheFirstRunAndIsNamed) {
    testkit::write_file(data_preset(), R"({"lang": "uk", "tint": 1})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.lang, "uk");
    // A preset does not count as the user's confirmation, so first_run stays true until a settings
    // file exists. The warning names the preset, as it is the one file there is.
    EXPECT_EQ(cfg.first_run, true);
    EXPECT_THAT(console.err(), ::testing::HasSubstr("'tint' в " + data_preset().string() + " —"));
}

TEST_F(ConfigTest, OnlyTheDefaultPathLayersThePreset) {
    testkit::write_file(data_preset(), R"({"lang": "uk"})");
    testkit::write_file(settings_file(), R"({"size": "large"})");
    // Another spelling of the default path must be recognised as the default; a plain text
    // comparison would miss it and drop the preset.
    const fs::path spelled = data_dir() / "." / "config.json";
    EXPECT_EQ(config::load_config(spelled).lang, "uk");
    const fs::path other = testkit::home() / "other.json";
    testkit::write_file(other, R"({"size": "large"})");
    const Config cfg = config::load_config(other);
    // "ru" is the built-in default: for a file elsewhere the preset is skipped, although it exists
    // and says "uk".
    EXPECT_EQ(cfg.lang, "ru");
    EXPECT_EQ(cfg.size, "large");
    EXPECT_EQ(config::load_config(testkit::home() / "none.json"), Config{});
}

TEST_F(ConfigTest, NonFiniteNumbersAreRead) {
    // NaN, Infinity and -Infinity are not standard JSON, but they are read as bare words both in
    // settings and inside kept keys.
    testkit::write_file(
        settings_file(),
        R"({"model_load_time": NaN, "last_update_check": -Infinity, "k": [Infinity, 1, -2.5]})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    ASSERT_TRUE(cfg.model_load_time.has_value());
    // NaN is not equal to itself, so this field needs isnan where the next one can be compared
    // directly.
    EXPECT_TRUE(std::isnan(*cfg.model_load_time));
    EXPECT_EQ(cfg.last_update_check, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isinf(cfg.extra["k"][0].get<double>()));
    EXPECT_EQ(cfg.extra["k"][1], 1);
    EXPECT_EQ(cfg.extra["k"][2], -2.5);
    // The words only count as bare words.
    for (const char* bad :
         {R"({"k": -NaN})", R"({"k": NaNa})", R"({"k": 1NaN})", R"({"k": nan})"}) {
        // A sign before NaN, letters or digits attached to the word, and lower case are parse
        // errors; the quoted "NaN" further down is an ordinary string.
        testkit::write_file(settings_file(), bad);
        EXPECT_THROW(config::load_config(), ConfigError) << bad;
    }
    testkit::write_file(settings_file(), R"({"k": "NaN"})");
    EXPECT_EQ(config::load_config().extra["k"], "NaN");
}

TEST_F(ConfigTest, NumbersBeyondADoubleReadAsInfinities) {
    // Valid JSON whose number a double cannot hold: the standard reader gives an infinity.
    testkit::write_file(settings_file(), R"({"model_load_time": 1e400, "last_update_check": -2E+999,
                                             "k": [1.5e999, 1e-400]})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.model_load_time, std::numeric_limits<double>::infinity());
    EXPECT_EQ(cfg.last_update_check, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(cfg.extra["k"][0].get<double>(), std::numeric_limits<double>::infinity());
    // Too small a number is not an error either: 1e-400 lies below the smallest double and reads
    // as 0.
    EXPECT_EQ(cfg.extra["k"][1].get<double>(), 0.0);
    // Only what is a JSON number counts; anything else stays a parse error.
    for (const char* bad : {R"({"k": 01e400})", R"({"k": 1e400.5})", R"({"k": -1e})"}) {
        // A leading zero, a fraction in the exponent and a missing exponent break the JSON
        // grammar, so the tolerance for large values must not let them through.
        testkit::write_file(settings_file(), bad);
        EXPECT_THROW(config::load_config(), ConfigError) << bad;
    }
    // Neither seeding nor adoption stops on such a preset.
    fs::remove(settings_file());
    // The settings file had to go first, since here the new one is to be made from the preset.
    testkit::write_file(data_preset(), R"({"lang": "de", "model_load_time": 1e400})");
    EXPECT_TRUE(config::seed_from_installer());
    // The infinity is written as the bare word Infinity, which the loader reads back; written as
    // null, the value would be lost.
    EXPECT_THAT(testkit::read_file(settings_file()),
                ::testing::HasSubstr("\"model_load_time\": Infinity\n"));
}

TEST_F(ConfigTest, WholeNumbersBeyond64BitsStayWhole) {
    // A one followed by 400 zeros, far above the largest double of about 1.8e308, so as a number
    // setting it becomes an infinity.
    const std::string huge = "1" + std::string(400, '0');
    testkit::write_file(settings_file(),
                        R"({"output_dir": 18446744073709551617, "model_load_time": )" + huge +
                            R"(, "last_update_check": -9223372036854775809})");
    ConsoleCapture console;
    const Config cfg = config::load_config();
    // A text setting takes the digits as written; a number setting takes their value.
    EXPECT_EQ(cfg.output_dir, "18446744073709551617");
    EXPECT_EQ(cfg.model_load_time, std::numeric_limits<double>::infinity());
    // This integer is one below the smallest 64-bit value. It is compared as a double, where the
    // literal on the right is rounded in the same way.
    EXPECT_EQ(cfg.last_update_check, -9223372036854775809.0);
    // A refusal quotes the number as the file wrote it.
    struct Refusal {
        std::string file;
        std::string message;
    };
    // The digits must come back as they were written: had the number been turned into a double
    // first, the message could show a rounded or exponent form that the user cannot find in the
    // file.
    const std::vector<Refusal> refusals = {
        {R"({"history": 100000000000000000000000})",
         "Неверное значение history=100000000000000000000000 (нужно true/false)"},
        {R"({"size": -123456789012345678901234567890})",
         "Неверное значение size=-123456789012345678901234567890. Допустимо: small, large, auto"},
    };
    for (const auto& r : refusals) {
        testkit::write_file(settings_file(), r.file);
        try {
            config::load_config();
            ADD_FAILURE() << r.file;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

TEST_F(ConfigTest, ReadJsonObjectOfNothing) {
    EXPECT_EQ(config::_read_json_object(std::nullopt), ojson::object());
    EXPECT_EQ(config::_read_json_object(testkit::home() / "missing.json"), ojson::object());
    // A directory counts as no file, just like a missing path, and gives an empty object. A file
    // that exists but cannot be parsed throws, so broken settings are not mistaken for absent
    // ones.
    EXPECT_EQ(config::_read_json_object(testkit::home()), ojson::object());
    testkit::write_file(testkit::home() / "x.json", "{oops");
    EXPECT_THROW(config::_read_json_object(testkit::home() / "x.json"), config::JsonParseError);
}

} // namespace
