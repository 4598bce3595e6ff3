// Windows programs under Wine: the prefix that a test run shares (made once, by
// tools/wine_prefix.cpp) with a home of its own, and one program run on a private display,
// after which the prefix's server is stopped.
#pragma once

#include "support/env.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::testkit {

// The profile name every Wine run of the tests uses: letters that no single ANSI code page
// holds, and a space.
inline constexpr const char* WINE_USER = "Алёна 李";

// The prefix of this test run, under its temporary directory.
std::filesystem::path wine_prefix();
// The home every Wine run of this test run is given, beside the prefix: what Wine writes for
// the desktop (menus, file types, the profile's folders) stays there, never in the user's.
std::filesystem::path wine_home();
// Why Wine programs cannot run here, or none when they can.
std::optional<std::string> wine_missing();

// The environment of a Wine run on `display`, in the prefix and its home.
std::vector<std::string> wine_env(const std::string& display);

// Runs a Windows program (or a Wine tool such as "reg") with the arguments on `display`.
RunResult wine_run(const std::string& display, const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env = {});
// Stops every process of the prefix, its server included.
void wine_stop();

// A Linux path as Wine's programs name it (the root is drive Z:).
std::string windows_path(const std::filesystem::path& path);

} // namespace orthavel::testkit
