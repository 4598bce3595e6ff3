/*
 * Runs Windows programs in one Wine prefix under the temporary directory and translates Linux
 * paths for them. The prefix is only looked for here, so wine_missing should be asked before the
 * first run. Runs and the final stop derive the prefix and home from the same two functions, which
 * makes wine_stop reach the server that wine_run used.
 */
#include "support/wine.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace orthavel::testkit {

fs::path wine_prefix() {
    return fs::temp_directory_path() / "wine-prefix";
}

fs::path wine_home() {
    return fs::temp_directory_path() / "wine-home";
}

std::optional<std::string> wine_missing() {
    if (run({"sh", "-c", "command -v wine && command -v wineserver"}).status != 0)
        return "Wine is not installed (scripts/bootstrap installs it)";
    if (!fs::exists(wine_prefix() / "system.reg")) {
        // The reason is looked for beside the prefix, in "wine-prefix.failed", and added to the
        // message only if that file exists.
        const fs::path why = fs::path(wine_prefix().string() + ".failed");
        return "the Wine prefix could not be made" +
               (fs::exists(why) ? ": " + read_file(why) : std::string());
    }
    return std::nullopt;
}

std::vector<std::string> wine_env(const std::string& display) {
    return {"WINEPREFIX=" + wine_prefix().string(), "HOME=" + wine_home().string(),
            "WINEDEBUG=-all",
            // No .NET and no HTML engine: they would be offered for download. No menu
            // entries and file types for the desktop either.
            "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY=" + display,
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
    const std::vector<std::string> env = {"WINEPREFIX=" + wine_prefix().string(),
                                          "HOME=" + wine_home().string()};
    // The order matters: -k tells the server to end, and -w then waits until it has gone, so the
    // prefix is no longer in use afterwards.
    run({"wineserver", "-k"}, env);
    run({"wineserver", "-w"}, env);
}

std::string windows_path(const fs::path& path) {
    const fs::path drive = wine_prefix() / "drive_c";
    // A comparison of the path texts alone; symbolic links are not followed. A file a/b.txt under
    // drive_c becomes C:\a\b.txt, while /tmp/x leads out through ".." and becomes Z:\tmp\x.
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
