// Settings: atomic saving and its layout, editing by name, and the installer preset.
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "support/config_fixture.h"
#include "support/console_capture.h"
#include "support/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

using namespace config_fixture;

namespace {

// The exact bytes expected from saving a default record. Fields without a value, such as device,
// output_dir and model_load_time, have no line here. The order matters as well as the content: the
// seeding test edits a copy of this text by searching for the first "ru", which is the lang value
// only because lang comes first.
const char* const kDefaultFile = "{\n"
                                 "  \"lang\": \"ru\",\n"
                                 "  \"size\": \"small\",\n"
                                 "  \"source\": \"mic\",\n"
                                 "  \"postprocess\": \"heuristic\",\n"
                                 "  \"history\": true,\n"
                                 "  \"save_audio\": false,\n"
                                 "  \"save_system_audio\": true,\n"
                                 "  \"enhance_audio\": true,\n"
                                 "  \"ui_lang\": \"auto\",\n"
                                 "  \"first_run\": true,\n"
                                 "  \"history_times\": true,\n"
                                 "  \"hotkey_record\": \"Ctrl+Alt+D\",\n"
                                 "  \"hotkey_stop\": \"Ctrl+Alt+S\",\n"
                                 "  \"auto_insert\": true,\n"
                                 "  \"live_insert\": true,\n"
                                 "  \"beep\": true\n"
                                 "}\n";

// ---- Saving ------------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultRecordSavesTheAlwaysWrittenAndValuedFields) {
    // With no path given, the save goes to the settings file, and the returned path tells the
    // caller where that was.
    const fs::path written = config::save_config(Config{});
    EXPECT_EQ(written, settings_file());
    EXPECT_EQ(testkit::read_file(settings_file()), kDefaultFile);
    // No temporary stays beside it.
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(data_dir()))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"config.json"});
}

TEST_F(ConfigTest, SavedLayoutGolden) {
    Config cfg;
    // Two empty fields with different results: ui_lang is always written, so it appears as null,
    // while device is left out altogether.
    cfg.ui_lang.reset();
    cfg.device.reset();
    cfg.output_dir = "/дом/записи";
    cfg.model_load_time = 12.0;
    // 1e16 is written in exponent form, while the 16-digit 1234567890123456.0 in the number test
    // below stays in plain form.
    cfg.last_update_check = 1e16;
    cfg.history = false;
    // Unknown keys follow the known fields in the order they were added, so "nothing" stands
    // before "nested" although the alphabet would put it after. A null here is kept as a value,
    // not treated as absent.
    cfg.extra["nothing"] = nullptr;
    // This covers the nested layout: a filled array takes one line per item, while {} and [] stay
    // on one line. The control character U+0007 is written as an escape, but U+007F goes out as a
    // raw byte, as do the Cyrillic letters of output_dir.
    cfg.extra["nested"] =
        ojson::parse("{\"b\": [1, {}, [], \"\\u0007\\\"\\\\\\u007f\"], \"c\": 1.5e-7}");
    // Neither "deep" nor "er" is created by the test, so the save has to make the missing parent
    // directories itself.
    const fs::path target = testkit::home() / "deep" / "er" / "c.json";
    EXPECT_EQ(config::save_config(cfg, target), target);
    const std::string expected = "{\n"
                                 "  \"lang\": \"ru\",\n"
                                 "  \"size\": \"small\",\n"
                                 "  \"source\": \"mic\",\n"
                                 "  \"output_dir\": \"/дом/записи\",\n"
                                 "  \"postprocess\": \"heuristic\",\n"
                                 "  \"history\": false,\n"
                                 "  \"save_audio\": false,\n"
                                 "  \"save_system_audio\": true,\n"
                                 "  \"enhance_audio\": true,\n"
                                 "  \"ui_lang\": null,\n"
                                 "  \"first_run\": true,\n"
                                 "  \"history_times\": true,\n"
                                 "  \"hotkey_record\": \"Ctrl+Alt+D\",\n"
                                 "  \"hotkey_stop\": \"Ctrl+Alt+S\",\n"
                                 "  \"auto_insert\": true,\n"
                                 "  \"live_insert\": true,\n"
                                 "  \"beep\": true,\n"
                                 "  \"model_load_time\": 12.0,\n"
                                 "  \"last_update_check\": 1e+16,\n"
                                 "  \"nothing\": null,\n"
                                 "  \"nested\": {\n"
                                 "    \"b\": [\n"
                                 "      1,\n"
                                 "      {},\n"
                                 "      [],\n"
                                 "      \"\\u0007\\\"\\\\\x7f\"\n"
                                 "    ],\n"
                                 "    \"c\": 1.5e-07\n"
                                 "  }\n"
                                 "}\n";
    EXPECT_EQ(testkit::read_file(target), expected);
    // What was written reads back as the same record (the file exists, so first_run is false).
    ConsoleCapture console;
    Config back = config::load_config(target);
    cfg.first_run = false;
    EXPECT_EQ(back, cfg);
}

TEST_F(ConfigTest, NumbersAreWrittenInTheShortestFormThatReadsBack) {
    // The values bracket the change between plain and exponent form: 0.0001 is plain and 1e-05 is
    // not, and whole values keep their ".0" so that they read back as floating point. 5e-324 is
    // the smallest positive double. NaN and the infinities are not standard JSON, yet the loader
    // must accept them because the writer produces them.
    const std::vector<std::pair<double, std::string>> cases{
        {12.0, "12.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e22, "1e+22"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {5e-324, "5e-324"},
        {1766000000.5, "1766000000.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, text] : cases) {
        Config cfg;
        cfg.model_load_time = value;
        config::save_config(cfg);
        // model_load_time is the last key here, so a line break follows it without a comma.
        // Matching that break pins the whole number: "1.5" would not pass for a longer "1.50". It
        // is also this text check that catches a lost sign on -0.0, since -0.0 compares equal to
        // 0.0 below.
        EXPECT_THAT(testkit::read_file(settings_file()),
                    ::testing::HasSubstr("\"model_load_time\": " + text + "\n"))
            << text;
        const Config back = config::load_config();
        ASSERT_TRUE(back.model_load_time.has_value());
        // NaN is not equal to itself, so an equality check would fail even after a correct round
        // trip.
        if (std::isnan(value))
            EXPECT_TRUE(std::isnan(*back.model_load_time));
        else
            EXPECT_EQ(*back.model_load_time, value) << text;
    }
}

TEST_F(ConfigTest, WholeNumbersThatAreNoSettingAreWrittenBackAsRead) {
    // Beyond 64 bits either way, at the edges of 64 bits, and deep inside kept values.
    const std::string huge = "-" + std::string(400, '9');
    // The edges are the largest unsigned 64-bit value, the smallest signed one, and 2^64, the
    // first positive whole number that fits neither type. The first two can be held as integers;
    // the third needs its digits kept.
    testkit::write_file(settings_file(),
                        "{\"big\": 123456789012345678901234567890, \"edges\": "
                        "[18446744073709551615, -9223372036854775808, 18446744073709551616], "
                        "\"deep\": {\"n\": [" +
                            huge + "]}}");
    ConsoleCapture console;
    Config cfg = config::load_config();
    // Changing a known setting makes this a real edit, through which the unknown keys have to pass
    // untouched.
    cfg.beep = false;
    config::save_config(cfg);
    const std::string saved = testkit::read_file(settings_file());
    EXPECT_THAT(saved, ::testing::HasSubstr("\"big\": 123456789012345678901234567890,\n"));
    EXPECT_THAT(saved, ::testing::HasSubstr("    18446744073709551615,\n"
                                            "    -9223372036854775808,\n"
                                            "    18446744073709551616\n"));
    // Six spaces are three levels of nesting: "deep", then "n", then the item itself.
    EXPECT_THAT(saved, ::testing::HasSubstr("      " + huge + "\n"));
    // Read back and saved again, nothing moves.
    config::save_config(config::load_config());
    EXPECT_EQ(testkit::read_file(settings_file()), saved);
}

TEST_F(ConfigTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    config::save_config(Config{});
    const std::string before = testkit::read_file(settings_file());
    // The record differs from the saved one, so any part of it reaching the settings file would
    // show in the comparison.
    Config changed;
    changed.lang = "de";
    // The temporary file leads to a device that is always full.
    config::_fix_temporary_name_for_tests("config.json.tmp");
    const fs::path tmp = data_dir() / "config.json.tmp";
    // Opening /dev/full works and writing to it reports no space left, so the save fails after the
    // temporary was opened, not before. The fixed name is what lets the test put the link exactly
    // where the save will write.
    fs::create_symlink("/dev/full", tmp);
    EXPECT_THROW(config::save_config(changed), fs::filesystem_error);
    EXPECT_EQ(testkit::read_file(settings_file()), before);
    // symlink_status looks at the link itself. Following it would find the device, which still
    // exists after the link has been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(ConfigTest, TheTemporaryIsSyncedBeforeItReplacesTheFile) {
    config::save_config(Config{});
    const std::string before = testkit::read_file(settings_file());
    // Writing to the null device succeeds, syncing it fails: a save that did not sync would
    // go on and put the link in place of the settings file.
    config::_fix_temporary_name_for_tests("config.json.tmp");
    const fs::path tmp = data_dir() / "config.json.tmp";
    fs::create_symlink("/dev/null", tmp);
    EXPECT_THROW(config::save_config(Config{.lang = "de"}), fs::filesystem_error);
    // A rename moves a symbolic link as a link, so a save that skipped the sync would leave the
    // settings path pointing at the null device.
    EXPECT_FALSE(fs::is_symlink(settings_file()));
    EXPECT_EQ(testkit::read_file(settings_file()), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(ConfigTest, AFailedReplacementRemovesTheTemporary) {
    // A directory in place of the settings file cannot be replaced by a file.
    config::_fix_temporary_name_for_tests("c.json.tmp");
    const fs::path target = testkit::home() / "c.json";
    // Writing a file below c.json turns c.json into a directory that is not empty. The temporary
    // can then be written in full beside it, and only the final rename fails.
    testkit::write_file(target / "inside", "x");
    EXPECT_THROW(config::save_config(Config{}, target), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(testkit::read_file(target / "inside"), "x");
    // At this point the temporary was complete, so the cleanup has to cover a failed rename as
    // well as a failed write.
    EXPECT_FALSE(fs::exists(testkit::home() / "c.json.tmp"));
}

TEST_F(ConfigTest, AnUncreatableDirectoryFailsBeforeWriting) {
    // A regular file cannot act as a parent directory, so the save stops before there is any place
    // for a temporary.
    testkit::write_file(testkit::home() / "plain", "x");
    EXPECT_THROW(config::save_config(Config{}, testkit::home() / "plain" / "c.json"),
                 fs::filesystem_error);
    EXPECT_EQ(testkit::read_file(testkit::home() / "plain"), "x");
}

// ---- Editing by name ---------------------------------------------------------------------

TEST_F(ConfigTest, AssignmentsAreCheckedAppliedAndSaved) {
    Config cfg;
    // The values arrive as text and are converted by the type of the field: "no" becomes false and
    // "1.5" becomes a number. The result pairs a reference to the record with the path that was
    // written.
    auto [same, path] =
        config::set_values(cfg, {{"size", "large"}, {"history", "no"}, {"model_load_time", "1.5"}});
    // Comparing addresses shows that the caller's own record was changed and returned, not a copy.
    EXPECT_EQ(&same, &cfg);
    EXPECT_EQ(path, settings_file());
    EXPECT_EQ(cfg.size, "large");
    EXPECT_EQ(cfg.history, false);
    EXPECT_EQ(cfg.model_load_time, 1.5);
    const Config back = config::load_config();
    EXPECT_EQ(back.size, "large");
    EXPECT_EQ(back.model_load_time, 1.5);
}

TEST_F(ConfigTest, BlankAssignmentsResetToTheDefault) {
    Config cfg;
    cfg.device = "USB";
    cfg.hotkey_record = "Ctrl+Shift+R";
    cfg.history = false;
    cfg.save_audio = true;
    // A value of spaces counts as blank, just like an empty one. Blank means the field's default,
    // not false or an empty string: history goes back to true, save_audio to false, and device to
    // having no value.
    config::set_values(
        cfg, {{"device", ""}, {"hotkey_record", "  "}, {"history", ""}, {"save_audio", " "}});
    EXPECT_EQ(cfg.device, std::nullopt);
    EXPECT_EQ(cfg.hotkey_record, "Ctrl+Alt+D");
    EXPECT_EQ(cfg.history, true);
    EXPECT_EQ(cfg.save_audio, false);
    EXPECT_THAT(testkit::read_file(settings_file()),
                ::testing::Not(::testing::HasSubstr("\"device\"")));
}

TEST_F(ConfigTest, ARefusedAssignmentSavesNothing) {
    Config cfg;
    config::save_config(cfg);
    const std::string before = testkit::read_file(settings_file());
    // "extra" is a member of the record but cannot be set by name. A blank lang is refused because
    // it has no default to return to, unlike the fields in the previous test. In the first case
    // size is accepted before colour is refused.
    const std::vector<std::pair<config::Updates, std::string>> cases{
        {{{"size", "large"}, {"colour", "red"}}, "Неизвестный параметр: colour"},
        {{{"extra", "{}"}}, "Неизвестный параметр: extra"},
        {{{"lang", ""}}, "Пустое значение lang= — для этого параметра сбрасывать некуда"},
        {{{"source", "radio"}}, "Неверное значение source='radio'. Допустимо: mic, system, both"},
    };
    // All cases share one record, so the size set in the first case is still there after the loop.
    // A caller that catches the error holds a record that may be partly changed and no longer
    // matches the file.
    for (const auto& [updates, message] : cases) {
        try {
            config::set_values(cfg, updates);
            ADD_FAILURE() << message;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(testkit::read_file(settings_file()), before);
    }
    // The names before the refused one stay changed in the record.
    EXPECT_EQ(cfg.size, "large");
}

TEST_F(ConfigTest, NoAssignmentsSaveTheRecordUnchanged) {
    Config cfg;
    cfg.lang = "de";
    const fs::path target = testkit::home() / "x" / "c.json";
    // An empty list still saves, creating both the directory and the file.
    EXPECT_EQ(config::set_values(cfg, {}, target).second, target);
    EXPECT_EQ(config::load_config(target).lang, "de");
}

// ---- Installer preset --------------------------------------------------------------------

TEST_F(ConfigTest, NeverConfirmedReadsFirstRun) {
    // A missing key means the settings were never confirmed, but an explicit null does not. Text
    // is trimmed and compared without regard to case, so " YES " counts as yes and "maybe" as no.
    // Among numbers only the integer 1 counts: 1.0 is refused because it is stored as floating
    // point.
    const std::vector<std::pair<std::string, bool>> cases{
        {"{}", true},
        {R"({"first_run": true})", true},
        {R"({"first_run": false})", false},
        {R"({"first_run": " YES "})", true},
        {R"({"first_run": "On"})", true},
        {R"({"first_run": "1"})", true},
        {R"({"first_run": "no"})", false},
        {R"({"first_run": "maybe"})", false},
        {R"({"first_run": 1})", true},
        {R"({"first_run": 1.0})", false},
        {R"({"first_run": 0})", false},
        {R"({"first_run": 2})", false},
        {R"({"first_run": null})", false},
        {R"({"first_run": []})", false},
        {R"({"first_run": {}})", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(config::_never_confirmed(ojson::parse(text)), expected) << text;
}

TEST_F(ConfigTest, SeedingWritesThePresetOnAFreshMachine) {
    testkit::write_file(data_preset(), R"({"lang": "de", "size": "small", "ui_lang": "ru"})");
    EXPECT_TRUE(config::seed_from_installer());
    const std::string text = testkit::read_file(settings_file());
    std::string expected = kDefaultFile;
    // The lengths 4, 6 and 17 count the quoted text being replaced, quotes included. The preset's
    // size equals the default, so it needs no edit.
    expected.replace(expected.find("\"ru\""), 4, "\"de\"");
    expected.replace(expected.find("\"auto\""), 6, "\"ru\"");
    // Seeding writes first_run as false although the preset does not mention it. That is what
    // makes the second call below refuse.
    expected.replace(expected.find("\"first_run\": true"), 17, "\"first_run\": false");
    EXPECT_EQ(text, expected);
    const Config cfg = config::load_config();
    EXPECT_EQ(cfg.lang, "de");
    EXPECT_EQ(cfg.first_run, false);
    // From now on the file counts as confirmed.
    EXPECT_FALSE(config::seed_from_installer());
}

TEST_F(ConfigTest, SeedingReplacesOnlyAnUnconfirmedFile) {
    testkit::write_file(data_preset(), R"({"lang": "de"})");
    struct Case {
        std::string file;
        bool seeded;
    };
    // A file that cannot be parsed, or is not an object, is left alone instead of being treated as
    // fresh, so a damaged file is not overwritten. An object without first_run counts as
    // unconfirmed and is replaced.
    const std::vector<Case> cases{
        {R"({"first_run": false, "lang": "uk"})", false},
        {R"({"first_run": null, "lang": "uk"})", false},
        {"not json", false},
        {"[1]", false},
        {R"({"first_run": "yes", "lang": "uk", "size": "large"})", true},
        {R"({"lang": "uk", "size": "large"})", true},
    };
    for (const auto& c : cases) {
        testkit::write_file(settings_file(), c.file);
        EXPECT_EQ(config::seed_from_installer(), c.seeded) << c.file;
        if (c.seeded) {
            const Config cfg = config::load_config();
            EXPECT_EQ(cfg.lang, "de") << c.file;
            // The preset names no size, so "large" from the old file gives way to the default
            // "small".
            EXPECT_EQ(cfg.size, "small") << "the old values are replaced, not merged";
        } else {
            EXPECT_EQ(testkit::read_file(settings_file()), c.file);
        }
    }
}

TEST_F(ConfigTest, SeedingNeedsAUsablePreset) {
    EXPECT_FALSE(config::seed_from_installer()); // no preset at all
    // A preset needs more than valid JSON: an empty object and one holding only a size are
    // refused, just like an array or broken text. No settings file may appear in any of these
    // cases.
    for (const char* preset : {"{}", R"({"size": "medium"})", "[]", "{bad"}) {
        testkit::write_file(data_preset(), preset);
        EXPECT_FALSE(config::seed_from_installer()) << preset;
        EXPECT_FALSE(fs::exists(settings_file())) << preset;
    }
}

TEST_F(ConfigTest, SeedingWithAnExplicitPath) {
    testkit::write_file(data_preset(), R"({"lang": "de"})");
    // The preset is usable, but the path is not that of the settings file, so nothing is written
    // to either place. Naming the settings file explicitly, as below, works like giving no path.
    EXPECT_FALSE(config::seed_from_installer(testkit::home() / "other.json"));
    EXPECT_FALSE(fs::exists(testkit::home() / "other.json"));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(config::seed_from_installer(data_dir() / "config.json"));
    EXPECT_EQ(config::load_config().lang, "de");
}

TEST_F(ConfigTest, SeedingFromTheSettingsFileItself) {
    testkit::write_file(settings_file(), R"({"first_run": true, "lang": "de"})");
    // The preset path leads back to the settings file through "sub/..". The file is unconfirmed
    // and names a language, so the unchanged text shows that it was neither reformatted nor marked
    // as confirmed.
    ScopedEnv preset("TALVORIA_PRESET", (data_dir() / "sub" / ".." / "config.json").string());
    EXPECT_FALSE(config::seed_from_installer());
    EXPECT_EQ(testkit::read_file(settings_file()), R"({"first_run": true, "lang": "de"})");
}

TEST_F(ConfigTest, SeedingKeepsThePresetsUnknownKeys) {
    testkit::write_file(data_preset(), R"({"lang": "de", "channel": "beta"})");
    ConsoleCapture console;
    EXPECT_TRUE(config::seed_from_installer());
    // The warning about an unknown key names the preset, where the key came from, and not the
    // settings file it is copied into.
    EXPECT_THAT(console.err(),
                ::testing::HasSubstr("'channel' в " + data_preset().string() + " —"));
    EXPECT_THAT(testkit::read_file(settings_file()),
                ::testing::HasSubstr("  \"beep\": true,\n  \"channel\": \"beta\"\n}\n"));
}

// Common ground for the tests of taking over the installer's language. That decision compares the
// record with the preset and with the models found on disk, so each test sets up those three.
class AdoptTest : public ConfigTest {
protected:
    // This is where models are looked for when the caller gives no directory of its own.
    fs::path models_dir() const { return data_dir() / "models"; }

    // The text is written as it is, so tests can also supply broken JSON.
    void preset(const std::string& json) const { testkit::write_file(data_preset(), json); }
};

TEST_F(AdoptTest, ANewInstallationsLanguageIsTakenOver) {
    make_model(models_dir(), "en-us", "small");
    make_model(models_dir(), "de", "small");
    preset(R"({"lang": "de", "size": "small", "ui_lang": "de"})");
    // Without this dictionary the interface language would not be taken over, as a later test
    // shows.
    testkit::write_file(_locales / "de.json", "{}");
    Config cfg;
    cfg.lang = "en-us";
    // installer_lang is the marker for the installation the record last followed. It says "en-us"
    // while the preset says "de", which means a new installation, so the language changes even
    // though the en-us model is present and working.
    cfg.installer_lang = "en-us";
    cfg.size = "large";
    cfg.ui_lang = "en";
    EXPECT_TRUE(config::adopt_installer_language(cfg));
    EXPECT_EQ(cfg.lang, "de");
    EXPECT_EQ(cfg.size, "small");
    EXPECT_EQ(cfg.ui_lang, "de");
    EXPECT_EQ(cfg.installer_lang, "de");
    const Config saved = config::load_config();
    EXPECT_EQ(saved.lang, "de");
    EXPECT_EQ(saved.installer_lang, "de");
    // A second start of the same installation changes nothing.
    EXPECT_FALSE(config::adopt_installer_language(cfg));
}

TEST_F(AdoptTest, TheUsersLanguageStaysWhenItWorks) {
    make_model(models_dir(), "en-us", "small");
    make_model(models_dir(), "de", "small");
    preset(R"({"lang": "de", "size": "small", "ui_lang": "de"})");
    Config marked;
    marked.lang = "en-us";
    // The marker already matches the preset, so en-us is the user's own later choice, and it has a
    // model.
    marked.installer_lang = "de";
    EXPECT_FALSE(config::adopt_installer_language(marked));
    EXPECT_EQ(marked.lang, "en-us");
    Config unmarked;
    unmarked.lang = "en-us";
    EXPECT_FALSE(config::adopt_installer_language(unmarked)); // no marker, no installation
    EXPECT_EQ(unmarked.lang, "en-us");
    // A refusal writes nothing, not even the missing marker.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(AdoptTest, TheInstallationsOwnModelsTellWithoutAMarker) {
    const fs::path install = testkit::make_temp_dir("install");
    models::set_installed_build(true);
    models::_set_executable_dir_for_tests(install);
    make_model(models_dir(), "en-us", "small");
    // en-us exists only in the data directory and de only in the installation. With no marker to
    // ask, the saved language is looked up among the installation's own models, and its absence
    // there shows that it came from elsewhere.
    make_model(install / "models", "de", "small");
    preset(R"({"lang": "de", "size": "small"})");
    Config cfg;
    cfg.lang = "en-us";
    EXPECT_TRUE(config::adopt_installer_language(cfg)); // English is not this installation's
    EXPECT_EQ(cfg.lang, "de");

    // The installation now has an en-us model of its own. Size "auto" accepts the large one, so
    // en-us may belong to this installation and is kept.
    make_model(install / "models", "en-us", "large");
    Config other;
    other.lang = "en-us";
    other.size = "auto";
    EXPECT_FALSE(config::adopt_installer_language(other));
    EXPECT_EQ(other.lang, "en-us");
}

TEST_F(AdoptTest, ASavedLanguageWithoutAModelIsReplaced) {
    make_model(models_dir(), "de", "small");
    preset(R"({"lang": "de"})");
    // Both languages lack a model here: only de exists in the models directory.
    for (const char* saved : {"xx", "en-us"}) {
        Config cfg;
        cfg.lang = saved;
        cfg.installer_lang = "de"; // even the marker does not keep a language without a model
        EXPECT_TRUE(config::adopt_installer_language(cfg)) << saved;
        EXPECT_EQ(cfg.lang, "de");
    }
}

TEST_F(AdoptTest, NothingHappensWithoutTheInstallationsModel) {
    // Only the large model exists, so a preset asking for de in "small" finds nothing to use.
    make_model(models_dir(), "de", "large");
    for (const char* p :
         {R"({"lang": "xx"})", R"({"lang": "de", "size": "small"})", R"({"lang": 5})", R"({})",
          "[1]", "{broken", R"({"lang": "de", "size": 5})"}) {
        preset(p);
        Config cfg;
        // en-us has no model either, yet it stays: a language that does not work is replaced only
        // by one that does.
        cfg.lang = "en-us";
        EXPECT_FALSE(config::adopt_installer_language(cfg)) << p;
        // Comparing the whole record also shows that the marker and the sizes were not touched on
        // the way to the refusal.
        EXPECT_EQ(cfg, (Config{.lang = "en-us"})) << p;
    }
    fs::remove(data_preset());
    Config cfg;
    EXPECT_FALSE(config::adopt_installer_language(cfg));
}

TEST_F(AdoptTest, SizeAndInterfaceLanguageFollowThePresetOnlyWhenGiven) {
    make_model(models_dir(), "de", "large");
    // A missing size and an empty interface language both count as not given, so the record keeps
    // its own values.
    preset(R"({"lang": "de", "ui_lang": ""})");
    Config cfg;
    cfg.lang = "xx";
    cfg.size = "auto";
    cfg.ui_lang = "ru";
    EXPECT_TRUE(config::adopt_installer_language(cfg));
    EXPECT_EQ(cfg.size, "auto");
    EXPECT_EQ(cfg.ui_lang, "ru");

    preset(R"({"lang": "de", "size": "auto", "ui_lang": null})");
    Config sized;
    sized.lang = "xx";
    sized.size = "small"; // the preset's "auto" accepts the large model and keeps this size
    EXPECT_TRUE(config::adopt_installer_language(sized));
    EXPECT_EQ(sized.size, "small");
    // A null ui_lang in the preset is ignored too, leaving the record's default "auto".
    EXPECT_EQ(sized.ui_lang, "auto");
}

TEST_F(AdoptTest, AnInterfaceLanguageWithoutItsDictionaryIsNotTakenOver) {
    make_model(models_dir(), "de", "small");
    preset(R"({"lang": "de", "size": "small", "ui_lang": "zz"})");
    Config cfg;
    cfg.lang = "xx";
    cfg.ui_lang = "ru";
    EXPECT_TRUE(config::adopt_installer_language(cfg));
    EXPECT_EQ(cfg.lang, "de");
    // Only the interface language is skipped; the rest of the preset is still taken over.
    EXPECT_EQ(cfg.ui_lang, "ru");
    // The saved file still loads.
    EXPECT_EQ(config::load_config().ui_lang, "ru");
}

TEST_F(AdoptTest, AnExplicitModelDirectoryIsWhereModelsAreLookedFor) {
    const fs::path own = testkit::make_temp_dir("own-models");
    make_model(own, "de", "small");
    preset(R"({"lang": "de", "size": "small"})");
    Config cfg;
    EXPECT_FALSE(config::adopt_installer_language(cfg)); // nothing in the data directory
    // The refused call left the record as it was, so the same one can be used again. Its default
    // language, ru, has no model in this directory, which is why de replaces it.
    EXPECT_TRUE(config::adopt_installer_language(cfg, own));
    EXPECT_EQ(cfg.lang, "de");
}

TEST_F(AdoptTest, AFailedSaveAnswersFalseButKeepsTheChange) {
    make_model(models_dir(), "de", "small");
    preset(R"({"lang": "de", "size": "small", "ui_lang": "de"})");
    testkit::write_file(_locales / "de.json", "{}");
    testkit::write_file(testkit::home() / "plain", "x");
    // The settings path now lies below a regular file, so the save inside the call must fail.
    ScopedEnv e("ORTHAVEL_CONFIG", (testkit::home() / "plain" / "config.json").string());
    Config cfg;
    cfg.lang = "xx";
    // The save error does not reach the caller. False therefore does not mean an unchanged record:
    // the new language holds for this run but is not on disk.
    EXPECT_FALSE(config::adopt_installer_language(cfg));
    EXPECT_EQ(cfg.lang, "de");
    EXPECT_EQ(cfg.ui_lang, "de");
    EXPECT_EQ(cfg.installer_lang, "de");
}

TEST_F(AdoptTest, InstallationChangedAsksTheMarkerFirst) {
    Config cfg;
    cfg.installer_lang = "de";
    // The second argument is the preset's language and the third the saved one. While a marker
    // exists it alone decides: de against de is no change, fr against de is one, whatever the
    // saved language is.
    EXPECT_FALSE(config::_installation_changed(cfg, "de", "en-us"));
    EXPECT_TRUE(config::_installation_changed(cfg, "fr", "en-us"));
    cfg.installer_lang.reset();
    EXPECT_FALSE(config::_installation_changed(cfg, "fr", "en-us")); // nothing to ask
    const fs::path install = testkit::make_temp_dir("install");
    models::set_installed_build(true);
    models::_set_executable_dir_for_tests(install);
    // Without a models directory there is no evidence either way, and that counts as no change.
    EXPECT_FALSE(config::_installation_changed(cfg, "fr", "en-us")); // no models directory there
    make_model(install / "models", "fr", "small");
    // The installation has only fr, so a saved en-us points to another installation, while a saved
    // fr, checked next, does not.
    EXPECT_TRUE(config::_installation_changed(cfg, "fr", "en-us"));
    EXPECT_FALSE(config::_installation_changed(cfg, "fr", "fr"));
}

} // namespace
