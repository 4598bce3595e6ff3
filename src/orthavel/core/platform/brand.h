// Product identity: the one source of the product's name, version and derived names.
#pragma once

#include "orthavel/core/text/errors.h"

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orthavel::brand {

// Values of the identity file; the first call reads product.json and a failure there is a
// std::runtime_error with the user's message (no value exists afterwards until a retry).
const std::string& NAME();
const std::string& VERSION();
const std::string& EXE_NAME();
const std::string& PAYLOAD_NAME();
const std::string& INSTALL_DIR_NAME();
const std::string& PUBLIC_REPO_URL();
const std::string& PUBLIC_REPO_SLUG();
const std::string& REPO_URL();
const std::string& REPO_SLUG();
const std::string& AUTHOR();
const std::string& AUTHOR_NAME();
const std::string& EMAIL();
const std::string& LINKEDIN();
const std::string& SITE();
const std::string& TELEGRAM();
const std::string& TELEGRAM_URL();
const std::string& COPYRIGHT();
const std::string& LICENSE_SUMMARY();
const std::string& APP_DIR();

// Prefixes of the release host's web pages and of the messaging service's public links.
inline constexpr std::string_view RELEASE_HOST_WEB = "https://github.com/";
inline constexpr std::string_view TELEGRAM_WEB = "https://t.me/";

// Directory in which a packaged build keeps its data files; none from the source tree.
// A packaged build names it in ORTHAVEL_BUNDLE_DIR (set by its start script).
std::optional<std::filesystem::path> bundle_dir();

// Names `dir` the bundle directory for this process, unless the environment names one.
void offer_bundle_dir(const std::filesystem::path& dir);

// First of the relative paths that exists inside the bundle directory.
std::optional<std::filesystem::path> bundled(std::initializer_list<std::string_view> relative);

// Where product.json is looked for (the path may not exist).
std::filesystem::path _product_file();

// The same search from a given units' directory (links resolved): the bundle first, then
// that directory and up to four above it, else the directory two levels above it.
std::filesystem::path _product_file_from(const std::filesystem::path& units);

// Reads and checks the identity file (key to value). A missing file or required key is a
// std::runtime_error; a file that is no JSON is a std::invalid_argument with the parser's text.
std::map<std::string, std::string> _load();

// The identity file as read (key to value), kept for the life of the process.
const std::map<std::string, std::string>& _PRODUCT();

// The account's home directory as UTF-8 text: HOME (USERPROFILE first on Windows) when set,
// else the user database; empty when nothing tells it.
std::string user_home();

// The per-user data directory (~/.talvoria); composed, never created.
std::filesystem::path app_home();

// "NAME/VERSION (+PUBLIC_REPO_URL)".
std::string user_agent();

// Title case as the identity file's author default uses it: "night owl" -> "Night Owl".
std::string title_case(std::string_view text);

// Directory that holds the program's units; the identity file is searched from here.
std::filesystem::path units_dir();

// Package-level values "PRODUCT_NAME", "VERSION" and "__version__", by name. The first
// request of one of them reads the identity file; any other name is a MissingAttribute
// ("module 'orthavel' has no attribute 'foo'") and reads nothing.
class MissingAttribute : public errors::GeneralError {
public:
    using GeneralError::GeneralError;
    std::string_view kind() const noexcept override { return "MissingAttribute"; }
};
const std::string& package_value(std::string_view name);

// Test hook: forget the values read so far, so that the next call reads the file again.
void _reset_for_tests();

} // namespace orthavel::brand
