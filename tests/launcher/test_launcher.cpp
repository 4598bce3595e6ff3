// The process entry: its roads and statuses, the installer switches, and the self-test with
// its header, thirteen rows and summary; in-process and through the built program.
#include "launcher.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"

#include "support/capture_out.h"
#include "support/env.h"
#include "support/speech_model.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtGlobal>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using launcher::Check;
using testkit::make_temp_dir;
using testkit::read_file;
using testkit::write_file;

namespace {

using testkit::CaptureOut;

// A final newline adds no empty element, while blank lines in between are kept: "a\n\nb\n" gives
// "a", "", "b". Empty text gives an empty vector. The index checks below count on the blank
// separator lines of a report being elements of their own.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Starts with its own space and dash, so it is appended straight to a path with no separator.
const char* const NOT_YET = " — ещё нет (создастся при первом использовании)";

// Names the directory without creating it. Several tests take its absence after a run as proof
// that the run wrote nothing.
fs::path data_dir() {
    return testkit::home() / ".talvoria";
}

// Two entries, which is where the "2" in the expected unpacking reports comes from. The second
// lies three directories deep, so unpacking has to create its parents.
void make_payload(const fs::path& zip) {
    testkit::make_zip(zip, {{"install-config.json", "{\"lang\": \"ru\"}\n"},
                            {"models/vosk-model-small-ru-0.22/am/final.mdl", "model"}});
}

// Gives the directory name under which the registry knows a model. Both lookups are dereferenced
// unchecked, so the language and the size must exist in the registry: "de" with "small" is fine,
// while a size the language lacks is not.
std::string registered(const std::string& lang, const std::string& size) {
    return *models::registry_entry(lang)->of(size);
}

// Another process holding the product's own lock until it is destroyed.
struct Holder {
    // Owned by this object from popen until the pclose in the destructor; null when the helper
    // could not be started.
    FILE* pipe = nullptr;
    std::string state;
    // Returns once the helper has written its marker or the wait has run out. The caller must
    // therefore compare state with "locked" before relying on the lock being held.
    Holder() {
        // Built from the product's own directory and file name, so the helper competes for the
        // very lock that _lock_state looks at.
        const fs::path path = single_instance::lock_dir() / single_instance::LOCK_FILE_NAME;
        fs::create_directories(path.parent_path());
        // A fresh directory means that a marker found there can only come from this helper, not
        // from an earlier one.
        const fs::path marker = make_temp_dir("holder") / "marker";
        // Write mode ties the helper's standard input to this process, and that pipe stays open as
        // long as the object lives. The single quotes keep paths with spaces whole in the shell.
        pipe = popen((std::string(ORTHAVEL_TEST_BIN_DIR) + "/hold_lock '" + path.string() + "' '" +
                      marker.string() + "'")
                         .c_str(),
                     "w");
        // Polls every 10 ms, at most 1000 times, so a helper that never reports costs about ten
        // seconds instead of hanging the test run.
        for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
            usleep(10000);
        state = read_file(marker);
    }
    // pclose closes the helper's input and waits for the command to end. The check for null is
    // needed because pclose must not be given a null stream.
    ~Holder() {
        if (pipe)
            pclose(pipe);
    }
};

// The in-process tests share process-wide state: the model settings, the locales directory and the
// installed-build flag. The fixture puts these back around each test so that the order of tests
// does not matter.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override { models::_reset_for_tests(); }
    // Undoes what TranslationReports and the install marker tests leave behind. Without it a later
    // header or locales check would see another test's directory or an installed build.
    void TearDown() override {
        i18n::_set_locales_dir_for_tests(std::nullopt);
        models::set_installed_build(false);
    }
};

} // namespace

// ---- Runner ----------------------------------------------------------------------------

TEST_F(Launcher, CheckTurnsTextIntoAPassAndAnErrorIntoAFailure) {
    // The returned text becomes the detail of a passing row. Whether a row passes depends on the
    // absence of an exception, not on the text, so an empty string passes too.
    EXPECT_EQ(launcher::check("a", [] { return std::string("detail"); }),
              (Check{"a", true, "detail"}));
    EXPECT_EQ(launcher::check("empty", [] { return std::string(); }), (Check{"empty", true, ""}));
    // A failure's detail is the kind of error, a colon, a space and the message.
    // std::runtime_error is shown as RuntimeError and std::invalid_argument as ValueError; an
    // empty message still leaves the colon and the space.
    EXPECT_EQ(launcher::check("b", []() -> std::string { throw std::runtime_error("сломано"); }),
              (Check{"b", false, "RuntimeError: сломано"}));
    EXPECT_EQ(launcher::check("c", []() -> std::string { throw std::invalid_argument(""); }),
              (Check{"c", false, "ValueError: "}));
    // This error type is reported under its own name, so a library that is absent can be told from
    // a general runtime error in the report.
    EXPECT_EQ(launcher::check("d", []() -> std::string { throw dynlib::LibraryMissing("нет"); }),
              (Check{"d", false, "LibraryMissing: нет"}));
}

TEST_F(Launcher, ResultLinesAndSummary) {
    std::ostringstream ok;
    EXPECT_EQ(launcher::_write_results(ok, {{"один", true, "x"}, {"два", true, ""}}), 0);
    // The mark is padded to four characters, "OK  " beside "FAIL", which keeps the labels aligned.
    // A blank line stands before the rows and another before the summary, and an empty detail
    // still leaves a space after the colon.
    EXPECT_EQ(ok.str(), "\n[OK  ] один: x\n[OK  ] два: \n\nИтог: всё в порядке\n");
    std::ostringstream bad;
    // Three of the four rows fail: the summary gives the count, 3, but the returned status stays
    // 1. The status says whether something failed, not how much.
    EXPECT_EQ(
        launcher::_write_results(
            bad,
            {{"a", false, "E: 1"}, {"b", true, "y"}, {"c", false, "E: 2"}, {"d", false, "E: "}}),
        1);
    EXPECT_EQ(bad.str(),
              "\n[FAIL] a: E: 1\n[OK  ] b: y\n[FAIL] c: E: 2\n[FAIL] d: E: \n\nИтог: проблем: 3\n");
}

TEST_F(Launcher, HeaderOfASourceTreeBuild) {
    // The variable is removed first because a value inherited from the surrounding shell would
    // turn the expected "False" and "None" into a packaged build's lines.
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", std::nullopt);
    char exe[4096] = {};
    // readlink adds no terminating zero. The zeroed buffer and the one byte held back from the
    // size make sure that exe can be used as a C string.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(launcher::_header(),
              std::string("Talvoria 0.1.0\n"
                          "packaged    = False\n"
                          "executable  = ") +
                  exe + "\nbundle_dir  = None\nqt_build    = " + QT_VERSION_STR + "\n");
}

// The environment variable by itself makes the header report a packaged build; no marker file
// takes part. Of the five lines, index 1 is the packaged line and index 3 the bundle directory.
TEST_F(Launcher, HeaderOfAPackagedBuild) {
    const fs::path dir = make_temp_dir("bundle");
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", dir.string());
    const auto lines = lines_of(launcher::_header());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "packaged    = True");
    EXPECT_EQ(lines[3], "bundle_dir  = " + dir.string());
}

// The twelve lines are five of header, one printed by the second probe, a blank, three result
// rows, a blank and the summary. The third row is the lock's, which _selftest_with adds after the
// probes it was given.
TEST_F(Launcher, ReportOrderProbeOutputAndFailuresThatDoNotStopIt) {
    std::vector<std::pair<std::string, launcher::Probe>> probes = {
        {"первая", []() -> std::string { throw std::runtime_error("нет библиотеки"); }},
        {"вторая",
         [] {
             std::cout << "строка самой проверки\n";
             return std::string("есть");
         }},
    };
    // The probe prints to the same std::cout that the report is written to, so the capture shows
    // how the two interleave.
    CaptureOut out;
    EXPECT_EQ(launcher::_selftest_with(std::cout, probes), 1);
    const auto lines = lines_of(out.text());
    ASSERT_EQ(lines.size(), 12u) << out.text();
    // Index 5 comes right after the header and before the first result row: the rows are written
    // once the probes have run, so a probe's own output cannot land between them.
    EXPECT_EQ(lines[5], "строка самой проверки");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{
                  "", "[FAIL] первая: RuntimeError: нет библиотеки", "[OK  ] вторая: есть",
                  "[OK  ] замок единственного экземпляра: свободен", "", "Итог: проблем: 1"}));
}

// Other tests pick probes by index: 3 is the interface languages, 4 the config, 5 the history
// database, 6 the models directory, 7 the texts directory and 8 the models found. Changing this
// order means changing those tests. The lock row is absent here because it is added outside this
// list.
TEST_F(Launcher, ProbesInTheirOrder) {
    std::vector<std::string> labels;
    for (const auto& [label, probe] : launcher::_probes())
        labels.push_back(label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{
                  "привязка Vosk загружается", "привязка PortAudio загружается",
                  "каталог переводов", "языки интерфейса", "конфиг", "history.db",
                  "каталог моделей", "каталог текстов", "модели в каталоге", "модель загружается",
                  "Qt инициализируется", "идентификатор панели задач"}));
}

TEST_F(Launcher, LockHeldByAnotherProcessIsReportedNotCounted) {
    EXPECT_EQ(launcher::_lock_state(), "свободен");
    Holder holder;
    ASSERT_EQ(holder.state, "locked");
    EXPECT_EQ(launcher::_lock_state(), "занят другим процессом");
    // The holder is still alive at this point, so the "free" answer comes from the variable and
    // not from a released lock.
    testkit::ScopedEnv off("TALVORIA_NO_SINGLE_INSTANCE", "1");
    EXPECT_EQ(launcher::_lock_state(), "свободен");
}

// ---- Path and translation reports ------------------------------------------------------

TEST_F(Launcher, FileReports) {
    const fs::path dir = make_temp_dir("reports");
    write_file(dir / "empty.json", "");
    write_file(dir / "sized", std::string(12345, 'x'));
    fs::create_directories(dir / "hollow");
    fs::create_directories(dir / "mixed");
    // Written in a shuffled order on purpose. The report sorts by bytes: the dot, then digits,
    // capitals, small Latin letters and last the Cyrillic name, whose UTF-8 bytes are higher. "B"
    // and "Z" therefore stand before "a".
    for (const char* name : {"я.txt", "b", "B", "1", ".hidden", "Z", "a"})
        write_file(dir / "mixed" / name, "");
    fs::create_directories(dir / "mixed" / "sub");
    // Links are reported under their own path but with the state of their target: to-file shows
    // the 12345 bytes of sized, and to-dir the listing of mixed.
    fs::create_symlink(dir / "sized", dir / "to-file");
    fs::create_directory_symlink(dir / "mixed", dir / "to-dir");
    // A link whose target does not exist must read as "not yet", the same as a path that is not
    // there.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const std::string d = dir.string();
    // The last cases cover paths that are awkward to query. A path below a regular file must give
    // the "not yet" text instead of an error, and the doubled slash and "/./" must be normalised
    // away in the printed path.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "empty.json", d + "/empty.json — есть (0 байт)"},
        {dir / "sized", d + "/sized — есть (12345 байт)"},
        {dir / "hollow", d + "/hollow — есть: пустой"},
        {dir / "mixed", d + "/mixed — есть: .hidden, 1, B, Z, a, b, sub, я.txt"},
        {dir / "to-file", d + "/to-file — есть (12345 байт)"},
        {dir / "to-dir", d + "/to-dir — есть: .hidden, 1, B, Z, a, b, sub, я.txt"},
        {dir / "dangling", d + "/dangling" + NOT_YET},
        {dir / "missing" / "deeper", d + "/missing/deeper" + NOT_YET},
        {dir / "sized" / "below", d + "/sized/below" + NOT_YET},
        {fs::path(d + "//hollow/./"), d + "/hollow — есть: пустой"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(launcher::file_report(path), expected) << path;
    // Asking about a path must not create its parent directories.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Launcher, LargeDirectoryIsListedWhole) {
    const fs::path dir = make_temp_dir("many");
    // Adding 10000 gives every number five digits, f10000 to f11999, so sorting by bytes is the
    // same as sorting by number.
    for (int i = 0; i < 2000; ++i)
        write_file(dir / ("f" + std::to_string(10000 + i)), "");
    const std::string report = launcher::file_report(dir);
    // 2000 names joined by commas need 1999 of them, so a shortened listing would change the
    // count.
    EXPECT_EQ(std::count(report.begin(), report.end(), ','), 1999);
    EXPECT_NE(report.find("f10000, f10001"), std::string::npos);
}

TEST_F(Launcher, TranslationReports) {
    const fs::path dir = make_temp_dir("locales");
    // The probes are collected before a locales directory is set, so the checks below also show
    // that the directory is read when a probe runs. languages refers into this vector, which has
    // to outlive it.
    const auto probes = launcher::_probes();
    const auto& languages = probes[3].second;
    write_file(dir / "ru.json", "{}");
    write_file(dir / "en.json", "{}");
    // Neither report may mention this file: files without the .json ending are not translations.
    write_file(dir / "notes.txt", "");
    i18n::_set_locales_dir_for_tests(dir);
    EXPECT_EQ(launcher::locales_dir_report(), dir.string() + " — есть: en.json, ru.json");
    EXPECT_EQ(languages(), "en, ru");

    const fs::path none = make_temp_dir("nodicts");
    write_file(none / "readme", "");
    // A directory that exists but holds no dictionaries has a text of its own, different from that
    // of a missing directory.
    i18n::_set_locales_dir_for_tests(none);
    EXPECT_EQ(launcher::locales_dir_report(), none.string() + " — есть: нет *.json");

    // With no directory the languages probe returns empty text instead of throwing, so its row
    // still passes. The missing directory shows in the locales row.
    i18n::_set_locales_dir_for_tests(dir / "missing");
    EXPECT_EQ(launcher::locales_dir_report(), dir.string() + "/missing — каталог отсутствует");
    EXPECT_EQ(launcher::check("языки интерфейса", languages),
              (Check{"языки интерфейса", true, ""}));

    // A regular file in place of the directory is reported like an absent one.
    i18n::_set_locales_dir_for_tests(dir / "notes.txt");
    EXPECT_EQ(launcher::locales_dir_report(), dir.string() + "/notes.txt — каталог отсутствует");
}

TEST_F(Launcher, DataRowsOnAMachineWhereTheProgramNeverRan) {
    const auto probes = launcher::_probes();
    const std::string home = data_dir().string();
    EXPECT_EQ(probes[4].second(), home + "/config.json" + NOT_YET);
    EXPECT_EQ(probes[5].second(), home + "/history.db" + NOT_YET);
    EXPECT_EQ(probes[6].second(), home + "/models" + NOT_YET);
    // The texts row reports the data directory itself, so no subdirectory name follows the path.
    EXPECT_EQ(probes[7].second(), home + NOT_YET);
    EXPECT_EQ(probes[8].second(), "нет");
    // Running the five probes must leave the machine as it was: a diagnostic run does not create
    // the files it looks for.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(Launcher, SettingsRowFollowsTheEnvironmentAtItsRun) {
    // Collected before the variables are set. The expected paths then hold only if each probe
    // works out its path when it is called, not when the list is built.
    const auto probes = launcher::_probes();
    // The tilde has to be expanded to the home directory, as no shell is there to do it.
    testkit::ScopedEnv cfg("ORTHAVEL_CONFIG", "~/elsewhere/my.json");
    EXPECT_EQ(probes[4].second(), (testkit::home() / "elsewhere/my.json").string() + NOT_YET);
    write_file(testkit::home() / "elsewhere/my.json", "{}");
    EXPECT_EQ(probes[4].second(),
              (testkit::home() / "elsewhere/my.json").string() + " — есть (2 байт)");
    testkit::ScopedEnv db("ORTHAVEL_DB", (testkit::home() / "h.db").string());
    EXPECT_EQ(probes[5].second(), (testkit::home() / "h.db").string() + NOT_YET);
}

TEST_F(Launcher, TextsRowListsTheDataDirectory) {
    write_file(data_dir() / "config.json", "{}");
    write_file(data_dir() / "Запись.txt", "");
    write_file(data_dir() / "2026.txt", "");
    fs::create_directories(data_dir() / "models");
    const auto probes = launcher::_probes();
    // The row lists whatever lies in the data directory, settings and subdirectories included, not
    // just text files. Byte order puts the digit first, then the Latin names, then the Cyrillic
    // one.
    EXPECT_EQ(probes[7].second(),
              data_dir().string() + " — есть: 2026.txt, config.json, models, Запись.txt");
    EXPECT_EQ(probes[6].second(), (data_dir() / "models").string() + " — есть: пустой");
}

// ---- Probes ----------------------------------------------------------------------------

TEST_F(Launcher, BindingProbesNameTheLoadedLibraries) {
    // The speech library is expected beside the program, while the audio library below is taken
    // from wherever the system has it. That is why the audio checks test for an absolute, existing
    // path and a file name instead of one fixed location.
    EXPECT_EQ(fs::path(launcher::engine_binding_load()),
              fs::path(dynlib::program_dir()) / "libvosk.so");
    const fs::path audio = launcher::audio_binding_load();
    EXPECT_TRUE(audio.is_absolute()) << audio;
    EXPECT_EQ(audio.filename(), "libportaudio.so.2");
    EXPECT_TRUE(fs::exists(audio));
}

TEST_F(Launcher, ModelProbeWithoutModelsIsSkipped) {
    // Having no model is normal on a new machine, so the probe returns a "skipped" text, which
    // counts as a pass, and does not throw.
    EXPECT_EQ(launcher::model_load(), "моделей на машине нет — проверка пропущена");
    // A directory under no registered name does not count.
    testkit::make_speech_model(data_dir() / "models", "my-own-model");
    EXPECT_EQ(launcher::model_load(), "моделей на машине нет — проверка пропущена");
}

TEST_F(Launcher, ModelProbeLoadsTheFirstLanguageOfTheRegistry) {
    // German is created first and also sorts first by name, yet en-us is expected below: the
    // choice follows the registry's order, not the disk's or the alphabet's.
    testkit::make_speech_model(data_dir() / "models", registered("de", "small"));
    testkit::make_speech_model(data_dir() / "models", registered("en-us", "small"));
    EXPECT_EQ(launcher::model_load(), "en-us/small: Model");
}

TEST_F(Launcher, ModelProbeAsksForTheSmallModel) {
    // With both sizes on disk the probe must name the small one.
    testkit::make_speech_model(data_dir() / "models", registered("ru", "small"));
    testkit::make_speech_model(data_dir() / "models", registered("ru", "large"));
    EXPECT_EQ(launcher::model_load(), "ru/small: Model");
}

TEST_F(Launcher, ModelProbeWithoutASmallModelInTheRegistryTakesAnySize) {
    // The registry offers no small model for this language, so the probe asks for no particular
    // size and reports "any" in its place.
    testkit::make_speech_model(data_dir() / "models", registered("ar", "large"));
    EXPECT_EQ(launcher::model_load(), "ar/any: Model");
}

TEST_F(Launcher, ModelProbeFailsWhenOnlyTheLargeModelIsThere) {
    // The registry does know a small Russian model, so the probe asks for that one. It fails when
    // just the large one is on disk and does not fall back to it.
    testkit::make_speech_model(data_dir() / "models", registered("ru", "large"));
    const Check c = launcher::check("модель загружается", launcher::model_load);
    EXPECT_FALSE(c.ok);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The other tests use the same form where the rest of a line varies.
    EXPECT_EQ(c.detail.rfind("RuntimeError: Модель для 'ru' [small] не найдена в ", 0), 0u)
        << c.detail;
    EXPECT_NE(c.detail.find((data_dir() / "models").string()), std::string::npos) << c.detail;
}

TEST_F(Launcher, ToolkitAndTaskbarProbes) {
    // The test environment names the offscreen platform.
    const std::string first = launcher::qt_check();
    EXPECT_EQ(first, std::string("offscreen, Qt ") + qVersion());
    const QCoreApplication* app = QCoreApplication::instance();
    ASSERT_NE(app, nullptr);
    // Qt allows one application object per process, so a second call has to reuse the first one.
    // The pointer comparison below confirms that it was not replaced.
    EXPECT_EQ(launcher::qt_check(), first);
    EXPECT_EQ(QCoreApplication::instance(), app);
    EXPECT_EQ(launcher::QtCore_version(), qVersion());
    EXPECT_EQ(launcher::taskbar_identity(), "Talvoria.Talvoria.0 (применён: False)");
}

// ---- Entry -----------------------------------------------------------------------------

TEST_F(Launcher, ErrorLineNamesTheKind) {
    EXPECT_EQ(launcher::_error_line(std::runtime_error("boom")), "RuntimeError: boom");
    EXPECT_EQ(launcher::_error_line(dynlib::LibraryMissing("нет")), "LibraryMissing: нет");
}

TEST_F(Launcher, ConsoleIsUsableWhenStandardOutputExists) {
    EXPECT_TRUE(launcher::_console_usable());
}

TEST_F(Launcher, InstallMarkerMakesAnInstalledBuildWithItsBundle) {
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", std::nullopt);
    const fs::path dir = make_temp_dir("program");
    // Without the marker this call must change nothing: the build stays a source-tree one and the
    // variable stays unset.
    launcher::_apply_install_marker(dir);
    EXPECT_FALSE(models::installed_build());
    EXPECT_EQ(std::getenv("ORTHAVEL_BUNDLE_DIR"), nullptr);
    // The file is empty because its presence is what counts, not its contents.
    write_file(dir / "installed.marker", "");
    launcher::_apply_install_marker(dir);
    EXPECT_TRUE(models::installed_build());
    EXPECT_EQ(std::string(std::getenv("ORTHAVEL_BUNDLE_DIR")), dir.string());
}

TEST_F(Launcher, InstallMarkerKeepsABundleNamedByTheEnvironment) {
    // A value that is already set wins over the marker's directory, so a bundle kept elsewhere is
    // not overridden.
    testkit::ScopedEnv bundle("ORTHAVEL_BUNDLE_DIR", "/opt/elsewhere");
    const fs::path dir = make_temp_dir("program");
    write_file(dir / "installed.marker", "");
    launcher::_apply_install_marker(dir);
    EXPECT_EQ(std::string(std::getenv("ORTHAVEL_BUNDLE_DIR")), "/opt/elsewhere");
}

// ---- The built program -----------------------------------------------------------------

TEST_F(Launcher, SelfTestReportOfAFreshMachine) {
    // A bare name in the second argument takes that variable out of the child's environment. The
    // report still expects "offscreen", so the self-test has to choose that platform by itself
    // when none is named.
    const auto r = testkit::run({testkit::program(), "--selftest"}, {"QT_QPA_PLATFORM"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const fs::path bin = fs::path(testkit::program()).parent_path();
    const std::string home = data_dir().string();
    // The whole output is compared, so an additional line or a changed space fails the test. Parts
    // that depend on the machine, such as the audio library's path and the locales directory, are
    // taken from the same functions called in this process.
    const std::string expected =
        "Talvoria 0.1.0\n"
        "packaged    = False\n"
        "executable  = " +
        testkit::program() +
        "\n"
        "bundle_dir  = None\n"
        "qt_build    = " QT_VERSION_STR "\n"
        "\n"
        "[OK  ] привязка Vosk загружается: " +
        (bin / "libvosk.so").string() +
        "\n"
        "[OK  ] привязка PortAudio загружается: " +
        launcher::audio_binding_load() +
        "\n"
        "[OK  ] каталог переводов: " +
        launcher::locales_dir_report() +
        "\n"
        "[OK  ] языки интерфейса: " +
        launcher::_probes()[3].second() +
        "\n"
        "[OK  ] конфиг: " +
        home + "/config.json" + NOT_YET +
        "\n"
        "[OK  ] history.db: " +
        home + "/history.db" + NOT_YET +
        "\n"
        "[OK  ] каталог моделей: " +
        home + "/models" + NOT_YET +
        "\n"
        "[OK  ] каталог текстов: " +
        home + NOT_YET +
        "\n"
        "[OK  ] модели в каталоге: нет\n"
        "[OK  ] модель загружается: моделей на машине нет — проверка пропущена\n"
        "[OK  ] Qt инициализируется: offscreen, Qt " +
        std::string(qVersion()) +
        "\n"
        "[OK  ] идентификатор панели задач: Talvoria.Talvoria.0 (применён: False)\n"
        "[OK  ] замок единственного экземпляра: свободен\n"
        "\n"
        "Итог: всё в порядке\n";
    EXPECT_EQ(r.out, expected);
    // The full self-test, with its model, toolkit and lock rows, must leave no data directory
    // behind.
    EXPECT_FALSE(fs::exists(data_dir()));
}

// A session without a runtime directory (a service, su, a container): Qt makes do with one
// of its own, and its note about that stays out of the report's terminal.
TEST_F(Launcher, SelfTestWithoutARuntimeDirectoryWritesNothingElse) {
    // Without a runtime directory Qt falls back to one under the temporary directory. Pointing
    // TMPDIR here keeps that out of the shared one.
    const fs::path tmp = testkit::make_temp_dir("tmp");
    const auto r = testkit::run({testkit::program(), "--selftest"},
                                {"QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "TMPDIR=" + tmp.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out).back(), "Итог: всё в порядке");
}

// The README's run command builds quietly and then is the program: the same output and the
// same status as the program started directly, a failing one included.
TEST_F(Launcher, RunScriptPassesOutputAndStatusThrough) {
    const std::string script = std::string(ORTHAVEL_SOURCE_ROOT) + "/scripts/run";
    // The parent of the test binaries' directory is handed to the script as BUILD, so it works
    // with the existing build instead of starting a new one.
    const std::string build = fs::path(ORTHAVEL_TEST_BIN_DIR).parent_path().string();
    const std::string absent = (testkit::home() / "absent.wav").string();
    // One case for each status: 0 for success, 1 for a command that fails on an absent file, 2 for
    // an option the command line rejects.
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"--version"}, 0},
        {{"file", absent}, 1},
        {{"list", "--no-such-option"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> direct = {testkit::program()}, scripted = {script};
        direct.insert(direct.end(), c.words.begin(), c.words.end());
        scripted.insert(scripted.end(), c.words.begin(), c.words.end());
        // The direct run is checked against the table, and the scripted run against the direct
        // one. A wrong status in the program itself thus shows apart from one lost in the script.
        const auto want = testkit::run(direct);
        const auto got = testkit::run(scripted, {"BUILD=" + build, "JOBS=1"});
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(want.status, c.status);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
    }
}

TEST_F(Launcher, SelfTestWithAModelAndAFailure) {
    // Just the large model is present, so the loading probe fails while the listing of models
    // still finds "ru".
    testkit::make_speech_model(data_dir() / "models", registered("ru", "large"));
    const auto r = testkit::run({testkit::program(), "--selftest"}, {"QT_QPA_PLATFORM=minimal"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = lines_of(r.out);
    // Guards the subtractions below, which would wrap around on a short report. Counting from the
    // end keeps the indexes valid when a probe prints lines of its own above the rows.
    ASSERT_GE(lines.size(), 19u);
    EXPECT_EQ(lines[lines.size() - 1], "Итог: проблем: 1");
    // From the end: 1 is the summary, 2 a blank line, 3 the lock, 4 the taskbar identity, 5 Qt, 6
    // the model loading and 7 the models found.
    EXPECT_EQ(lines[lines.size() - 6].rfind(
                  "[FAIL] модель загружается: RuntimeError: Модель для 'ru' [small]", 0),
              0u)
        << r.out;
    // The failed row directly before this one did not stop the run, and a platform named by the
    // environment is kept instead of being replaced by "offscreen".
    EXPECT_EQ(lines[lines.size() - 5],
              std::string("[OK  ] Qt инициализируется: minimal, Qt ") + qVersion());
    EXPECT_EQ(lines[lines.size() - 7], "[OK  ] модели в каталоге: ru");
}

// The self-test runs only when its switch is the single argument. With other words, or given
// twice, the command line gets it, rejects it with status 2 and names it on standard error.
TEST_F(Launcher, SelfTestBesideOtherWordsGoesToTheCommandLine) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--selftest", "list"},
                                                  {"list", "--selftest"},
                                                  {"--selftest", "--selftest"}}) {
        std::vector<std::string> argv = {testkit::program()};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto r = testkit::run(argv);
        EXPECT_EQ(r.status, 2) << words[0] << " " << words[1];
        EXPECT_EQ(r.out.find("Итог:"), std::string::npos);
        EXPECT_NE(r.err.find("--selftest"), std::string::npos) << r.err;
    }
}

// An installer runs these switches whether or not there is a payload, so a run with nothing to do
// has to be silent, succeed and create no data directory.
TEST_F(Launcher, InstallerSwitchesWithNothingToDo) {
    for (const char* word : {"--unpack-payload", "--remove-payload"}) {
        const auto r = testkit::run({testkit::program(), word});
        EXPECT_EQ(r.status, 0) << word << r.err;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_FALSE(fs::exists(data_dir())) << word;
    }
}

TEST_F(Launcher, UnpackSwitchPrintsTheReportTwice) {
    make_payload(data_dir() / "talvoria-payload.zip");
    const auto r = testkit::run({testkit::program(), "--unpack-payload"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = "talvoria-payload.zip: распаковано файлов — 2 → " +
                               data_dir().string() + "; архив удалён\n";
    // An exact comparison: the same line twice and nothing else on standard output.
    EXPECT_EQ(r.out, report + report);
    EXPECT_TRUE(fs::exists(data_dir() / "models/vosk-model-small-ru-0.22/am/final.mdl"));
    EXPECT_FALSE(fs::exists(data_dir() / "talvoria-payload.zip"));
    // A source-tree build is no installation: no install log.
    EXPECT_FALSE(fs::exists(data_dir() / "install.log"));
}

TEST_F(Launcher, SwitchesThatAreNotTheirOwnDoNotUnpack) {
    make_payload(data_dir() / "talvoria-payload.zip");
    // Handling this switch must not begin with the unpacking that an ordinary start does, or the
    // archive would be opened during a removal.
    const auto self = testkit::run({testkit::program(), "--remove-payload"});
    EXPECT_EQ(self.status, 0);
    EXPECT_TRUE(fs::exists(data_dir() / "talvoria-payload.zip"));
    EXPECT_FALSE(fs::exists(data_dir() / "install-config.json"));
}

TEST_F(Launcher, CommandStartUnpacksBeforeTheCommandRuns) {
    make_payload(data_dir() / "talvoria-payload.zip");
    const auto r = testkit::run({testkit::program(), "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = "talvoria-payload.zip: распаковано файлов — 2 → " +
                               data_dir().string() + "; архив удалён\n";
    // The reports have to stand at the very beginning, which shows that the unpacking ended before
    // the command printed its version.
    ASSERT_EQ(r.out.rfind(report + report, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("0.1.0"), std::string::npos);
}

TEST_F(Launcher, HostilePayloadNeverStopsAStartNorWritesOutsideTheDataDirectory) {
    const fs::path zip = data_dir() / "talvoria-payload.zip";
    // The data directory sits directly in the home, so "../evil.txt" would land in the home
    // itself. That is the place checked further down.
    testkit::make_zip(zip, {{"../evil.txt", "escaped"}, {"install-config.json", "{}"}});

    const auto r = testkit::run({testkit::program(), "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One of the two entries is skipped, so the count is 1 and the archive is kept. No manifest is
    // written for such a partial unpacking.
    const std::string report = "talvoria-payload.zip: распаковано файлов — 1 → " +
                               data_dir().string() + "; архив оставлен\n";
    EXPECT_EQ(r.out, "Пропущен небезопасный путь в talvoria-payload.zip: ../evil.txt\n" + report +
                         report + brand::NAME() + " " + brand::VERSION() + "\n");
    EXPECT_FALSE(fs::exists(testkit::home() / "evil.txt"));
    EXPECT_TRUE(fs::exists(zip)) << "an incomplete payload keeps its archive";
    EXPECT_FALSE(fs::exists(data_dir() / "payload-manifest.json"));

    // An archive that is no ZIP at all: reported, kept, and the switch still succeeds.
    write_file(zip, "not a zip archive");
    const auto bad = testkit::run({testkit::program(), "--unpack-payload"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out.rfind("Не удалось распаковать talvoria-payload.zip: ", 0), 0u) << bad.out;
    // One newline means one line: a failure is reported once, unlike a successful unpacking, whose
    // report is printed twice.
    EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
    EXPECT_EQ(read_file(zip), "not a zip archive");
}

TEST_F(Launcher, AnArchiveLibraryThatCannotServeIsTheUnpackingsFailureOnly) {
    // A copy of the program with a library of that file name beside it that is no archive
    // library: it loads, and lacks every function the program asks of it.
    const fs::path dir = make_temp_dir("wrong-zip");
    // The program looks for its libraries in its own directory first, so a copy in a new directory
    // can be given a different one without touching the build.
    fs::copy_file(testkit::program(), dir / "talvoria");
    fs::permissions(dir / "talvoria", fs::perms::owner_all);
    // A real shared library under the wrong name loads without error, so what fails is the lookup
    // of zip_open. The expected message therefore names the library's path and the missing
    // function.
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", dir / "libzip.so.4");
    const fs::path zip = data_dir() / "talvoria-payload.zip";
    const std::string exe = (dir / "talvoria").string();
    const std::string failure = "Не удалось распаковать talvoria-payload.zip: В " +
                                (dir / "libzip.so.4").string() + " нет функции zip_open: ";
    for (const std::string word : {"--unpack-payload", "--version"}) {
        SCOPED_TRACE(word);
        // Written anew in each round, so both words start from the same archive.
        make_payload(zip);
        const auto r = testkit::run({exe, word});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty()) << r.out;
        EXPECT_EQ(lines[0].rfind(failure, 0), 0u) << r.out;
        // The start goes on to what it was asked for.
        if (word == "--version") {
            EXPECT_EQ(lines.back(), brand::NAME() + " " + brand::VERSION());
        }
        // A failed unpacking must leave the archive for a later attempt and write none of its
        // files.
        EXPECT_TRUE(fs::exists(zip));
        EXPECT_FALSE(fs::exists(data_dir() / "install-config.json"));
    }
}

// Beside another word the switch loses its meaning. The start first unpacks as any command start
// does, hence the report of a removed archive, and then the command line rejects the unknown
// switch with status 2.
TEST_F(Launcher, UnpackSwitchWithAnotherWordIsAnOrdinaryStart) {
    make_payload(data_dir() / "talvoria-payload.zip");
    const auto r = testkit::run({testkit::program(), "--unpack-payload", "list"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("; архив удалён"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("--unpack-payload"), std::string::npos) << r.err;
}

TEST_F(Launcher, StartWithoutArgumentsOrDisplaySaysSoAfterThePayload) {
    // The payload shows the order of steps: it is unpacked and reported on standard output
    // although the window cannot be opened afterwards.
    make_payload(data_dir() / "talvoria-payload.zip");
    const std::vector<std::string> no_display = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    const std::string message =
        "Окно не открыть: нет экрана (не заданы DISPLAY, WAYLAND_DISPLAY и QT_QPA_PLATFORM).\n";
    const auto r = testkit::run({testkit::program()}, no_display);
    EXPECT_EQ(r.status, 1);
    // Standard error holds the message and nothing more, so the toolkit must not have been tried
    // first and left notes of its own.
    EXPECT_EQ(r.err, message);
    EXPECT_NE(r.out.find("; архив удалён"), std::string::npos) << r.out;
    // The window command takes the same road.
    const auto command = testkit::run({testkit::program(), "gui-qt"}, no_display);
    EXPECT_EQ(command.status, 1);
    EXPECT_EQ(command.err, message);
}

// A start refused for lack of a display leaves the home as it was: no lock folder, no data
// directory, whether the lock would go under the runtime or the cache directory.
TEST_F(Launcher, AStartWithoutADisplayCreatesNothingInTheHome) {
    // The child gets a home of its own, separate from the one the other tests use, so that "empty"
    // can be checked directly.
    const fs::path home = testkit::make_temp_dir("bare-home");
    const fs::path runtime = testkit::make_temp_dir("runtime");
    const std::vector<std::string> no_display = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY",
                                                 "XDG_CACHE_HOME", "HOME=" + home.string()};
    // With the runtime directory unset, the lock would belong under the cache directory, which
    // falls inside the home because XDG_CACHE_HOME is removed too. With it set, the lock would go
    // into runtime. Two word lists and two environments make four runs.
    const std::vector<std::vector<std::string>> runtimes = {
        {"XDG_RUNTIME_DIR"}, {"XDG_RUNTIME_DIR=" + runtime.string()}};
    for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"gui-qt"}})
        for (const auto& runtime_env : runtimes) {
            std::vector<std::string> env = no_display;
            env.insert(env.end(), runtime_env.begin(), runtime_env.end());
            std::vector<std::string> argv = {testkit::program()};
            argv.insert(argv.end(), words.begin(), words.end());
            const auto r = testkit::run(argv, env);
            SCOPED_TRACE(words.empty() ? "no words" : words.front());
            SCOPED_TRACE(runtime_env.front());
            EXPECT_EQ(r.status, 1) << r.err;
            // The streamed text is evaluated only when the check fails, that is when the directory
            // has at least one entry, so taking the first entry is valid there.
            EXPECT_TRUE(fs::is_empty(home))
                << "the home holds " << fs::begin(fs::directory_iterator(home))->path();
            EXPECT_TRUE(fs::is_empty(runtime));
        }
}

TEST_F(Launcher, StopAndUnhandledErrorEndings) {
    // A stop the program foresees, such as an unknown language, ends with status 1 and a single
    // plain line, with no kind of error in front.
    const auto stop = testkit::run({testkit::program(), "download", "--lang", "xx"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err.rfind("Неизвестный язык 'xx'. Доступны: ", 0), 0u) << stop.err;
    EXPECT_EQ(std::count(stop.err.begin(), stop.err.end(), '\n'), 1);

    const fs::path noise = testkit::home() / "noise.wav";
    write_file(noise, "no audio at all");
    // The file exists but holds no audio, so the error arises inside the work itself and reaches
    // the entry unhandled. The status is 1 here as well; the two endings differ in their text.
    const auto error = testkit::run({testkit::program(), "file", noise.string(), "--lang", "ru"});
    EXPECT_EQ(error.status, 1);
    const auto lines = lines_of(error.err);
    ASSERT_GE(lines.size(), 2u) << error.err;
    // Checked from the end, because the command may write other lines to standard error before it
    // fails. The heading comes next to last and the error line last.
    EXPECT_EQ(lines[lines.size() - 2],
              "Программа остановлена ошибкой, которую ничто не обработало:")
        << error.err;
    EXPECT_EQ(lines.back().rfind("TranscribeError: ffmpeg не смог прочитать noise.wav: ", 0), 0u)
        << error.err;
}

TEST_F(Launcher, InstalledCopyLogsAndRemovesItsPayload) {
    // A copy of the program with the installed-build marker and an archive beside it.
    const fs::path dir = make_temp_dir("installed");
    // The program finds the marker and the archive beside its own executable, so a copy in a
    // separate directory acts as an installation and leaves the build directory unchanged.
    fs::copy_file(testkit::program(), dir / "talvoria");
    fs::permissions(dir / "talvoria", fs::perms::owner_all);
    write_file(dir / "installed.marker", "");
    make_payload(dir / "talvoria-payload.zip");
    const std::string exe = (dir / "talvoria").string();

    const auto r = testkit::run({exe, "--unpack-payload"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("; архив удалён"), std::string::npos) << r.out;
    // An installed build writes its log twice, beside the program and in the data directory, with
    // a single entry in each.
    for (const fs::path& log : {dir / "install.log", data_dir() / "install.log"}) {
        const auto lines = lines_of(read_file(log));
        ASSERT_EQ(lines.size(), 1u) << log;
        // The first 19 characters of the log line are left unchecked. From there it must be a
        // space followed by the report's first line.
        EXPECT_EQ(lines[0].substr(19), " " + lines_of(r.out)[0]);
    }

    const auto self = testkit::run({exe, "--selftest"});
    const auto header = lines_of(self.out);
    ASSERT_GE(header.size(), 5u);
    EXPECT_EQ(header[1], "packaged    = True");
    EXPECT_EQ(header[2], "executable  = " + exe);
    // No variable was set for this run, so the bundle directory comes from the marker alone.
    EXPECT_EQ(header[3], "bundle_dir  = " + dir.string());

    // The uninstall switch works on the program's own directory.
    write_file(dir / "models/m/final.mdl", "m");
    // Paths in the manifest are relative to the program's directory. It lists one file, hence the
    // count of 1 below; the emptied directories models/m and models have to go with it, and so
    // does the log beside the program. The log in the data directory stays.
    write_file(dir / "payload-manifest.json",
               "{\"version\": 1, \"files\": [\"models/m/final.mdl\"]}");
    const auto removed = testkit::run({exe, "--remove-payload"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "удалено файлов установки — 1\n");
    EXPECT_FALSE(fs::exists(dir / "models"));
    EXPECT_FALSE(fs::exists(dir / "install.log"));
    EXPECT_TRUE(fs::exists(data_dir() / "install.log"));
}

// The program's path is passed as $0, so it needs no quoting inside the script. exec replaces the
// shell, which makes the status the program's own, and ">&-" closes descriptor 1 before the
// program starts.
TEST_F(Launcher, InstallerSwitchWithoutStandardOutputStillSucceeds) {
    make_payload(data_dir() / "talvoria-payload.zip");
    // Standard output closed, as under an installer's custom action.
    const auto r =
        testkit::run({"sh", "-c", "exec \"$0\" --unpack-payload >&-", testkit::program()});
    // With nowhere to print the report, the unpacking still has to be completed and the archive
    // removed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(data_dir() / "models/vosk-model-small-ru-0.22/am/final.mdl"));
    EXPECT_FALSE(fs::exists(data_dir() / "talvoria-payload.zip"));
}

// The process's allocator is jemalloc with the program's own settings (one arena, pages given
// back within a second): the allocator reports them at the exit. A command starts no thread
// of the allocator's own (a window does: its start's test).
TEST(LauncherAllocator, TheProgramAllocatesThroughJemallocWithItsSettings) {
    // The variable asks jemalloc only to print its statistics at exit, which go to standard error.
    // The settings found there must therefore come from the program itself, and a different
    // allocator would print none of them.
    const auto r =
        testkit::run({testkit::program(), "--version"}, {"MALLOC_CONF=stats_print:true"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::string_view setting : {"opt.narenas: 1\n", "opt.percpu_arena: \"disabled\"\n",
                                     "opt.background_thread: false (background_thread: false)",
                                     "opt.dirty_decay_ms: 1000", "opt.muzzy_decay_ms: 0"})
        EXPECT_NE(r.err.find(setting), std::string::npos) << setting << "\n" << r.err;
}

// Command-line runs never map the widget stack: it sits in a module loaded for windows only.
TEST(LauncherWindowModule, CommandLineProgramDoesNotLinkTheWidgets) {
    // ldd follows dependencies of dependencies, so a toolkit library pulled in by another library
    // would show up as well.
    const auto r = testkit::run({"ldd", testkit::program()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("libQt6Widgets"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libQt6Gui"), std::string::npos) << r.out;
    const auto module = std::filesystem::path(testkit::program()).parent_path() /
                        ("lib" + brand::EXE_NAME() + "-window.so");
    EXPECT_TRUE(std::filesystem::is_regular_file(module)) << module;
    // The counterpart of the check above: the window module must list the widgets, which also
    // shows that the searched name is the one ldd prints.
    const auto m = testkit::run({"ldd", module.string()});
    EXPECT_NE(m.out.find("libQt6Widgets"), std::string::npos) << m.out;
}

TEST_F(Launcher, OnlyATakeOrTheSelfTestsToolkitChecksLoadTheToolkitsCore) {
    // ldd sees just what is linked at build time. Libraries opened while the program runs are
    // covered by the loader's trace below.
    const auto linked = testkit::run({"ldd", testkit::program()});
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.out.find("libQt6Core"), std::string::npos) << linked.out;
    const std::string module = "lib" + brand::EXE_NAME() + "-commands.so";
    // The loader names every library it opens on the standard error.
    const std::vector<std::string> env = {"LD_DEBUG=files"};
    // The database does not exist yet, so the listing has nothing to show and still ends with
    // status 0.
    const fs::path db = make_temp_dir("commands") / "history.db";
    const auto listing = testkit::run({testkit::program(), "history", "--db", db.string()}, env);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("История пуста"), std::string::npos) << listing.out;
    // The loader's trace shares standard error with the program. Neither the toolkit's core nor
    // the commands module may appear in it, so listing the history stays free of both.
    EXPECT_EQ(listing.err.find("libQt6Core"), std::string::npos);
    EXPECT_EQ(listing.err.find(module), std::string::npos);

    const auto take = testkit::run(
        {testkit::program(), "file", (testkit::home() / "absent.wav").string(), "--lang", "ru"},
        env);
    EXPECT_EQ(take.status, 1);
    // The take fails on the absent file, yet the module and the toolkit's core must already have
    // been opened by then. This also proves that the trace names them when they load, which gives
    // the two negative checks above their meaning.
    EXPECT_NE(take.err.find(module), std::string::npos);
    EXPECT_NE(take.err.find("libQt6Core"), std::string::npos);
}
