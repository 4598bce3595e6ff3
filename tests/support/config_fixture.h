// The settings tests' fixture: a fresh models state, two empty dictionaries, and the places
// of the settings file and the preset.
#pragma once

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"

#include "support/console_capture.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace config_fixture {

namespace fs = std::filesystem;
using namespace orthavel;
using config::Config;
using config::ConfigError;
using ojson = nlohmann::ordered_json;
using testkit::ConsoleCapture;
using testkit::ScopedEnv;

// The build flag, the executable directory, the dictionaries' directory and the temporary name are
// set through free functions, outside the fixture object, so SetUp() and TearDown() put them into
// a known state around each test.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::set_installed_build(false);
        models::_set_executable_dir_for_tests(std::nullopt);
        models::_reset_for_tests();
        _locales = testkit::make_temp_dir("locales");
        // Both dictionaries are valid JSON objects without a single key, so no real translation
        // reaches these tests.
        testkit::write_file(_locales / "en.json", "{}");
        testkit::write_file(_locales / "ru.json", "{}");
        i18n::_set_locales_dir_for_tests(_locales);
    }

    void TearDown() override {
        // Undoes what a test may have changed, so that the next test in the process does not
        // inherit an installed build, a made-up directory or a fixed temporary name.
        models::set_installed_build(false);
        models::_set_executable_dir_for_tests(std::nullopt);
        config::_fix_temporary_name_for_tests(std::nullopt);
    }

    static fs::path data_dir() { return brand::app_home(); }
    static fs::path settings_file() { return data_dir() / "config.json"; }
    static fs::path data_preset() { return data_dir() / "install-config.json"; }

    // A model directory the lookup accepts, named as the registry names it.
    static fs::path make_model(const fs::path& dir, const std::string& lang,
                               const std::string& size) {
        // The language and the size must both be in the registry, because the entry and the name
        // found in it are dereferenced below.
        const auto* entry = models::registry_entry(lang);
        EXPECT_NE(entry, nullptr) << lang;
        const fs::path model = dir / *entry->of(size);
        // The contents are mere placeholders: no speech model can be loaded from this directory.
        testkit::write_file(model / "am" / "final.mdl", "model");
        testkit::write_file(model / "conf" / "mfcc.conf", "--sample-frequency=16000\n");
        return model;
    }

    fs::path _locales;
};

} // namespace config_fixture
