/*
 * Finds, downloads, unpacks, checks, lists, deletes and loads VOSK speech models, going by a
 * built-in table of language codes and archive names. A load searches the model directories first;
 * on a miss the archive is fetched over HTTPS into a .part file, unpacked into a staging
 * directory, checked for its required parts and renamed into place. The model is then opened while
 * a second thread reports the time taken. The standard directories are worked out once, on first
 * use, and kept, so set_installed_build has to be called before any of them is asked for.
 */
#include "orthavel/core/models.h"

#include "orthavel/core/brand.h"
#include "orthavel/core/console.h"
#include "orthavel/core/dynlib.h"
#include "orthavel/core/zipnames.h"

#include <QCryptographicHash>
#include <QString>

#include "orthavel/core/curl_lib.h"
#include "orthavel/core/utf8text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

#ifndef ORTHAVEL_MODELS_BASE
// A build may define its own address before this point. MODELS_BASE still puts the host named in
// the environment ahead of it.
#define ORTHAVEL_MODELS_BASE "https://alphacephei.com/vosk/models"
#endif

namespace orthavel::models {

namespace {

// Qt does the lowering because it works on characters: Cyrillic letters are lowered as well, which
// a bytewise tolower could not do with their UTF-8 bytes.
std::string lower(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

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

// Widths are counted in bytes, which equals characters for the ASCII codes and sizes padded here.
// Text that is already wide enough is returned uncut.
std::string pad_right(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

fs::path home_dir() {
    return brand::app_home().parent_path();
}

// For a file error the text is put together from the error code and the first path, so that the
// path is converted by from_path like the other paths printed here. Any other exception gives its
// own text.
std::string error_text(const std::exception& e) {
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::string text = fe->code().message();
        if (!fe->path1().empty())
            text += ": " + utf8text::from_path(fe->path1());
        return text;
    }
    return e.what();
}

bool writable_directory(const fs::path& dir) {
#ifdef _WIN32
    return _waccess(dir.c_str(), 2) == 0;
#else
    // Creating an entry in a directory takes both the write and the search permission. AT_EACCESS
    // asks for the effective user, which is the one file creation is checked against.
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
#endif
}

int process_id() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(::getpid());
#endif
}

#ifdef _WIN32
// Our own layout of a mount-point reparse record (the kind a directory junction is).
struct MountPointRecord {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    // These offsets and lengths are in bytes, the offsets counted from the start of buffer; the
    // lengths leave out the closing zeros.
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    // Holds both names, one after the other, each with a closing zero. The real room comes from
    // the allocation in create_junction, not from this declared size.
    WCHAR buffer[1];
};

// A reparse record can only be attached to an existing directory, hence the empty one made first.
// When opening or marking it fails, that directory is removed again, so that no plain empty
// directory is left posing as a link.
void create_junction(const fs::path& link, const fs::path& target) {
    fs::create_directory(link);
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const std::wstring print = target.wstring();
    // For the target C:\m the print name has 4 characters and the substitute 8, so chars is 8 + 1
    // + 4 + 1 = 14. With 16 header bytes the record takes 44 bytes; data_length is 36,
    // substitute_length 16, print_offset 18 and print_length 8.
    const size_t chars = substitute.size() + 1 + print.size() + 1;
    const size_t header = offsetof(MountPointRecord, buffer);
    std::vector<char> raw(header + chars * sizeof(WCHAR), 0);
    auto* rec = reinterpret_cast<MountPointRecord*>(raw.data());
    rec->tag = IO_REPARSE_TAG_MOUNT_POINT;
    // The tag, this length field and the reserved word are not counted: 4 + 2 + 2 = 8 bytes.
    rec->data_length = static_cast<WORD>(raw.size() - 8);
    rec->substitute_offset = 0;
    rec->substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    rec->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
    rec->print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(rec->buffer, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(rec->buffer + substitute.size() + 1, print.c_str(),
                (print.size() + 1) * sizeof(WCHAR));
    // Backup semantics are what lets CreateFileW open a directory at all; the reparse flag opens
    // the directory itself instead of following a link in its place.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        RemoveDirectoryW(link.c_str());
        throw fs::filesystem_error("не удалось открыть каталог перехода", link,
                                   std::error_code(static_cast<int>(err), std::system_category()));
    }
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, raw.data(),
                                    static_cast<DWORD>(raw.size()), nullptr, 0, &returned, nullptr);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) {
        RemoveDirectoryW(link.c_str());
        throw fs::filesystem_error("не удалось создать переход каталога", link, target,
                                   std::error_code(static_cast<int>(err), std::system_category()));
    }
}
#endif

// The standard directories as they stood at one moment. The public accessors return references
// into the newest set, so a set must not be changed once it is in g_fixed.
struct Fixed {
    fs::path data_root;
    fs::path default_model_dir;
    fs::path download_model_dir;
    fs::path default_output_dir;
};

// Guards g_fixed. The first call of fixed() runs make_fixed with this mutex held, and that may
// take g_exe_mutex; code holding g_exe_mutex must therefore not call fixed(), or two threads could
// block each other.
std::mutex g_fixed_mutex;
// Old values stay alive after a reset, so references handed out earlier stay valid.
std::vector<std::unique_ptr<Fixed>> g_fixed;

std::atomic<bool> g_installed{false};
std::mutex g_exe_mutex;
// Stands in for the real program directory when set. It still counts only in an installed build,
// as install_dir_now tests g_installed first.
std::optional<fs::path> g_exe_dir_for_tests;

std::optional<fs::path> install_dir_now();

// Prefers the models directory beside an installed program, provided it exists. The data root
// comes in as an argument because make_fixed may call this with g_fixed_mutex held: asking
// DATA_ROOT for it would lock that mutex a second time.
fs::path model_dir_to_read_under(const fs::path& data_root) {
    if (auto dir = install_dir_now()) {
        fs::path bundled = *dir / "models";
        std::error_code ec;
        if (fs::is_directory(bundled, ec))
            return bundled;
    }
    return data_root / "models";
}

std::unique_ptr<Fixed> make_fixed() {
    auto f = std::make_unique<Fixed>();
    f->data_root = brand::app_home();
    // Settled at this moment. A models directory that appears beside the program later changes the
    // answer of _model_dir_to_read, which looks each time, but not DEFAULT_MODEL_DIR.
    f->default_model_dir = model_dir_to_read_under(f->data_root);
    f->download_model_dir = f->data_root / "models";
    f->default_output_dir = brand::app_home();
    return f;
}

// The reference stays valid after the lock is released because the vector holds pointers: growing
// it moves the pointers, not the sets they lead to.
const Fixed& fixed() {
    std::lock_guard lock(g_fixed_mutex);
    if (g_fixed.empty())
        g_fixed.push_back(make_fixed());
    return *g_fixed.back();
}

// No value means that this is not an installed build or that the program's directory is unknown;
// the callers then work with the data directory alone.
std::optional<fs::path> install_dir_now() {
    if (!g_installed.load())
        return std::nullopt;
    std::optional<fs::path> exe;
    {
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
    // Links are resolved where possible. A directory that cannot be resolved is used as given, so
    // the installation is not lost over it.
    fs::path resolved = fs::canonical(*exe, ec);
    return ec ? *exe : resolved;
}

} // namespace

// ---- Registry --------------------------------------------------------------------------

const std::optional<std::string>& ModelEntry::of(std::string_view size) const {
    // The result is a reference, so "no such size" needs an object that outlives the call. Any
    // text other than the two size names ends here as well.
    static const std::optional<std::string> none;
    if (size == "small")
        return small;
    if (size == "large")
        return large;
    return none;
}

// A name has to match both the archive's file name without .zip and the top directory inside it:
// model_url builds the address from it, and _extract_verified looks for a directory called that.
// No value means that the language lacks this size. The row order is the order in which
// installed_langs answers; known_langs sorts a copy of the codes.
const std::vector<ModelEntry>& MODELS() {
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

// The comparison is exact. available_sizes, model_name and is_installed lower the code beforehand,
// while is_known_lang passes it on as it is, so "RU" is unknown there. The pointer stays valid for
// the whole run, as the table is a static constant.
const ModelEntry* registry_entry(std::string_view code) {
    for (const auto& e : MODELS())
        if (e.lang == code)
            return &e;
    return nullptr;
}

bool is_known_lang(const std::string& code) {
    return registry_entry(code) != nullptr;
}

// The order counts: tables and lists show the small size first, and list_installed relies on it
// when it settles on one path per language.
const std::vector<std::string>& SIZES() {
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

// The environment is read on each call, so a change applies from the next address on. The value
// has to include its scheme, and fetch_once accepts https only. Closing slashes are dropped to
// avoid a doubled one before the path; an unset or empty variable gives the built-in address.
std::string MODELS_BASE() {
    const char* host = std::getenv(MODEL_HOST_ENV);
    if (host && *host) {
        std::string base = host;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        return base + "/vosk/models";
    }
    return std::string(DEFAULT_MODELS_BASE());
}

// Adds a newer set, which fixed() hands out from then on. A test that changes the program
// directory or the installed flag has to call this afterwards for the stored directories to
// follow.
void _reset_for_tests() {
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

// An unknown, blank or absent code gives an empty list, not an error. "ru" gives small and large,
// "pl" only small.
std::vector<std::string> available_sizes(const std::optional<std::string>& lang) {
    std::vector<std::string> out;
    const ModelEntry* e = registry_entry(lower(lang.value_or("")));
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

// The counterpart of available_sizes, so an unknown code counts as missing both sizes.
std::vector<std::string> missing_sizes(const std::optional<std::string>& lang) {
    auto have = available_sizes(lang);
    std::vector<std::string> out;
    for (const auto& s : SIZES())
        if (std::find(have.begin(), have.end(), s) == have.end())
            out.push_back(s);
    return out;
}

// Where available_sizes stays silent, this throws ModelNotAvailableError and says why: no
// language, an unknown one, or a size it lacks. Asking for "pl" in "large" gives a message that
// names the small model, vosk-model-small-pl-0.22, as the one to be had.
std::string model_name(const std::optional<std::string>& lang, const std::string& size) {
    const std::string codes = joined(known_langs(), ", ");
    const bool blank = !lang || utf8text::strip(*lang).empty();
    if (blank)
        throw ModelNotAvailableError("Язык не указан. Доступны: " + codes);
    const std::string code = lower(*lang);
    const ModelEntry* e = registry_entry(code);
    if (!e)
        throw ModelNotAvailableError("Неизвестный язык '" + code + "'. Доступны: " + codes);
    if (const auto& name = e->of(size))
        return *name;
    const std::string other = size == "small" ? "large" : "small";
    std::string message = "Для языка '" + code + "' нет модели размера '" + size + "'.";
    if (const auto& other_name = e->of(other))
        message += " Доступен '" + other + "' (" + *other_name + ").";
    else
        message += " Для этого языка в реестре только другой размер.";
    throw ModelNotAvailableError(message);
}

// model_name throws before any address is formed, so a result always belongs to a row of the
// table. download_model later cuts the archive's file name out again after the last slash, which
// is why nothing may follow .zip.
std::string model_url(const std::optional<std::string>& lang, const std::string& size) {
    std::string name = model_name(lang, size);
    return MODELS_BASE() + "/" + name + ".zip";
}

// One line per language in alphabetical order, each with both sizes. For "pl" the small cell holds
// its archive name and the large one says that the registry has none; the code then appears again
// in the closing list of languages with a single size.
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
            cells.push_back(pad_right(s, 5) + " = " +
                            (name ? *name : std::string("нет в реестре")));
        }
        if (present == 1)
            single.push_back(code);
        lines.push_back("  " + pad_right(code, 7) + " " + joined(cells, "   "));
    }
    if (!single.empty()) {
        lines.emplace_back();
        lines.push_back("Только один размер: " + joined(single, ", "));
    }
    lines.emplace_back();
    // The sample command takes the first code of the sorted list, "ar" with the present table, so
    // that it names a language that exists.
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
    std::lock_guard lock(g_exe_mutex);
    g_exe_dir_for_tests = std::move(dir);
}

std::optional<fs::path> _install_dir() {
    return install_dir_now();
}

// Looks at the disk on each call, unlike DEFAULT_MODEL_DIR, so a directory created or removed
// during the run is noticed.
fs::path _model_dir_to_read() {
    return model_dir_to_read_under(DATA_ROOT());
}

// Does not ask whether the directory exists, unlike _model_dir_to_read. _as_dirs only needs the
// path to compare with.
std::optional<fs::path> bundled_model_dir() {
    if (auto dir = _install_dir())
        return *dir / "models";
    return std::nullopt;
}

// The order is the priority of a search: the installation's models come before the downloaded
// ones. Without an installation both candidates are the same path, and the test keeps just one of
// them.
std::vector<fs::path> model_dirs() {
    std::vector<fs::path> out;
    for (const fs::path& candidate : {_model_dir_to_read(), DOWNLOAD_MODEL_DIR()})
        if (std::find(out.begin(), out.end(), candidate) == out.end())
            out.push_back(candidate);
    return out;
}

// No value stands for the standard directories, whereas an empty list stays empty and finds
// nothing. A list of several is taken as it is; only a single directory may get the download
// directory added. The comparison with bundled_model_dir also holds without an installation, since
// an empty optional differs from every path.
std::vector<fs::path> _as_dirs(const ModelDirs& model_dir) {
    if (!model_dir)
        return model_dirs();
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

// One marker is enough to recognise a model here, while validate_model_dir asks for all required
// parts after unpacking. A path that does not exist or is a plain file is simply no model.
bool _is_model_dir(const fs::path& path) {
    if (!fs::is_directory(path))
        return false;
    for (const char* marker : MODEL_MARKERS)
        if (fs::exists(path / marker))
            return true;
    return false;
}

// Whole names are compared, so a model of a version that the table does not list belongs to no
// language: vosk-model-small-ru-0.4 is not found as "ru". The code has to be in lower case
// already.
bool _lang_matches(const std::string& name, const std::string& lang) {
    const ModelEntry* e = registry_entry(lang);
    if (!e)
        return false;
    return (e->small && *e->small == name) || (e->large && *e->large == name);
}

// The first directory with a match ends the search. With no size given, a small model in an
// earlier directory therefore wins over a large one in a later directory.
std::optional<fs::path> find_model(const std::optional<std::vector<fs::path>>& model_dir,
                                   const std::optional<std::string>& lang,
                                   const std::optional<std::string>& size) {
    for (const auto& place : _as_dirs(model_dir))
        if (auto found = _find_in_dir(place, lang, size))
            return found;
    return std::nullopt;
}

std::optional<fs::path> _find_in_dir(const fs::path& model_dir,
                                     const std::optional<std::string>& lang,
                                     const std::optional<std::string>& size) {
    // A directory that is a model itself is returned at once, whatever language and size were
    // asked for. This lets a caller pass the path of one model instead of a directory of models.
    if (_is_model_dir(model_dir))
        return model_dir;
    if (!fs::is_directory(model_dir))
        return std::nullopt;
    // An empty code switches the language test off, and a size other than the two known names
    // filters nothing.
    const std::string code = lower(lang.value_or(""));
    const std::string wanted = size.value_or("");

    struct Candidate {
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
        // The size is read from the directory's name, not from its contents: whatever does not say
        // "small" counts as large.
        const bool small = contains(name, "small");
        if (wanted == "small" && !small)
            continue;
        if (wanted == "large" && small)
            continue;
        found.push_back({small ? 0 : 1, name, entry.path()});
    }
    if (found.empty())
        return std::nullopt;
    // Large ranks above small, and among equals the greater name wins by plain text order, in
    // which "0.9" stands above "0.22". With a language given, at most one name per size gets this
    // far, so the names only decide when none was given.
    auto best =
        std::max_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
            return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
        });
    // Put together from model_dir as the caller gave it, so the result keeps that spelling of the
    // path.
    return model_dir / best->path.filename();
}

// Writes a real file, because only that shows whether a download could be stored there. Any file
// error leads to the standard download directory instead; if that was the preferred one already,
// nothing is left to fall back on and the error goes to the caller.
fs::path _writable_model_dir(const fs::path& preferred) {
    try {
        fs::create_directories(preferred);
        const fs::path probe = preferred / ("." + lower(brand::NAME()) + "-write-probe");
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out)
                throw fs::filesystem_error("не удалось записать пробный файл", probe,
                                           std::make_error_code(std::errc::permission_denied));
        }
        // The inner block has closed the file by now; Windows would refuse to delete it while it
        // is open.
        fs::remove(probe);
        return preferred;
    } catch (const fs::filesystem_error&) {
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

// A size has to be named, and the table has to offer it for the language. Without this test a
// directory that is a model itself would pass for any code, since _find_in_dir returns it without
// looking at the language.
bool is_installed(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                  const std::optional<std::string>& size) {
    const ModelEntry* e = registry_entry(lower(lang.value_or("")));
    if (!e || !size || !e->of(*size))
        return false;
    return find_model(model_dir, lang, size).has_value();
}

// Unlike _writable_model_dir this neither creates nor writes anything, so _as_dirs can ask it
// during a mere lookup.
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
    // is_directory follows links: a link to a directory qualifies, while a dangling link or a
    // plain file does not.
    if (!fs::is_directory(p, ec))
        return false;
    return writable_directory(p);
}

// ---- Download --------------------------------------------------------------------------

namespace {

// The HTTPS client; a missing one stops the request with its install hint.
const curl_lib::Api& http() {
    try {
        return curl_lib::api();
    } catch (const dynlib::LibraryMissing& e) {
        throw errors::StopRequest(e.what());
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_lib::api().easy_cleanup(c); }
};

// Header lines arrive with their closing CR and LF, which go here as blanks. The cast is needed
// because isspace is undefined for negative char values.
std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text.substr(b, e - b));
}

// Takes digits with an optional plus sign. Anything else, an empty text included, throws
// invalid_argument, which _fetch_archive treats as one failed attempt.
std::int64_t parse_length(const std::string& raw) {
    const std::string text = trim(raw);
    size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size())
        throw std::invalid_argument("недопустимая длина ответа: '" + raw + "'");
    std::int64_t value = 0;
    // The bound is tested before multiplying, so the value cannot overflow. It is
    // 922337203685477579: times ten plus a 9 gives 9223372036854775799, just below the largest
    // 64-bit number, and a value above the bound is refused if another digit follows.
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || value > (INT64_MAX - 9) / 10)
            throw std::invalid_argument("недопустимая длина ответа: '" + raw + "'");
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void say(const std::string& text, bool newline = true) {
    if (newline)
        console::line(console::Stream::out, text);
    else
        console::write(console::Stream::out, text);
}

// The state of one attempt, shared by fetch_once and both callbacks of the HTTP client. The header
// lines fill status and headers, begin_body judges them once, and the body then passes through
// pending into chunk, which writes, counts and reports it.
struct Transfer {
    std::string url;
    std::ofstream* out = nullptr;
    const DownloadProgress* progress = nullptr;
    const StopFlag* stop = nullptr;
    long status = 0;
    std::map<std::string, std::string> headers; // of the latest response, names in lower case
    bool started = false;
    std::int64_t received = 0;
    // The expected length in bytes. Zero means unknown and switches off both the printed
    // percentage and the length test in _fetch_archive.
    std::int64_t total = 0;
    // Starts below zero so that 0% is printed too.
    int last_pct = -1;
    std::string pending;
    std::exception_ptr error;

    // Runs for each piece of the body and once more after the transfer, but acts only the first
    // time. It waits for the body because a redirect brings a response of its own first, whose
    // status and headers are not the final ones.
    void begin_body() {
        if (started)
            return;
        started = true;
        if (status >= 400)
            throw DownloadError("ошибка HTTP " + std::to_string(status) + ": " + url);
        auto enc = headers.find("content-encoding");
        if (enc != headers.end() && !enc->second.empty()) {
            // The client hands over decoded bytes, while Content-Length counts the encoded ones.
            // Comparing the two would make a complete download look broken.
            total = 0;
        } else {
            auto len = headers.find("content-length");
            total = (len == headers.end() || len->second.empty()) ? 0 : parse_length(len->second);
        }
    }

    void chunk(std::string_view data) {
        if (data.empty())
            return;
        // The stop flag is read here, before a piece is written. Cancelling therefore takes effect
        // with the next piece, and nothing more reaches the file.
        if (stop && stop->load())
            throw DownloadCancelled();
        out->write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!*out)
            throw fs::filesystem_error("не удалось записать файл",
                                       std::make_error_code(std::errc::io_error));
        received += static_cast<std::int64_t>(data.size());
        if (progress && *progress) {
            (*progress)(received, total);
        } else if (total != 0) {
            // With 5242880 of 41943040 bytes the exact share is 12.5, so 12% and 5 МБ are shown.
            // The carriage return makes each report overwrite the last one, and a new one is
            // printed only when the whole number changes.
            const int pct = static_cast<int>(received * 100 / total);
            if (pct != last_pct) {
                last_pct = pct;
                char line[64];
                std::snprintf(line, sizeof line, "\r  %3d%%  (", pct);
                say(line + std::to_string(received >> 20) + " МБ)", false);
            }
        }
    }

    // Regroups the client's pieces, whose sizes vary, into equal ones, so that progress and the
    // stop flag are handled at a steady rate. A rest shorter than DOWNLOAD_CHUNK stays in pending
    // for fetch_once to write at the end.
    void flush_full_chunks() {
        while (pending.size() >= DOWNLOAD_CHUNK) {
            chunk(std::string_view(pending).substr(0, DOWNLOAD_CHUNK));
            pending.erase(0, DOWNLOAD_CHUNK);
        }
    }
};

// Called with one header line at a time, which has no closing zero, hence the explicit length.
// Names are stored in lower case, because servers differ in spelling and begin_body looks them up
// that way.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A status line opens a new response, so what a redirect sent before it is forgotten; its
        // Content-Length would otherwise be taken for that of the archive. "HTTP/1.1 200 OK" gives
        // 200, the three characters after the first space.
        t->headers.clear();
        const size_t sp = line.find(' ');
        t->status = sp == std::string_view::npos
                        ? 0
                        : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name = trim(line.substr(0, colon));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t->headers[name] = trim(line.substr(colon + 1));
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        t->begin_body();
        t->pending.append(data, n);
        t->flush_full_chunks();
        return n;
    } catch (...) {
        // No exception crosses the C library; it is raised again after the transfer.
        t->error = std::current_exception();
        // Any count other than n makes libcurl end the transfer with a write error. fetch_once
        // looks at t.error before that code, so the real cause is the one reported.
        return 0;
    }
}

void fetch_once(Transfer& t) {
    std::unique_ptr<CURL, CurlDeleter> curl(http().easy_init());
    if (!curl)
        throw DownloadError("не удалось создать HTTPS-клиент");
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_lib::setopt(c, CURLOPT_URL, t.url.c_str());
    // The first list covers the given address, the second one redirects, so a redirect to plain
    // http fails instead of being followed.
    curl_lib::setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_lib::setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_lib::setopt(c, CURLOPT_MAXREDIRS, 30L);
    curl_lib::setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_lib::setopt(c, CURLOPT_CONNECTTIMEOUT, DOWNLOAD_TIMEOUT_S);
    // There is no limit on the total time, as a large archive may take long. The transfer is given
    // up only when it stays below one byte per second for DOWNLOAD_TIMEOUT_S seconds.
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_lib::setopt(c, CURLOPT_LOW_SPEED_TIME, DOWNLOAD_TIMEOUT_S);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_lib::setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_lib::setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(error));
    curl_lib::setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_lib::setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    curl_lib::setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_lib::setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // Names a certificate file to be used in place of the client's default one; an unset or empty
    // variable changes nothing.
    const char* ca = std::getenv(CA_BUNDLE_ENV);
    if (ca && *ca)
        curl_lib::setopt(c, CURLOPT_CAINFO, ca);
    const CURLcode rc = http().easy_perform(c);
    if (t.error)
        std::rethrow_exception(t.error);
    // A body cut short ends like a complete one; the length check below names the loss.
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
        throw DownloadError(error[0] ? error : http().easy_strerror(rc));
    // A response without a body never reaches on_body, and an HTTP error in it would go unnoticed
    // without this call. The rest shorter than a full piece is written after it.
    t.begin_body();
    if (!t.pending.empty()) {
        t.chunk(t.pending);
        t.pending.clear();
    }
}

} // namespace

// Every attempt starts from nothing: the file is truncated and a new Transfer counts from zero.
// Failures are retried without a pause, and the text of the last one goes into the final
// StopRequest. On return the file is complete as far as its length can tell; its contents are
// checked only by _extract_verified.
void _fetch_archive(const std::string& url, const fs::path& dest, int attempts,
                    const DownloadProgress& progress_cb, const StopFlag* stop_event) {
    std::string last_error;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        say("Скачиваю: " + url);
        try {
            Transfer t;
            t.url = url;
            t.progress = &progress_cb;
            t.stop = stop_event;
            {
                std::ofstream out(dest, std::ios::binary | std::ios::trunc);
                if (!out)
                    throw fs::filesystem_error("не удалось создать файл", dest,
                                               std::make_error_code(std::errc::permission_denied));
                t.out = &out;
                fetch_once(t);
                // Closed by hand because closing writes out what is still buffered. The destructor
                // would do the same but hide a failure, such as a full disk.
                out.close();
                if (!out)
                    throw fs::filesystem_error("не удалось записать файл", dest,
                                               std::make_error_code(std::errc::io_error));
            }
            // Ends the percentage line, which is drawn without a line break. With a callback no
            // such line was printed.
            if (!progress_cb)
                say("", true);
            // A known length has to be met exactly. With an unknown one, only an empty file can be
            // told from a good one, which the next test does.
            if (t.total != 0 && t.received != t.total)
                throw DownloadError("скачано " + std::to_string(t.received) + " байт, ожидалось " +
                                    std::to_string(t.total) + " — обрыв");
            if (t.received == 0)
                throw DownloadError("пустой ответ сервера");
            return;
        } catch (const DownloadCancelled&) {
            // Caught ahead of the general handler, so that a cancelled download is not taken for a
            // failure and tried again.
            throw;
        } catch (const std::exception& e) {
            // Network and server errors, file errors and an unreadable length are worth another
            // attempt. Any other exception would only repeat itself and goes straight to the
            // caller.
            const bool retried = dynamic_cast<const DownloadError*>(&e) ||
                                 dynamic_cast<const std::system_error*>(&e) ||
                                 dynamic_cast<const std::invalid_argument*>(&e);
            if (!retried)
                throw;
            last_error = error_text(e);
            std::error_code ec;
            fs::remove(dest, ec);
            if (attempt < attempts)
                say("  не получилось (" + last_error + "), попытка " + std::to_string(attempt) +
                    "/" + std::to_string(attempts) + "…");
        }
    }
    throw errors::StopRequest("Не удалось скачать модель: " + last_error);
}

// Returns the model's directory, fetching it only if the search finds none. The place to write is
// settled first and may differ from the one asked for, so callers have to use the returned path
// instead of building their own.
fs::path download_model(const std::string& lang, const std::string& size,
                        const ModelDirs& model_dir, const DownloadProgress& progress_cb,
                        const StopFlag* stop_event) {
    // Only a single directory counts as a wish where to put the model. With none or several given,
    // the download goes to the standard directory.
    const fs::path preferred =
        (model_dir && model_dir->size() == 1) ? model_dir->front() : DOWNLOAD_MODEL_DIR();
    const fs::path target = _writable_model_dir(preferred);
    if (auto found = find_model(model_dir, lang, size)) {
        say("Модель уже установлена: " + utf8text::from_path(*found));
        return *found;
    }
    const std::string url = model_url(lang, size);
    fs::create_directories(target);
    const std::string archive_file = url.substr(url.rfind('/') + 1);
    const std::string name = model_name(lang, size);
    // The archive keeps the ending .part all along, as it is only a stage on the way and is
    // removed after unpacking too.
    const fs::path part = target / utf8text::to_path(archive_file + ".part");
    try {
        _fetch_archive(url, part, DOWNLOAD_ATTEMPTS, progress_cb, stop_event);
        _extract_verified(part, target, name);
    } catch (...) {
        // Reached on every failure, cancelling included. An error in deleting is ignored, so that
        // the first exception is the one that goes on.
        std::error_code ec;
        fs::remove(part, ec);
        throw;
    }
    std::error_code ec;
    fs::remove(part, ec);
    const fs::path result = target / utf8text::to_path(name);
    say("Модель готова: " + utf8text::from_path(result));
    return result;
}

// ---- Unpacking -------------------------------------------------------------------------

namespace {

// The time and the process number keep separate processes apart, and the counter separates calls
// within one. Names may still clash, which is why _extract_verified tries again.
std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream out;
    out << std::hex
        << (static_cast<unsigned long long>(now) ^
            (static_cast<unsigned long long>(process_id()) << 20))
        << counter.fetch_add(1);
    return out.str();
}

} // namespace

// Never reports a failure, so something may remain, for example a file in use. The status is taken
// without following links: a symbolic link is deleted itself, and what it points to stays
// untouched.
void _remove_tree(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return;
    if (fs::is_directory(st)) {
        // The children are collected before the first one is deleted, as it is unspecified whether
        // an iterator notices entries removed during its run.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        for (const auto& child : children)
            _remove_tree(child);
    }
    fs::remove(path, ec);
}

// The order protects a model that is already there: it is removed only after the new one has been
// unpacked and found complete. The staging directory lies inside model_dir so that the final
// rename stays within one file system, where it moves no data.
void _extract_verified(const fs::path& zip_path, const fs::path& model_dir,
                       const std::string& archive_name) {
    say("Распаковка...");
    const fs::path final_dir = model_dir / utf8text::to_path(archive_name);
    // Unpacked beside the final place and moved there only once complete, so that a broken
    // or hostile archive never leaves anything among the models.
    fs::path staging;
    for (int i = 0;; ++i) {
        staging = model_dir / (".unpack-" + random_suffix());
        // Returns false when the name is taken, which leads to another try, so a directory of some
        // other run is never shared. Other errors throw at once. After 102 taken names the loop
        // gives up.
        if (fs::create_directory(staging))
            break;
        if (i > 100)
            throw fs::filesystem_error("не удалось создать временный каталог", staging,
                                       std::make_error_code(std::errc::file_exists));
    }
    // Runs on success as well: the model has been moved out by then, and the staging directory
    // goes with whatever else the archive held.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { _remove_tree(dir); }
    } cleanup{staging};

    try {
        zipnames::ZipReader archive(zip_path);
        zipnames::extract_members(archive, staging, MAX_UNPACKED_BYTES);
    } catch (const zipnames::BadZipFile& e) {
        throw errors::StopRequest(std::string("Архив модели повреждён: ") + e.what());
    } catch (const zipnames::UnsafeMember& e) {
        throw errors::StopRequest(std::string("Небезопасный путь в архиве модели: ") + e.what());
    }
    // The archive has to contain a directory with the name from the table. If it has another one,
    // this path does not exist, and all required parts are reported as missing.
    const fs::path unpacked = staging / utf8text::to_path(archive_name);
    const auto missing = validate_model_dir(unpacked);
    if (!missing.empty())
        throw errors::StopRequest(
            "Модель распаковалась не полностью, недостают: " + joined(missing, ", ") +
            " (в старой раскладке VOSK те же файлы лежат в корне модели: "
            "final.mdl, mfcc.conf, word_boundary.int, *.fst)");
    _remove_tree(final_dir);
    fs::rename(unpacked, final_dir);
}

// ---- Installed models ------------------------------------------------------------------

namespace {

std::u32string code_points(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdU32String();
}

// File names on Windows ignore case, so both sides are folded there. Elsewhere a character matches
// only itself.
char32_t fold(char32_t c) {
#ifdef _WIN32
    return QString::fromUcs4(&c, 1).toCaseFolded().toStdU32String().front();
#else
    return c;
#endif
}

// Matches the pattern from position pi against the name from position ni; true only if both are
// used up together. Each branch consumes one character of the name, except for the star, which
// calls this function again for what follows it.
bool match_at(const std::u32string& p, size_t pi, const std::u32string& n, size_t ni) {
    while (pi < p.size()) {
        const char32_t c = p[pi];
        if (c == U'*') {
            while (pi < p.size() && p[pi] == U'*')
                ++pi;
            if (pi == p.size())
                return true;
            // Tries every possible length for the star, the empty one included. With "*.fst" and
            // "HCLr.fst" the rest ".fst" fails at positions 0 to 3 and fits at 4.
            for (size_t k = ni; k <= n.size(); ++k)
                if (match_at(p, pi, n, k))
                    return true;
            return false;
        }
        if (ni >= n.size())
            return false;
        if (c == U'?') {
            ++pi;
            ++ni;
            continue;
        }
        if (c == U'[') {
            size_t j = pi + 1;
            bool negate = false;
            if (j < p.size() && p[j] == U'!') {
                negate = true;
                ++j;
            }
            size_t close = j;
            // A bracket right after the opening, or after the "!", belongs to the set, so "[]a]"
            // stands for "]" or "a".
            if (close < p.size() && p[close] == U']')
                ++close;
            while (close < p.size() && p[close] != U']')
                ++close;
            if (close >= p.size()) {
                // No closing bracket: a plain "[".
                if (fold(n[ni]) != fold(U'['))
                    return false;
                ++pi;
                ++ni;
                continue;
            }
            bool hit = false;
            const char32_t ch = fold(n[ni]);
            for (size_t k = j; k < close; ++k) {
                // A dash makes a range only with a character on both sides inside the brackets:
                // "[a-c]" takes a to c, while "[a-]" takes "a" or the dash itself.
                if (k + 2 < close && p[k + 1] == U'-') {
                    if (fold(p[k]) <= ch && ch <= fold(p[k + 2]))
                        hit = true;
                    k += 2;
                } else if (fold(p[k]) == ch) {
                    hit = true;
                }
            }
            // A plain set fails when nothing was hit, a negated one when something was. Both are
            // the case in which the two flags are equal.
            if (hit == negate)
                return false;
            pi = close + 1;
            ++ni;
            continue;
        }
        if (fold(c) != fold(n[ni]))
            return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

constexpr std::int64_t MIB = 1048576;

std::string normal_text(const fs::path& p) {
    // The platform's plain form: doubled separators and "." parts dropped, ".." kept.
    fs::path out = p.root_path();
    // A closing separator yields an empty part, which is dropped as well: "a//b/./c/" becomes
    // "a/b/c". A path with nothing left is shown as ".".
    for (const auto& part : p.relative_path())
        if (!part.empty() && part != ".")
            out /= part;
    if (out.empty())
        out = ".";
    return utf8text::from_path(out);
}

} // namespace

// Works on code points, so that "?" stands for one whole letter and not for one byte of a Cyrillic
// one.
bool _wildcard_match(std::string_view pattern, std::string_view name) {
    return match_at(code_points(pattern), 0, code_points(name), 0);
}

// A part without wildcards is a plain test for existence. Otherwise the pattern is followed one
// directory level at a time, and the first match on the last level settles it; what matches and
// how often does not matter.
bool _has_part(const fs::path& model_dir, const std::string& part) {
    if (part.find_first_of("*?[") == std::string::npos)
        return fs::exists(model_dir / utf8text::to_path(part));
    std::vector<std::string> levels;
    for (size_t start = 0;;) {
        const size_t end = part.find('/', start);
        levels.push_back(
            part.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<fs::path> current = {model_dir};
    for (size_t i = 0; i < levels.size(); ++i) {
        const bool last = i + 1 == levels.size();
        std::vector<fs::path> next;
        for (const auto& dir : current) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (!_wildcard_match(levels[i], utf8text::from_path(it->path().filename())))
                    continue;
                if (last)
                    return true;
                std::error_code dec;
                if (it->is_directory(dec))
                    next.push_back(it->path());
            }
        }
        current = std::move(next);
    }
    return false;
}

// A part may lie in its modern place or, as in older models, in the flat one; either will do. The
// modern name is reported when both are absent. An empty result means complete, and a directory
// that does not exist lacks every part.
std::vector<std::string> validate_model_dir(const fs::path& model_dir) {
    std::vector<std::string> missing;
    for (const auto& [modern, flat] : REQUIRED_MODEL_PARTS)
        if (!_has_part(model_dir, modern) && !_has_part(model_dir, flat))
            missing.emplace_back(modern);
    return missing;
}

// Whole mebibytes, rounded down: 1572864 bytes give 1, and anything below 1048576 gives 0. Zero
// also stands for a path that is no directory and for a failed reading, so it does not prove that
// the directory is empty.
std::int64_t dir_size_mb(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return 0;
    std::uintmax_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
        end;
    if (ec)
        return 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return 0;
        std::error_code sec;
        // Follows links to files. A target that does not exist, or a file deleted during the
        // count, is passed over; any other error gives up the whole sum, since a partial one would
        // mislead.
        const auto st = fs::status(it->path(), sec);
        if (sec) {
            if (sec == std::errc::no_such_file_or_directory)
                continue;
            return 0;
        }
        if (!fs::is_regular_file(st))
            continue;
        const std::uintmax_t size = fs::file_size(it->path(), sec);
        if (sec) {
            if (sec == std::errc::no_such_file_or_directory)
                continue;
            return 0;
        }
        total += size;
    }
    if (ec)
        return 0;
    return static_cast<std::int64_t>(total / MIB);
}

// A download directory may not exist yet, so the nearest existing directory above it is asked; it
// lies on the same volume. A relative name without a parent ends at the current directory.
std::int64_t free_space_mb(const fs::path& path) {
    fs::path p = path;
    while (!fs::exists(p)) {
        fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
        if (parent == p)
            break;
        p = parent;
    }
    std::error_code ec;
    const auto info = fs::space(p, ec);
    if (ec)
        return 0;
    // Takes the space open to this user, which may be less than all that is free on the volume.
    return static_cast<std::int64_t>(info.available / MIB);
}

// The names found in all directories are collected first and then compared with the table, so a
// language counts once however many copies exist. Models that the table does not list are left
// out.
std::vector<std::string> installed_langs(const ModelDirs& model_dir) {
    std::set<std::string> present;
    for (const auto& dir : _as_dirs(model_dir)) {
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = utf8text::from_path(entry.path().filename());
            if (!contains(name, "recasepunc") && _is_model_dir(entry.path()))
                present.insert(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& e : MODELS())
        if ((e.small && !e.small->empty() && present.count(*e.small)) ||
            (e.large && !e.large->empty() && present.count(*e.large)))
            out.push_back(e.lang);
    return out;
}

// Gives one row for every language of the table, installed or not; absent sizes have no path and 0
// MB. Each size is looked up by its exact name, and the first directory that has it wins, so a
// second copy elsewhere is neither shown nor counted.
std::vector<InstalledModel> list_installed(const ModelDirs& model_dir) {
    const auto dirs = _as_dirs(model_dir);
    std::vector<InstalledModel> rows;
    for (const auto& code : known_langs()) {
        const ModelEntry* e = registry_entry(code);
        InstalledModel row;
        row.lang = code;
        for (const auto& s : SIZES()) {
            row.paths[s] = std::nullopt;
            row.sizes_mb[s] = 0;
        }
        for (const auto& s : SIZES()) {
            const auto& name = e->of(s);
            if (!name || name->empty())
                continue;
            for (const auto& dir : dirs) {
                const fs::path candidate = dir / utf8text::to_path(*name);
                if (!_is_model_dir(candidate))
                    continue;
                (s == "small" ? row.small : row.large) = *name;
                row.paths[s] = candidate;
                // Overwritten by the later size: with both installed this ends up as the large
                // model, while size_mb is the sum of the two.
                row.path = candidate;
                row.sizes_mb[s] = dir_size_mb(candidate);
                row.size_mb += row.sizes_mb[s];
                break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::int64_t installed_size_mb(const ModelDirs& model_dir, const std::optional<std::string>& lang,
                               const std::optional<std::string>& size) {
    if (auto found = find_model(model_dir, lang, size))
        return dir_size_mb(*found);
    return 0;
}

// Measures the unpacked model found in the standard directories and asks no server. For a model
// that is not installed there is no value, which sets it apart from one of 0 MB.
std::optional<std::int64_t> archive_size_mb(const std::optional<std::string>& lang,
                                            const std::optional<std::string>& size) {
    if (auto found = find_model(std::nullopt, lang, size))
        return dir_size_mb(*found);
    return std::nullopt;
}

std::int64_t delete_model(const fs::path& path) {
    // Links and ".." are resolved on both sides, so a model directory cannot be named by a
    // roundabout path and deleted with all the models in it.
    const fs::path target = fs::weakly_canonical(fs::absolute(path));
    for (const auto& root : model_dirs())
        if (fs::weakly_canonical(fs::absolute(root)) == target)
            throw std::invalid_argument("Нельзя удалить корневой каталог моделей");
    if (!_is_model_dir(path))
        throw std::invalid_argument("Это не каталог модели: " + normal_text(path));
    // Measured before the removal, since afterwards nothing is left to measure.
    const std::int64_t size = dir_size_mb(path);
    std::error_code ec;
    // A link is not the model itself: it stays, and so does what it leads to.
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        _remove_tree(path);
    return size;
}

// ---- Loading ---------------------------------------------------------------------------

namespace {

// The ticker's own flag; the thread holds a share of it and of the callback, so a report
// still running after the loader returned finds both alive.
struct Ticker {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    // Set by the thread as its last act. The loader waits for this for a short while in place of
    // joining the thread.
    bool finished = false;
};

void run_ticker(std::shared_ptr<Ticker> state, std::shared_ptr<const LoadProgress> on_tick) {
    try {
        const auto t0 = std::chrono::system_clock::now();
        int threshold = 10;
        while (true) {
            {
                // The wait doubles as the one-second beat and ends early once stop is set, so a
                // quick load is not held up by the rest of a second.
                std::unique_lock lock(state->mutex);
                if (state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->stop; }))
                    break;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count();
            const int elapsed = static_cast<int>(seconds);
            if (*on_tick)
                (*on_tick)(PHASE_LOADING, static_cast<double>(elapsed));
            // Prints a line about every ten seconds: at 10, then at 20 and so on. The callback
            // above is called at each beat instead.
            if (elapsed >= threshold) {
                char line[64];
                std::snprintf(line, sizeof line, "%4d", elapsed);
                say(std::string("  загрузка модели... ") + line + " с");
                threshold += 10;
            }
        }
    } catch (...) {
        // A failing report must not end the process; the load goes on without it.
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->cv.notify_all();
}

} // namespace

// The callback is called from two threads: the caller's for the start and the end, the ticker's in
// between. It has to cope with that, and with a last loading report that is still running when
// this function returns.
engine::ModelPtr _load_with_progress(const fs::path& model_path, const LoadProgress& on_tick) {
    auto state = std::make_shared<Ticker>();
    auto tick = std::make_shared<const LoadProgress>(on_tick);
    // Comes before the thread starts, so an exception from the callback leaves no thread behind.
    if (*tick)
        (*tick)(PHASE_LOADING, 0.0);
    std::thread ticker(run_ticker, state, tick);
    const auto t0 = std::chrono::system_clock::now();
    engine::ModelPtr model;
    std::exception_ptr failure;
    // Nothing may escape while the thread is joinable, as destroying a joinable std::thread ends
    // the process. The failure is therefore kept until the thread has been stopped and detached.
    try {
        model = engine::new_model(utf8text::from_path(model_path));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::unique_lock lock(state->mutex);
        state->stop = true;
        state->cv.notify_all();
        // Gives the ticker up to 200 ms to finish, so that normally no loading report follows the
        // final one. A join could wait without end for a callback that is blocked.
        state->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->finished; });
    }
    // A report still under way finishes on its own thread; it holds what it needs.
    ticker.detach();
    if (failure)
        std::rethrow_exception(failure);
    if (!model)
        throw ModelLoadError("Failed to create a model");
    if (*tick)
        (*tick)(PHASE_READY,
                std::chrono::duration<double>(std::chrono::system_clock::now() - t0).count());
    return model;
}

// Checks, downloads if allowed, then opens. Without auto_download a missing model ends in a
// StopRequest that lists the directories searched. The stop flag is read before and during the
// download and once more before opening; the opening itself cannot be interrupted.
engine::ModelPtr load_model(const ModelDirs& model_dir, const std::string& lang,
                            const std::optional<std::string>& size, bool auto_download,
                            const LoadProgress& progress_cb, const StopFlag* stop_event) {
    engine::api().set_log_level(-1);
    // A copy: the ticker may outlive this call by one report.
    const LoadProgress notify = [cb = progress_cb](std::string_view phase, double elapsed) {
        if (cb)
            cb(phase, elapsed);
    };
    auto cancelled = [stop_event] { return stop_event && stop_event->load(); };
    notify(PHASE_CHECKING, 0.0);
    auto found = find_model(model_dir, lang, size);
    fs::path path;
    if (!found) {
        if (!auto_download) {
            std::vector<std::string> dirs;
            for (const auto& d : _as_dirs(model_dir))
                dirs.push_back(utf8text::from_path(d));
            const std::string label = size && !size->empty() ? " [" + *size + "]" : "";
            throw errors::StopRequest("Модель для '" + lang + "'" + label + " не найдена в " +
                                      joined(dirs, ", ") + ". Запустите: " + brand::EXE_NAME() +
                                      " download --lang ... --size ...");
        }
        // A missing or unknown size becomes the small one here, while the search before it took
        // any size there was.
        const std::string dl_size =
            size && (*size == "small" || *size == "large") ? *size : "small";
        if (cancelled())
            throw DownloadCancelled();
        say("Модель для '" + lang + "' [" + dl_size + "] не найдена, скачиваю...");
        // No progress callback is passed on, so the download prints its own percentage.
        path = download_model(lang, dl_size, model_dir, {}, stop_event);
    } else {
        path = *found;
    }
    if (cancelled())
        throw DownloadCancelled();
    const std::string name = utf8text::from_path(path.filename());
    // Without a size given, the label is read from the name, by the same "small" test that
    // _find_in_dir uses.
    const std::string shown =
        size && !size->empty() ? *size : (contains(name, "small") ? "small" : "large");
    say("Загружаю модель: " + name + "  [" + shown + "/" + lang + "]");
    fs::path open_path = path;
#ifdef _WIN32
    // The engine cannot open a path with characters outside ASCII here; a junction can.
    const std::string text = utf8text::from_path(path);
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // A junction that cannot be made is no reason to stop: the engine is then given the
        // original path and reports its own failure if it cannot open it.
        try {
            open_path = make_ascii_junction(path);
        } catch (const std::exception&) {
            open_path = path;
        }
    }
#endif
    return _load_with_progress(open_path, notify);
}

// ---- ASCII junctions -------------------------------------------------------------------

fs::path _junction_root() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v && *v)
            return std::string(v);
        return std::nullopt;
    };
    if (auto root = env("VOSK_ASCII_ROOT"))
        return utf8text::to_path(*root);
    for (const char* name : {"LOCALAPPDATA", "APPDATA"})
        if (auto base = env(name))
            return utf8text::to_path(*base) / "orthavel" / "vosk_ascii";
    return home_dir() / ".local" / "share" / "orthavel" / "vosk_ascii";
}

// Depends only on the path, so one model gets the same link name each time. The digest covers the
// full path and keeps apart models whose directories share a name; it serves for naming, not for
// protection.
std::string _junction_name(const fs::path& source) {
    const std::string text = utf8text::from_path(source);
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1).toHex();
    // Each run of other characters becomes a single underscore: "модель-ru" gives "_ru", and the
    // result is "_ru_" with eight hexadecimal digits after it.
    std::string slug;
    bool in_run = false;
    for (char32_t c : code_points(utf8text::from_path(source.filename()))) {
        const bool keep =
            (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
        if (keep) {
            slug += static_cast<char>(c);
            in_run = false;
        } else if (!in_run) {
            slug += '_';
            in_run = true;
        }
    }
    // A path without a last part, such as a bare root, leaves nothing to build from.
    if (slug.empty())
        slug = "models";
    return slug + "_" + digest.left(8).toStdString();
}

fs::path make_ascii_junction(const fs::path& model_dir) {
#ifdef _WIN32
    // Resolving the path needs the model to exist and throws otherwise. It also gives
    // _junction_name one spelling per model.
    const fs::path source = fs::canonical(fs::absolute(model_dir));
    const fs::path root = _junction_root();
    fs::create_directories(root);
    const fs::path dest = root / _junction_name(source);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
        // On a junction this removes just the link and leaves the model alone, so it has to be
        // tried first. It fails on a directory with contents or on a file link, which the branches
        // below deal with.
        if (!RemoveDirectoryW(dest.c_str())) {
            if (fs::is_symlink(fs::symlink_status(dest)))
                fs::remove(dest);
            else
                fs::remove_all(dest);
        }
    }
    create_junction(dest, source);
    return dest;
#else
    (void)model_dir;
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "каталожные переходы есть только в Windows");
#endif
}
} // namespace orthavel::models
