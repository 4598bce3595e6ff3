// `cmake --install` of this very build into a prefix of the test's own: the program on the
// search path with its window module and the engine beside it, its desktop entry and icon; a
// second install changes nothing, and the uninstall script removes exactly what was installed.
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/i18n.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

// Every folder, file and link below `dir` with what identifies its state: size, time and
// content.
std::map<std::string, std::string> state_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            files[name] = "folder";
        else if (entry.is_regular_file())
            files[name] =
                std::to_string(entry.last_write_time().time_since_epoch().count()) + " " +
                std::to_string(entry.file_size()) + " " +
                std::to_string(std::hash<std::string>{}(testkit::read_file(entry.path())));
    }
    return files;
}

std::map<std::string, std::string> desktop_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

testkit::RunResult install(const fs::path& prefix) {
    return testkit::run(
        {ORTHAVEL_CMAKE, "--install", ORTHAVEL_BUILD_DIR, "--prefix", prefix.string()});
}

} // namespace

TEST(Install, TheProgramRunsFromTheSearchPathAndTheUninstallRemovesExactlyIt) {
    const fs::path prefix = testkit::make_temp_dir("prefix");
    const std::string exe = brand::EXE_NAME();
    // Things of others already in the prefix stay untouched, an empty folder among them.
    testkit::write_file(prefix / "bin" / "other-tool", "#!/bin/sh\n");
    testkit::write_file(prefix / "share" / "applications" / "other.desktop", "[Desktop Entry]\n");
    fs::create_directories(prefix / "share" / "icons");
    const auto others = state_of(prefix);

    const auto first = install(prefix);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path app = prefix / "lib" / exe;
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / exe), fs::path("..") / "lib" / exe / exe);
    for (const std::string& name :
         {exe, "lib" + exe + "-window.so", "lib" + exe + "-media.so", std::string("product.json"),
          std::string("installed.marker"), std::string("uninstall.cmake"),
          std::string("install_manifest.txt"), std::string("install_folders.txt")})
        EXPECT_TRUE(fs::is_regular_file(app / name)) << name;
    if (fs::exists(fs::path(ORTHAVEL_SOURCE_ROOT) / "third_party" / "vosk" / "libvosk.so")) {
        EXPECT_TRUE(fs::is_regular_file(app / "libvosk.so"));
    }
    for (const std::string& lang : i18n::available())
        EXPECT_TRUE(fs::is_regular_file(app / "locales" / (lang + ".json"))) << lang;
    const QImage icon(QString::fromStdString(
        (prefix / "share" / "icons" / "hicolor" / "256x256" / "apps" / (exe + ".png")).string()));
    EXPECT_EQ(icon.size(), QSize(256, 256));

    // The desktop entry: the program started with no words, its comment in every language.
    const auto entry = testkit::read_file(prefix / "share" / "applications" / (exe + ".desktop"));
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    const auto keys = desktop_keys(entry);
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), brand::NAME());
    EXPECT_EQ(keys.at("Exec"), (prefix / "bin" / exe).string());
    EXPECT_EQ(keys.at("Icon"), exe);
    EXPECT_EQ(keys.at("Categories"), "AudioVideo;Audio;Utility;");
    EXPECT_EQ(keys.at("Terminal"), "false");
    for (const std::string& lang : i18n::available()) {
        const std::string key = lang == "en" ? "Comment" : "Comment[" + lang + "]";
        ASSERT_TRUE(keys.count(key)) << key;
        EXPECT_EQ(keys.at(key), i18n::I18n(lang).t("about.tagline")) << key;
    }

    // A second install finds everything in place and changes nothing.
    const auto installed = state_of(prefix);
    const auto second = install(prefix);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find("-- Installing:"), std::string::npos) << second.out;
    EXPECT_EQ(state_of(prefix), installed);

    // From a new shell that knows only the prefix's bin and the system: the version, and the
    // installed copy is the one that runs, with its window module and its own data.
    const std::string path = "PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin";
    const auto version = testkit::run({"/bin/sh", "-c", exe + " --version"}, {path});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, brand::NAME() + " " + brand::VERSION() + "\n");
    const auto from_entry = testkit::run({"/bin/sh", "-c", keys.at("Exec") + " --version"}, {path});
    EXPECT_EQ(from_entry.out, version.out) << from_entry.err;
    const auto report =
        testkit::run({"/bin/sh", "-c", exe + " --selftest"}, {path, "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    for (const std::string& line :
         {std::string("packaged    = True\n"), "bundle_dir  = " + app.string() + "\n",
          "[OK  ] каталог переводов: " + (app / "locales").string(),
          std::string("[OK  ] Qt инициализируется: offscreen")})
        EXPECT_NE(report.out.find(line), std::string::npos) << line << " in\n" << report.out;
    if (fs::exists(app / "libvosk.so")) {
        EXPECT_NE(
            report.out.find("[OK  ] привязка Vosk загружается: " + (app / "libvosk.so").string()),
            std::string::npos)
            << report.out;
    }

    const auto removed = testkit::run({ORTHAVEL_CMAKE, "-P", (app / "uninstall.cmake").string()});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(app));
    EXPECT_EQ(state_of(prefix), others);
}

TEST(Install, TheUninstallRemovesTheFoldersTheInstallMadeOnceTheyAreEmpty) {
    // A prefix that is not there yet, as ~/.local is for a new account.
    const fs::path home = testkit::make_temp_dir("account");
    const fs::path prefix = home / ".local";
    const std::string exe = brand::EXE_NAME();
    const auto first = install(prefix);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Another program's icon, put into a folder that the install made.
    const fs::path apps = prefix / "share" / "icons" / "hicolor" / "256x256" / "apps";
    testkit::write_file(apps / "other.png", "png");
    const auto removed =
        testkit::run({ORTHAVEL_CMAKE, "-P", (prefix / "lib" / exe / "uninstall.cmake").string()});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(state_of(home), (std::map<std::string, std::string>{
                                  {".local", "folder"},
                                  {".local/share", "folder"},
                                  {".local/share/icons", "folder"},
                                  {".local/share/icons/hicolor", "folder"},
                                  {".local/share/icons/hicolor/256x256", "folder"},
                                  {".local/share/icons/hicolor/256x256/apps", "folder"},
                                  {".local/share/icons/hicolor/256x256/apps/other.png",
                                   state_of(home).at(".local/share/icons/hicolor/256x256/apps/"
                                                     "other.png")},
                              }));
    // Folders that were there before an install stay after its uninstall, empty or not.
    fs::remove(apps / "other.png");
    const auto before = state_of(home);
    ASSERT_EQ(install(prefix).status, 0);
    ASSERT_EQ(
        testkit::run({ORTHAVEL_CMAKE, "-P", (prefix / "lib" / exe / "uninstall.cmake").string()})
            .status,
        0);
    EXPECT_EQ(state_of(home), before);
}
