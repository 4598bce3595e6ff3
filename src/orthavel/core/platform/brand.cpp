/*
 * Reads product.json once, derives the product's names, links and directory name from it, and
 * hands them out by reference. The first accessor call runs values(), compute() and _load() in
 * turn; later calls return the cached result. The file is looked for in the bundle directory
 * first, then upwards from the units directory. One mutex guards both caches, the identity values
 * and the package-level copies, and it is not recursive, so code that runs under it must not call
 * an accessor.
 */
#include "orthavel/core/platform/brand.h"

#include <nlohmann/json.hpp>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "orthavel/core/platform/brand_platform.h"
#include "orthavel/core/text/utf8text.h"

namespace fs = std::filesystem;

namespace orthavel::brand {

namespace {

struct Values {
    std::map<std::string, std::string> product;
    std::string NAME, VERSION, EXE_NAME, PAYLOAD_NAME, INSTALL_DIR_NAME, PUBLIC_REPO_URL,
        PUBLIC_REPO_SLUG, REPO_URL, REPO_SLUG, AUTHOR, AUTHOR_NAME, EMAIL, LINKEDIN, SITE, TELEGRAM,
        TELEGRAM_URL, COPYRIGHT, LICENSE_SUMMARY, APP_DIR;
};

std::mutex g_mutex;
// Null until a compute() has succeeded. Read and replaced only under g_mutex.
std::unique_ptr<Values> g_values;

// Copies held by the package-level accessor once one of its values was asked for.
struct PackageValues {
    std::string PRODUCT_NAME, VERSION;
};
std::unique_ptr<PackageValues> g_package;

std::string get_or(const std::map<std::string, std::string>& m, const std::string& key,
                   const std::string& fallback) {
    auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

// For fields that _load() does not check but the program can't do without; the error names the
// missing key. The result refers into the map, so it lives no longer than that.
const std::string& needed(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end())
        throw std::runtime_error("В product.json нет поля " + key);
    return it->second;
}

Values compute() {
    Values v;
    v.product = _load();
    const auto& p = v.product;
    // These four keys can't be missing here: _load() has already refused a file without them, with
    // a message that lists them all.
    v.NAME = p.at("name");
    v.VERSION = p.at("version");
    v.EXE_NAME = p.at("exe");
    v.PAYLOAD_NAME = p.at("payload");
    v.INSTALL_DIR_NAME = get_or(p, "install_dir", v.NAME);
    const std::string user = get_or(p, "user", "");
    const std::string public_repo = get_or(p, "public_repo", "");
    const std::string repo = get_or(p, "repo", "");
    v.PUBLIC_REPO_URL = std::string(RELEASE_HOST_WEB) + user + "/" + public_repo;
    v.PUBLIC_REPO_SLUG = user + "/" + public_repo;
    v.REPO_URL = std::string(RELEASE_HOST_WEB) + user + "/" + repo;
    v.REPO_SLUG = user + "/" + repo;
    v.AUTHOR = needed(p, "author");
    // A present author_name is taken as it stands, even when empty; only its absence derives the
    // name from the author, "night owl" giving "Night Owl".
    v.AUTHOR_NAME = p.count("author_name") ? p.at("author_name") : title_case(v.AUTHOR);
    v.EMAIL = needed(p, "email");
    v.LINKEDIN = needed(p, "linkedin");
    v.SITE = get_or(p, "site", "");
    v.TELEGRAM = needed(p, "telegram");
    v.TELEGRAM_URL = std::string(TELEGRAM_WEB) + v.TELEGRAM;
    v.COPYRIGHT = needed(p, "copyright");
    v.LICENSE_SUMMARY = needed(p, "license");
    v.APP_DIR = "." + utf8text::lower(v.NAME);
    return v;
}

// compute() runs with the lock held, so threads that ask at the same time wait for one read of the
// file. If it throws, g_values stays null and the next call tries again. The reference outlives
// the lock because the object is not replaced until _reset_for_tests().
const Values& values() {
    std::lock_guard lock(g_mutex);
    if (!g_values)
        g_values = std::make_unique<Values>(compute());
    return *g_values;
}

} // namespace

#define ORTHAVEL_BRAND_VALUE(name)                                                                 \
    const std::string& name() {                                                                    \
        return values().name;                                                                      \
    }
ORTHAVEL_BRAND_VALUE(NAME)
ORTHAVEL_BRAND_VALUE(VERSION)
ORTHAVEL_BRAND_VALUE(EXE_NAME)
ORTHAVEL_BRAND_VALUE(PAYLOAD_NAME)
ORTHAVEL_BRAND_VALUE(INSTALL_DIR_NAME)
ORTHAVEL_BRAND_VALUE(PUBLIC_REPO_URL)
ORTHAVEL_BRAND_VALUE(PUBLIC_REPO_SLUG)
ORTHAVEL_BRAND_VALUE(REPO_URL)
ORTHAVEL_BRAND_VALUE(REPO_SLUG)
ORTHAVEL_BRAND_VALUE(AUTHOR)
ORTHAVEL_BRAND_VALUE(AUTHOR_NAME)
ORTHAVEL_BRAND_VALUE(EMAIL)
ORTHAVEL_BRAND_VALUE(LINKEDIN)
ORTHAVEL_BRAND_VALUE(SITE)
ORTHAVEL_BRAND_VALUE(TELEGRAM)
ORTHAVEL_BRAND_VALUE(TELEGRAM_URL)
ORTHAVEL_BRAND_VALUE(COPYRIGHT)
ORTHAVEL_BRAND_VALUE(LICENSE_SUMMARY)
ORTHAVEL_BRAND_VALUE(APP_DIR)
#undef ORTHAVEL_BRAND_VALUE

void offer_bundle_dir(const fs::path& dir) {
    // An empty variable counts as unset, here and in bundle_dir().
    const char* named = std::getenv("ORTHAVEL_BUNDLE_DIR");
    if (!named || !*named)
        platform::set_environment("ORTHAVEL_BUNDLE_DIR", dir);
}

std::optional<fs::path> bundle_dir() {
    const char* dir = std::getenv("ORTHAVEL_BUNDLE_DIR");
    if (dir && *dir)
        return fs::path(dir);
    return std::nullopt;
}

std::optional<fs::path> bundled(std::initializer_list<std::string_view> relative) {
    auto root = bundle_dir();
    if (!root)
        return std::nullopt;
    for (auto rel : relative) {
        fs::path candidate = *root / fs::path(std::string(rel));
        std::error_code ec;
        // The error_code form makes a path that can't be examined count as absent, and the search
        // goes on to the next one.
        if (fs::exists(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

fs::path units_dir() {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(fs::path(ORTHAVEL_UNITS_DIR), ec);
    return ec ? fs::path(ORTHAVEL_UNITS_DIR) : dir;
}

fs::path _product_file() {
    return _product_file_from(units_dir());
}

fs::path _product_file_from(const fs::path& units_in) {
    if (auto b = bundled({"product.json"}))
        return *b;
    std::error_code canon_ec;
    // Links are resolved first, so that the climb follows the real directories and not those that
    // lead to a link.
    fs::path units = fs::weakly_canonical(fs::absolute(units_in), canon_ec);
    if (canon_ec)
        units = fs::absolute(units_in);
    fs::path dir = units;
    // Five directories at most, the start and four above it: from /a/b/c/d/e/f the last one tried
    // is /a/b.
    for (int i = 0; i < 5; ++i) {
        std::error_code ec;
        if (fs::is_regular_file(dir / "product.json", ec))
            return dir / "product.json";
        // The root is its own parent, so the climb has to stop there.
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            break;
        dir = dir.parent_path();
    }
    // Nothing found: a path is still returned, for _load() to name in its error. From /p/src/units
    // it is /p/product.json.
    return units.parent_path().parent_path() / "product.json";
}

std::map<std::string, std::string> _load() {
    const fs::path path = _product_file();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("Не найден product.json: " + path.string() +
                                 "\nЭто единственный источник имени и версии продукта.");
    std::ifstream f(path, std::ios::binary);
    std::stringstream buf;
    buf << f.rdbuf();
    const std::string text = buf.str();
    // The parser would skip a byte-order mark; the packaging scripts' readers do not.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw std::invalid_argument("Unexpected UTF-8 BOM: line 1 column 1 (char 0)");
    nlohmann::json j;
    try {
        // The parser's own exception type stays inside this function; callers get the standard one
        // with the same text.
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    // An array or a bare number is well-formed JSON too, but has no fields to look up.
    if (!j.is_object())
        throw std::runtime_error("В " + path.string() + " не объект JSON");
    std::vector<std::string> missing;
    // All missing keys are gathered before throwing, so one run reports them together.
    for (const char* key : {"exe", "name", "payload", "version"})
        if (!j.contains(key))
            missing.emplace_back(key);
    if (!missing.empty()) {
        std::string list;
        for (const auto& k : missing)
            list += (list.empty() ? "" : ", ") + k;
        throw std::runtime_error("В " + path.string() + " нет полей: " + list);
    }
    std::map<std::string, std::string> out;
    // Values that are no strings are kept as their JSON text: 3 becomes "3", true becomes "true".
    for (const auto& [key, value] : j.items())
        out[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return out;
}

const std::map<std::string, std::string>& _PRODUCT() {
    return values().product;
}

#ifndef _WIN32
// Windows finds the home and sets variables its own way (brand_win.cpp).
std::string user_home() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    // The user database's entry lies in storage that a later lookup may overwrite; returning a
    // std::string copies the path out.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

void platform::set_environment(const char* name, const fs::path& value) {
    ::setenv(name, value.c_str(), 1);
}
#endif

fs::path app_home() {
    // Checked before APP_DIR() is called, so an unknown home is reported without reading the
    // identity file.
    const std::string h = user_home();
    if (h.empty())
        throw std::runtime_error("Не удалось определить домашний каталог");
    // The home is UTF-8 text; a narrow path would be read in the ANSI code page on Windows.
    return fs::path(std::u8string(h.begin(), h.end())) / APP_DIR();
}

std::string user_agent() {
    return NAME() + "/" + VERSION() + " (+" + PUBLIC_REPO_URL() + ")";
}

namespace {

// The full title-case mapping of one character ("ß" gives "Ss"). The whole text is one
// character here, so no word breaks are looked for (that would load the break data); the
// root locale is named by its text (a Locale object would build ICU's cache of them).
std::string full_title_case(char32_t c) {
    const icu::UnicodeString one(static_cast<UChar32>(c));
    // Room for the few units that one character can expand to. A result that does not fit makes
    // ICU report an error, and the character is then returned unchanged.
    UChar dest[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        icu::CaseMap::toTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                              nullptr, one.getBuffer(), one.length(), dest, 16, nullptr, err);
    std::string out;
    if (U_FAILURE(err) || n <= 0 || n > 16)
        return utf8text::from_code_points(std::u32string_view(&c, 1));
    icu::UnicodeString(dest, n).toUTF8String(out);
    return out;
}

} // namespace

// Each letter after a non-letter is title-cased and each letter after a letter is lower-cased, so
// digits and apostrophes start a new word: "o'NEIL 2nd" gives "O'Neil 2Nd".
std::string title_case(std::string_view text) {
    std::string out;
    bool after_letter = false;
    for (const char32_t cp : utf8text::code_points(text)) {
        const std::string one = utf8text::from_code_points(std::u32string_view(&cp, 1));
        // A letter is any code point of the general category L.
        if (u_isalpha(static_cast<UChar32>(cp))) {
            out += after_letter ? utf8text::lower(one) : full_title_case(cp);
            after_letter = true;
        } else {
            out += one;
            after_letter = false;
        }
    }
    return out;
}

const std::string& package_value(std::string_view name) {
    if (name != "PRODUCT_NAME" && name != "VERSION" && name != "__version__")
        throw MissingAttribute("module 'orthavel' has no attribute '" + std::string(name) + "'");
    {
        std::lock_guard lock(g_mutex);
        if (g_package)
            return name == "PRODUCT_NAME" ? g_package->PRODUCT_NAME : g_package->VERSION;
    }
    // Made without the lock, since NAME() and VERSION() take g_mutex themselves and would deadlock
    // under it. Two threads may both get here; the second finds g_package set and drops its
    // copies, so references already handed out stay valid.
    auto copies = std::make_unique<PackageValues>(PackageValues{NAME(), VERSION()});
    std::lock_guard lock(g_mutex);
    if (!g_package)
        g_package = std::move(copies);
    return name == "PRODUCT_NAME" ? g_package->PRODUCT_NAME : g_package->VERSION;
}

// Both caches go together, or package_value() would keep answering from the old file. References
// obtained earlier dangle after this call.
void _reset_for_tests() {
    std::lock_guard lock(g_mutex);
    g_values.reset();
    g_package.reset();
}

} // namespace orthavel::brand
