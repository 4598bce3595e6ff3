#include "support/wine.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace orthavel::testkit {

fs::path wine_prefix() {
    return fs::temp_directory_path() / "wine-prefix";
}

std::optional<std::string> wine_missing() {
    if (run({"sh", "-c", "command -v wine && command -v wineserver"}).status != 0)
        return "Wine is not installed (scripts/bootstrap installs it)";
    if (!fs::exists(wine_prefix() / "system.reg")) {
        const fs::path why = fs::path(wine_prefix().string() + ".failed");
        return "the Wine prefix could not be made" +
               (fs::exists(why) ? ": " + read_file(why) : std::string());
    }
    return std::nullopt;
}

std::vector<std::string> wine_env(const std::string& display) {
    return {"WINEPREFIX=" + wine_prefix().string(), "WINEDEBUG=-all",
            // No .NET and no HTML engine: they would be offered for download.
            "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + display,
            std::string("USER=") + WINE_USER, "LANG=C.UTF-8"};
}

RunResult wine_run(const std::string& display, const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env) {
    std::vector<std::string> words = {"wine"};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<std::string> env = wine_env(display);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run(words, env);
}

void wine_stop() {
    run({"wineserver", "-k"}, {"WINEPREFIX=" + wine_prefix().string()});
    run({"wineserver", "-w"}, {"WINEPREFIX=" + wine_prefix().string()});
}

std::string windows_path(const fs::path& path) {
    const fs::path drive = wine_prefix() / "drive_c";
    const fs::path inside = fs::absolute(path).lexically_relative(drive);
    std::string out = !inside.empty() && !inside.string().starts_with("..")
                          ? "C:\\" + inside.string()
                          : "Z:" + fs::absolute(path).string();
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

} // namespace orthavel::testkit
