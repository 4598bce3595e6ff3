/*
 * Knows which speech models exist, where they may lie on disk and how to find the best one there.
 * A fixed registry maps a language code to a small and a large archive name, and the names,
 * addresses, help table and lookups by language are derived from it. The default directories are
 * computed once on first use and then shared behind a mutex. A search turns the caller's choice
 * into a list of directories and takes the first that holds a fitting model, clearing abandoned
 * unpackings on the way. The last part holds the system calls for platforms other than Windows.
 */
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/models_parts.h"
#include "orthavel/core/speech/models_platform.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

#ifndef ORTHAVEL_MODELS_BASE
// A build may define its own base before this point; the environment variable read in
// MODELS_BASE() overrides either one at run time.
#define ORTHAVEL_MODELS_BASE "https://alphacephei.com/vosk/models"
#endif

namespace orthavel::models {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += sep;
        out += items[i];
    }
    return out;
}

namespace {

std::string pad_right(std::string text, size_t width) {
    // The width is counted in bytes, and a longer text is returned whole, not cut.
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

struct Fixed {
    fs::path data_root;
    fs::path default_model_dir;
    fs::path download_model_dir;
    fs::path default_output_dir;
};

// Guards g_fixed. Growing the vector moves just the pointers, so the Fixed objects keep their
// addresses.
std::mutex g_fixed_mutex;
// Old values stay alive after a reset, so references handed out earlier stay valid.
std::vector<std::unique_ptr<Fixed>> g_fixed;

// Read by install_dir_now() on each call, but DEFAULT_MODEL_DIR() keeps the answer of its first
// use. Set it before the default paths are first asked for.
std::atomic<bool> g_installed{false};
std::mutex g_exe_mutex;
std::optional<fs::path> g_exe_dir_for_tests;

std::optional<fs::path> install_dir_now();

// Takes the data root as an argument because make_fixed() calls it while fixed() holds its mutex;
// asking DATA_ROOT() here would lock that mutex again.
fs::path model_dir_to_read_under(const fs::path& data_root) {
    if (auto dir = install_dir_now()) {
        fs::path bundled = *dir / "models";
        std::error_code ec;
        // An installation without a "models" directory, or one that cannot be examined, falls back
        // to the user's data.
        if (fs::is_directory(bundled, ec))
            return bundled;
    }
    return data_root / "models";
}

std::unique_ptr<Fixed> make_fixed() {
    auto f = std::make_unique<Fixed>();
    // Comes first, as the two model directories are built from it. They differ only when an
    // installation brings its own models: reading then starts there, while downloads still go
    // under the data root.
    f->data_root = brand::app_home();
    f->default_model_dir = model_dir_to_read_under(f->data_root);
    f->download_model_dir = f->data_root / "models";
    f->default_output_dir = brand::app_home();
    return f;
}

const Fixed& fixed() {
    std::lock_guard lock(g_fixed_mutex);
    if (g_fixed.empty())
        g_fixed.push_back(make_fixed());
    return *g_fixed.back();
}

std::optional<fs::path> install_dir_now() {
    // A build not marked as installed has no installation directory, whatever directory the
    // program runs from.
    if (!g_installed.load())
        return std::nullopt;
    std::optional<fs::path> exe;
    {
        // The value is copied so that the lock is released before the file system is touched.
        std::lock_guard lock(g_exe_mutex);
        exe = g_exe_dir_for_tests;
    }
    if (!exe) {
        auto dir = dynlib::program_dir();
        if (dir.empty())
            return std::nullopt;
        exe = fs::path(dir);
    }
    std::error_code ec;
    // Links are resolved so that the directory has one spelling to compare with; if that fails,
    // the path is used as given.
    fs::path resolved = fs::canonical(*exe, ec);
    return ec ? *exe : resolved;
}

} // namespace

// ---- Registry --------------------------------------------------------------------------

const std::optional<std::string>& ModelEntry::of(std::string_view size) const {
    // Static, because the function returns a reference and an unknown size needs an empty value
    // that outlives the call.
    static const std::optional<std::string> none;
    if (size == "small")
        return small;
    if (size == "large")
        return large;
    return none;
}

const std::vector<ModelEntry>& MODELS() {
    // Built once and never changed, so pointers to its entries stay valid until the process ends.
    // An empty name means the language has no model of that size.
    static const std::vector<ModelEntry> registry = {
        {"ru", "vosk-model-small-ru-0.22", "vosk-model-ru-0.42"},
        {"en-us", "vosk-model-small-en-us-0.15", "vosk-model-en-us-0.22"},
        {"en-in", "vosk-model-small-en-in-0.4", "vosk-model-en-in-0.5"},
        {"cn", "vosk-model-small-cn-0.22", "vosk-model-cn-0.22"},
        {"uk", "vosk-model-small-uk-v3-nano", "vosk-model-uk-v3"},
        {"fr", "vosk-model-small-fr-0.22", "vosk-model-fr-0.22"},
        {"de", "vosk-model-small-de-0.15", "vosk-model-de-0.21"},
        {"es", "vosk-model-small-es-0.42", "vosk-model-es-0.42"},
        {"it", "vosk-model-small-it-0.22", "vosk-model-it-0.22"},
        {"pt", "vosk-model-small-pt-0.3", "vosk-model-pt-fb-v0.1.1-20220516_2113"},
        {"pl", "vosk-model-small-pl-0.22", std::nullopt},
        {"nl", "vosk-model-small-nl-0.22", "vosk-model-nl-spraakherkenning-0.6"},
        {"tr", "vosk-model-small-tr-0.3", std::nullopt},
        {"fa", "vosk-model-small-fa-0.42", "vosk-model-fa-0.42"},
        {"hi", "vosk-model-small-hi-0.22", "vosk-model-hi-0.22"},
        {"el-gr", std::nullopt, "vosk-model-el-gr-0.7"},
        {"ar", std::nullopt, "vosk-model-ar-mgb2-0.4"},
        {"vn", "vosk-model-small-vn-0.4", "vosk-model-vn-0.4"},
        {"ja", "vosk-model-small-ja-0.22", "vosk-model-ja-0.22"},
        {"ko", "vosk-model-small-ko-0.22", std::nullopt},
        {"cs", "vosk-model-small-cs-0.4-rhasspy", std::nullopt},
        {"sv", "vosk-model-small-sv-rhasspy-0.15", std::nullopt},
        {"kz", "vosk-model-small-kz-0.42", "vosk-model-kz-0.42"},
        {"ky", "vosk-model-small-ky-0.42", "vosk-model-ky-0.42"},
        {"uz", "vosk-model-small-uz-0.22", std::nullopt},
        {"tg", "vosk-model-small-tg-0.22", "vosk-model-tg-0.22"},
        {"ka", "vosk-model-small-ka-0.42", "vosk-model-ka-0.42"},
        {"gu", "vosk-model-small-gu-0.42", "vosk-model-gu-0.42"},
        {"te", "vosk-model-small-te-0.42", std::nullopt},
        {"ca", "vosk-model-small-ca-0.4", std::nullopt},
        {"eo", "vosk-model-small-eo-0.42", std::nullopt},
        {"br", std::nullopt, "vosk-model-br-0.8"},
        {"tl-ph", std::nullopt, "vosk-model-tl-ph-generic-0.6"},
    };
    return registry;
}

const ModelEntry* registry_entry(std::string_view code) {
    // The comparison is exact, so the code must already be in lower case: "RU" finds nothing.
    for (const auto& e : MODELS())
        if (e.lang == code)
            return &e;
    return nullptr;
}

bool is_known_lang(const std::string& code) {
    return registry_entry(code) != nullptr;
}

const std::vector<std::string>& SIZES() {
    // This order is also the order of the sizes in available_sizes(), missing_sizes() and the
    // columns of the table.
    static const std::vector<std::string> sizes = {"small", "large"};
    return sizes;
}

std::string_view DEFAULT_MODELS_BASE() {
    return ORTHAVEL_MODELS_BASE;
}

const fs::path& DATA_ROOT() {
    return fixed().data_root;
}
const fs::path& DOWNLOAD_MODEL_DIR() {
    return fixed().download_model_dir;
}
const fs::path& DEFAULT_MODEL_DIR() {
    return fixed().default_model_dir;
}
const fs::path& DEFAULT_OUTPUT_DIR() {
    return fixed().default_output_dir;
}

std::string MODELS_BASE() {
    const char* host = std::getenv(MODEL_HOST_ENV);
    if (host && *host) {
        std::string base = host;
        // Trailing slashes are dropped so that the path added next does not start with a doubled
        // one. An unset or empty variable leaves the built-in base in force.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base + "/vosk/models";
    }
    return std::string(DEFAULT_MODELS_BASE());
}

void _reset_for_tests() {
    // Made before the lock is taken. fixed() reads the last element, so the new values take over
    // from the next call on.
    auto f = make_fixed();
    std::lock_guard lock(g_fixed_mutex);
    g_fixed.push_back(std::move(f));
}

std::vector<std::string> known_langs() {
    std::vector<std::string> codes;
    for (const auto& e : MODELS())
        codes.push_back(e.lang);
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::vector<std::string> available_sizes(const std::optional<std::string>& lang) {
    std::vector<std::string> out;
    // A missing language becomes empty text, which matches no entry, so the answer is an empty
    // list and not an error.
    const ModelEntry* e = registry_entry(utf8text::lower(lang.value_or("")));
    if (!e)
        return out;
    for (const auto& s : SIZES())
        if (e->of(s))
            out.push_back(s);
    return out;
}

bool size_exists(const std::optional<std::string>& lang, const std::string& size) {
    auto sizes = available_sizes(lang);
    return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

std::optional<std::string> size_in_use(const std::optional<std::string>& lang,
                                       const std::optional<std::string>& size) {
    // A size the language lacks is dropped, not replaced: "pl" with "large" gives no value, while
    // "pl" with "small" gives "small".
    if (size && size_exists(lang, *size))
        return size;
    return std::nullopt;
}

std::vector<std::string> missing_sizes(const std::optional<std::string>& lang) {
    // An unknown language has no sizes at all, so both are reported missing.
    auto have = available_sizes(lang);
    std::vector<std::string> out;
    for (const auto& s : SIZES())
        if (std::find(have.begin(), have.end(), s) == have.end())
            out.push_back(s);
    return out;
}

std::string model_name(const std::optional<std::string>& lang, const std::string& size) {
    const std::string codes = joined(known_langs(), ", ");
    // Text of nothing but spaces counts as no language and gets its own message, instead of an
    // unknown language with an invisible name.
    const bool blank = !lang || utf8text::strip(*lang).empty();
    if (blank)
        throw ModelNotAvailableError("Язык не указан. Доступны: " + codes);
    const std::string code = utf8text::lower(*lang);
    const ModelEntry* e = registry_entry(code);
    if (!e)
        throw ModelNotAvailableError("Неизвестный язык '" + code + "'. Доступны: " + codes);
    if (const auto& name = e->of(size))
        return *name;
    // Any size but "small" is answered with "small" as the alternative. For "pl" and "large" the
    // message therefore offers 'small' with its archive name.
    const std::string other = size == "small" ? "large" : "small";
    std::string message = "Для языка '" + code + "' нет модели размера '" + size + "'.";
    if (const auto& other_name = e->of(other))
        message += " Доступен '" + other + "' (" + *other_name + ").";
    else
        message += " Для этого языка в реестре только другой размер.";
    throw ModelNotAvailableError(message);
}

std::string model_url(const std::optional<std::string>& lang, const std::string& size) {
    // Throws for an unknown language or a missing size, so no address is ever made for a model
    // outside the registry. For "ru" and "small" the address ends in
    // "/vosk-model-small-ru-0.22.zip".
    std::string name = model_name(lang, size);
    return MODELS_BASE() + "/" + name + ".zip";
}

std::string format_models_table() {
    std::vector<std::string> lines = {"Языки и модели (имя архива VOSK):"};
    const auto codes = known_langs();
    std::vector<std::string> single;
    for (const auto& code : codes) {
        const ModelEntry* e = registry_entry(code);
        std::vector<std::string> cells;
        int present = 0;
        for (const auto& s : SIZES()) {
            const auto& name = e->of(s);
            present += name ? 1 : 0;
            // Both size names are five letters long; the padding keeps the columns straight if a
            // shorter one is added.
            cells.push_back(pad_right(s, 5) + " = " +
                            (name ? *name : std::string("нет в реестре")));
        }
        // Languages with a single size are gathered for a separate line, which is left out when
        // there are none.
        if (present == 1)
            single.push_back(code);
        lines.push_back("  " + pad_right(code, 7) + " " + joined(cells, "   "));
    }
    if (!single.empty()) {
        lines.emplace_back();
        lines.push_back("Только один размер: " + joined(single, ", "));
    }
    lines.emplace_back();
    // The codes are sorted, so the example command names the first in the alphabet, "ar" with the
    // present registry.
    lines.push_back("Установить: " + brand::EXE_NAME() + " download --lang " +
                    (codes.empty() ? std::string("ru") : codes.front()) + " [--size small|large]");
    return joined(lines, "\n");
}

// ---- Places and lookup -----------------------------------------------------------------

void set_installed_build(bool installed) {
    g_installed.store(installed);
}
bool installed_build() {
    return g_installed.load();
}

void _set_executable_dir_for_tests(std::optional<fs::path> dir) {
    // An empty value brings back the program's real directory.
    std::lock_guard lock(g_exe_mutex);
    g_exe_dir_for_tests = std::move(dir);
}

std::optional<fs::path> _install_dir() {
    return install_dir_now();
}

fs::path _model_dir_to_read() {
    // The installation is looked up anew on each call, unlike DEFAULT_MODEL_DIR(); the data root
    // is still the stored one.
    return model_dir_to_read_under(DATA_ROOT());
}

std::optional<fs::path> bundled_model_dir() {
    // Does not check that the directory exists, so the answer names a place and does not promise
    // models in it.
    if (auto dir = _install_dir())
        return *dir / "models";
    return std::nullopt;
}

std::vector<fs::path> model_dirs() {
    std::vector<fs::path> out;
    // The order is the search order: an installation's own models go before downloaded ones.
    // Without an installation both paths are the same and the list has one entry.
    for (const fs::path& candidate : {_model_dir_to_read(), DOWNLOAD_MODEL_DIR()})
        if (std::find(out.begin(), out.end(), candidate) == out.end())
            out.push_back(candidate);
    return out;
}

std::vector<fs::path> _as_dirs(const ModelDirs& model_dir) {
    if (!model_dir)
        return model_dirs();
    // A list of several directories is searched exactly as given; the extra place is added only to
    // a single one. Outside an installation bundled_model_dir() is empty and equals no path, so
    // that test then excludes nothing.
    std::vector<fs::path> dirs = *model_dir;
    // A download meant for a directory that cannot be written went to DOWNLOAD_MODEL_DIR;
    // look there too, or the model would be fetched again on every load.
    // The installation's own directory is never a download target, and its lookups must see
    // that one installation only.
    if (dirs.size() == 1 && dirs.front() != DOWNLOAD_MODEL_DIR() &&
        dirs.front() != bundled_model_dir() && !_can_receive_download(dirs.front()))
        dirs.push_back(DOWNLOAD_MODEL_DIR());
    return dirs;
}

bool _is_model_dir(const fs::path& path) {
    if (!fs::is_directory(path))
        return false;
    // One marker is enough; a directory with none of them is not taken for a model.
    for (const char* marker : MODEL_MARKERS)
        if (fs::exists(path / marker))
            return true;
    return false;
}

void _remove_stale_unpackings(const fs::path& model_dir) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    // Collected first and removed after the loop, so the directory is not changed while it is
    // being listed. A directory that cannot be opened ends the loop at once.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8text::from_path(it->path().filename());
        if (name.rfind(UNPACK_PREFIX, 0) != 0)
            continue;
        // The owner's process id leads the suffix; older unpackings have none.
        const std::string rest = name.substr(std::string_view(UNPACK_PREFIX).size());
        int pid = 0;
        // A number counts as an owner only when a "-" follows it: "1234-ab" belongs to process
        // 1234, while "1234" or "ab" has no known owner and is judged by age alone.
        const auto [end_of_pid, error] =
            std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        const bool owned = error == std::errc() && end_of_pid != rest.data() &&
                           end_of_pid < rest.data() + rest.size() && *end_of_pid == '-';
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        // After a day an unpacking goes even if a process with that number is running, since
        // numbers are reused. If the time cannot be read, it does not count as old.
        const bool old = !time_ec && now - written > std::chrono::hours(24);
        if (old || (owned && !platform::process_alive(pid)))
            stale.push_back(it->path());
    }
    for (const auto& dir : stale)
        _remove_tree(dir);
}

bool _lang_matches(const std::string& name, const std::string& lang) {
    const ModelEntry* e = registry_entry(lang);
    if (!e)
        return false;
    // Whole names are compared, so a model unpacked under a name not in the registry is never
    // found by language, only by a search without one.
    return (e->small && *e->small == name) || (e->large && *e->large == name);
}

std::optional<fs::path> find_model(const std::optional<std::vector<fs::path>>& model_dir,
                                   const std::optional<std::string>& lang,
                                   const std::optional<std::string>& size) {
    // The first directory with a fitting model wins, even if a later one holds a larger model.
    for (const auto& place : _as_dirs(model_dir))
        if (auto found = _find_in_dir(place, lang, size))
            return found;
    return std::nullopt;
}

std::optional<fs::path> _find_in_dir(const fs::path& model_dir,
                                     const std::optional<std::string>& lang,
                                     const std::optional<std::string>& size) {
    // A path that is itself a model is returned as it is, whatever language and size were asked
    // for: the caller has pointed at it directly.
    if (_is_model_dir(model_dir))
        return model_dir;
    if (!fs::is_directory(model_dir))
        return std::nullopt;
    // Done before the listing, so abandoned unpackings are not among the candidates. A search may
    // therefore delete directories.
    _remove_stale_unpackings(model_dir);
    // An empty language or size switches off its filter, so a search with neither considers all
    // the models here.
    const std::string code = utf8text::lower(lang.value_or(""));
    const std::string wanted = size.value_or("");

    struct Candidate {
        // 0 for small and 1 for large; compared before the name.
        int kind;
        std::string name;
        fs::path path;
    };
    std::vector<Candidate> found;
    for (const auto& entry : fs::directory_iterator(model_dir)) {
        if (!entry.is_directory())
            continue;
        const std::string name = utf8text::from_path(entry.path().filename());
        if (!contains(name, "vosk-model") || contains(name, "recasepunc"))
            continue;
        if (!_is_model_dir(entry.path()))
            continue;
        if (!code.empty() && !_lang_matches(name, code))
            continue;
        // The size is read from the name alone: whatever does not say "small" counts as large.
        const bool small = contains(name, "small");
        if (wanted == "small" && !small)
            continue;
        if (wanted == "large" && small)
            continue;
        found.push_back({small ? 0 : 1, name, entry.path()});
    }
    if (found.empty())
        return std::nullopt;
    auto best =
        std::max_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
            // Large goes before small, then the later name in text order. With both Russian models
            // present and no size asked for, kind 1 beats kind 0 and "vosk-model-ru-0.42" is
            // taken.
            return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
        });
    return model_dir / best->path.filename();
}

fs::path _writable_model_dir(const fs::path& preferred) {
    try {
        fs::create_directories(preferred);
        // Writing a real file settles the question, as permissions alone do not show a read-only
        // or full disk.
        const fs::path probe = preferred / ("." + utf8text::lower(brand::NAME()) + "-write-probe");
        {
            // The inner block closes the file before it is removed, because Windows refuses to
            // delete a file opened this way.
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out)
                throw fs::filesystem_error("не удалось записать пробный файл", probe,
                                           std::make_error_code(std::errc::permission_denied));
        }
        fs::remove(probe);
        return preferred;
    } catch (const fs::filesystem_error&) {
        // There is nowhere left to fall back to, so the caller gets the error itself. For other
        // directories the download directory is created and returned, and the caller must use the
        // returned path, not the one it passed.
        if (preferred == DOWNLOAD_MODEL_DIR())
            throw;
        fs::create_directories(DOWNLOAD_MODEL_DIR());
        return DOWNLOAD_MODEL_DIR();
    }
}

std::optional<fs::path> model_path(const std::string& lang, const std::optional<std::string>& size,
                                   const ModelDirs& model_dir) {
    return find_model(model_dir, lang, size);
}

bool is_installed(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                  const std::optional<std::string>& size) {
    const ModelEntry* e = registry_entry(utf8text::lower(lang.value_or("")));
    // Without a size, or with one the registry lacks for this language, the answer is no before
    // the disk is looked at.
    if (!e || !size || !e->of(*size))
        return false;
    return find_model(model_dir, lang, size).has_value();
}

bool _can_receive_download(const fs::path& dir) {
    fs::path p = dir;
    std::error_code ec;
    while (true) {
        const auto st = fs::symlink_status(p, ec);
        if (ec)
            return false; // cannot even be examined
        if (fs::exists(st))
            break;
        fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
        if (parent == p)
            return false;
        p = parent;
    }
    // Something that exists but is no directory, such as a plain file, cannot take a download.
    if (!fs::is_directory(p, ec))
        return false;
    return platform::writable_directory(p);
}

#ifndef _WIN32
// ---- This system's calls (Windows has its own, models_win.cpp) -------------------------

bool platform::writable_directory(const fs::path& dir) {
    // Creating entries needs both write and search permission. AT_EACCESS asks for the effective
    // user, the one file operations run as, where a plain access() would ask for the real one.
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

int platform::process_id() {
    return static_cast<int>(::getpid());
}

bool platform::process_alive(int pid) {
    // Signal 0 delivers nothing and just checks that the process exists; EPERM means it does but
    // belongs to someone else. Zero and negative numbers are refused first, as kill() takes them
    // for groups of processes.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool platform::engine_needs_ascii_path() {
    return false;
}

void platform::create_junction(const fs::path&, const fs::path&) {
    // Throws instead of doing nothing, so a caller cannot go on as if the junction existed.
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "каталожные переходы есть только в Windows");
}

bool platform::remove_junction(const fs::path&) {
    // No junctions exist here, so nothing was removed.
    return false;
}
#endif

} // namespace orthavel::models
