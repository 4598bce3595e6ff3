/*
 * Checks that the speech engine library is loaded from the program's own directory, that
 * directories without a usable model give a null model, and that numbers print with a decimal
 * point in spite of the process locale. The tests call the engine and dynlib functions directly,
 * except the last, which runs the built program and looks for a line in its self-test output.
 */
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/speech/engine.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;
using namespace orthavel;

TEST(Engine, LoadsTheCopyBesideTheProgram) {
    // Called first so that the path read next belongs to a library already in use.
    engine::api();
    const std::string path = engine::loaded_path();
    EXPECT_EQ(fs::path(path), fs::path(dynlib::program_dir()) / "libvosk.so");
    // The copy is the checksum-pinned one the bootstrap verified.
    auto r = testkit::run({"sha256sum", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // sha256sum prints 64 hex digits and then the file name, so the name is cut off before
    // comparing.
    EXPECT_EQ(r.out.substr(0, 64),
              "9f94ef218c32e271ae8ac84065ab25191af48832c06c6e624984b1c80f0b0920");
}

TEST(Engine, DirectoryThatIsNoModelFailsCleanly) {
    const fs::path empty = testkit::make_temp_dir("not-a-model");
    EXPECT_EQ(engine::new_model(empty.string()), nullptr);
    EXPECT_EQ(engine::new_model((empty / "missing").string()), nullptr);
    // The acoustic model file now exists but holds junk, so its presence alone must not yield a
    // model.
    testkit::write_file(empty / "am" / "final.mdl", "garbage");
    EXPECT_EQ(engine::new_model(empty.string()), nullptr);
}

TEST(Engine, CandidatePathsNeverUseTheWorkingDirectory) {
    for (const auto& p : dynlib::candidate_paths("libvosk.so"))
        EXPECT_TRUE(fs::path(p).is_absolute()) << p;
}

TEST(Engine, MissingLibraryIsAClearRussianError) {
    try {
        dynlib::Library lib("libdoes-not-exist.so", "библиотека примера", "Установите её: пример");
        FAIL() << "opened a library that does not exist";
    } catch (const dynlib::LibraryMissing& e) {
        EXPECT_STREQ(e.what(), "Не найдена библиотека примера (libdoes-not-exist.so).\n"
                               "Установите её: пример");
    }
}

TEST(Engine, NumericScopeGivesDecimalPointUnderAGermanLocale) {
    // The locale belongs to the whole process, and the comma check below proves it took effect.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "de_DE locale missing";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%f", 1.0);
    EXPECT_STREQ(buf, "1,000000");
    {
        engine::CNumericScope c;
        std::snprintf(buf, sizeof buf, "%f", 1.0);
        EXPECT_STREQ(buf, "1.000000");
    }
    // From here the decimal point must hold with no scope object alive.
    engine::keep_c_numeric();
    std::snprintf(buf, sizeof buf, "%f", 1.0);
    EXPECT_STREQ(buf, "1.000000");
}

TEST(Engine, ProgramReportsTheLoadedEnginePath) {
    auto r = testkit::run({testkit::program(), "--selftest"});
    const std::string line = "[OK  ] привязка Vosk загружается: " +
                             (fs::path(testkit::program()).parent_path() / "libvosk.so").string() +
                             "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out << r.err;
}
