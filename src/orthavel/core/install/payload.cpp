/*
 * Unpacks a payload archive into a destination folder, keeps a manifest of the files that belong
 * to it, and can later delete the files that manifest lists. unpack_payload drives the first half:
 * it picks an archive, extracts it, removes model folders left from the previous manifest, writes
 * the new manifest and then tries to delete the archive. That order matters, because the old
 * manifest must still be on disk when stale models are looked up. remove_installed_payload works
 * from the manifest alone and then prunes the folders it has emptied. Paths that come from an
 * archive or a manifest are checked against the root before a file is written or deleted.
 */
#include "orthavel/core/install/payload.h"
#include "orthavel/core/install/payload_platform.h"

#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::payload {

namespace {

// Held for each read and write of g_program_dir_for_tests.
std::mutex g_exe_mutex;
// While set, this replaces the executable's folder in program_dir, and so in _candidates and
// install_root; an empty optional brings the real folder back.
std::optional<fs::path> g_program_dir_for_tests;

std::string file_name_of(const fs::path& p) {
    return utf8text::from_path(p.filename());
}

// Turns a throw into "no folder", so that the archive search and the log go on without it.
// installer_target makes the same call unguarded and lets the exception through.
std::optional<fs::path> data_root() {
    try {
        return models::DATA_ROOT();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> program_dir() {
    {
        std::lock_guard lock(g_exe_mutex);
        if (g_program_dir_for_tests)
            return g_program_dir_for_tests;
    }
    const fs::path exe = executable_path();
    if (exe.empty())
        return std::nullopt;
    return exe.parent_path();
}

// Compared as the platform compares paths, without touching the disk.
bool same_path(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // Normalising "/a/b/" keeps the final separator, which shows as an empty file name; taking
        // the parent gives "/a/b", equal to the form without it. A bare root has no relative part
        // and stays as it is.
        if (!n.has_filename() && n.has_relative_path())
            n = n.parent_path();
        std::string s = utf8text::from_path(n);
        if (utf8text::names_ignore_case())
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    return norm(a) == norm(b);
}

// Full Unicode case folding of UTF-8 text; invalid bytes are kept as they are.
std::string casefold(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 needs bytes, so the text length plus a terminator
    // is enough.
    std::u16string wide(text.size() + 1, u'\0');
    int32_t wide_len = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    // One broken sequence makes the conversion fail, and then the whole text comes back unfolded.
    if (U_FAILURE(status))
        return std::string(text);
    // Full folding can lengthen text: "ß" becomes "ss", and some single characters become three
    // units. Hence three times the length, plus the terminator.
    std::u16string folded(static_cast<size_t>(wide_len) * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    const int32_t folded_len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()),
                                             wide.data(), wide_len, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status))
        return std::string(text);
    // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string out(static_cast<size_t>(folded_len) * 3 + 1, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, folded.data(), folded_len,
                &status);
    if (U_FAILURE(status))
        return std::string(text);
    // Without the cut the unused zero bytes would stay in the string and break the comparisons in
    // _is_our_display_name.
    out.resize(static_cast<size_t>(out_len));
    return out;
}

// Code points of UTF-8 text; a broken sequence gives U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
    std::vector<UChar32> out;
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        // Moves i past the sequence it read, broken or not, so the loop ends; c is negative for a
        // broken one.
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Absolute, links followed as far as the path exists, the rest taken as written.
fs::path resolved(const fs::path& p) {
    return fs::weakly_canonical(fs::absolute(p));
}

// Goes part by part rather than by text, so "/data/app2" does not count as inside "/data/app". A
// path equal to outer counts as inside. Both paths must already be resolved, since ".." and links
// are not interpreted here.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end())
            break; // a trailing separator of the root
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// A sibling name that no archive entry and no earlier run uses.
fs::path temp_sibling(const fs::path& target) {
    // The name is built from 64 random bits, as in ".a.bin.5f3c09.unpack" for "a.bin". It stays in
    // the target's own folder so that the final rename does not cross file systems.
    static std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        std::ostringstream name;
        name << "." << file_name_of(target) << "." << std::hex << rng() << ".unpack";
        fs::path candidate = target.parent_path() / utf8text::to_path(name.str());
        std::error_code ec;
        // The link itself is examined, so a link that points nowhere still counts as a name in
        // use.
        if (!fs::exists(fs::symlink_status(candidate, ec)))
            return candidate;
    }
}

// Writes one entry under a temporary name and gives it the final name only when complete,
// so that an interrupted or damaged copy never looks like a finished file.
void write_entry(zipnames::ZipReader& zf, const zipnames::ZipEntry& entry, const fs::path& target) {
    // _extract_into skips the archive's directory entries, so the folders a file needs are made
    // here.
    fs::create_directories(target.parent_path());
    const fs::path temp = temp_sibling(target);
    try {
        zipnames::EntryStream source = zf.open(entry);
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            if (!out)
                throw fs::filesystem_error("не удалось создать файл", temp,
                                           std::make_error_code(std::errc::permission_denied));
            zipnames::_copy(source, out, CHUNK);
            // Closing flushes the last buffered bytes, and a full disk may show only then. Left to
            // the destructor, that failure would go unnoticed and a short file would get the final
            // name.
            out.close();
            if (!out)
                throw fs::filesystem_error("не удалось записать файл", temp,
                                           std::make_error_code(std::errc::io_error));
        }
        source.close();
        // Replaces a file that already has this name, which is how an existing
        // INSTALLER_CONFIG_NAME file gets its new content.
        fs::rename(temp, target);
    } catch (...) {
        // A separate error code keeps a failed clean-up from hiding the exception that is passed
        // on.
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

std::vector<std::string> split_components(std::string_view name) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes the end of the name, where substr still gives an empty part that is
    // dropped. "models//a/./b/" gives "models", "a" and "b", while ".." is kept as a part.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

} // namespace

const std::string& PAYLOAD_NAME() {
    return brand::PAYLOAD_NAME();
}
const std::string& NAME() {
    return brand::NAME();
}

// ---- Location and install log ----------------------------------------------------------

fs::path executable_path() {
    return dynlib::program_file();
}

void _set_program_dir_for_tests(std::optional<fs::path> dir) {
    std::lock_guard lock(g_exe_mutex);
    g_program_dir_for_tests = std::move(dir);
}

fs::path installer_target() {
    return models::DATA_ROOT();
}

// Accepts the bare name, or the name, a space and something that begins with a digit, ignoring
// case and outer blanks. If the name were "Foo", then "foo" and "Foo 2.1" would match, but "Foo
// Plus" and "Foo2" would not.
bool _is_our_display_name(std::string_view display) {
    const std::string name = casefold(NAME());
    const std::string shown = casefold(utf8text::strip(display));
    if (shown == name)
        return true;
    if (shown.size() <= name.size() + 1 || shown.compare(0, name.size(), name) != 0 ||
        shown[name.size()] != ' ')
        return false;
    const auto rest = code_points(std::string_view(shown).substr(name.size() + 1));
    if (rest.empty())
        return false;
    // Decimal digits of any script and digits such as superscripts pass; fractions and Roman
    // numeral characters have another numeric type and do not.
    const auto type = u_getIntPropertyValue(rest.front(), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

std::vector<fs::path> install_locations() {
    std::vector<fs::path> out;
    // An entry without a location would turn into a path relative to the current folder, so it is
    // dropped.
    for (const auto& [display, location] : platform::uninstall_entries())
        if (!location.empty() && _is_our_display_name(display))
            out.push_back(location);
    return out;
}

// The order is the priority, because payload_zip takes the first regular file: install locations,
// then the program's folder, then the data root. Nothing here checks that the files exist, and the
// same path may appear twice.
std::vector<fs::path> _candidates() {
    std::vector<fs::path> out;
    for (const auto& dir : install_locations())
        out.push_back(dir / utf8text::to_path(PAYLOAD_NAME()));
    if (const auto dir = program_dir()) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(fs::absolute(*dir), ec);
        out.push_back((ec ? *dir : real) / utf8text::to_path(PAYLOAD_NAME()));
    }
    if (const auto root = data_root())
        out.push_back(*root / utf8text::to_path(PAYLOAD_NAME()));
    return out;
}

std::optional<fs::path> payload_zip() {
    for (const auto& candidate : _candidates()) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

void _say(std::string_view text) {
    console::line(console::Stream::out, text);
}

// The console gets the text in any case; the log copies depend on brand::bundle_dir(). Trouble
// with the log is swallowed, so a failed write does not undo the work being reported.
void _note(std::string_view text, const std::optional<fs::path>& archive) {
    _say(text);
    try {
        if (!brand::bundle_dir())
            return;
        std::vector<fs::path> targets;
        if (archive) {
            fs::path dir = archive->parent_path();
            // An archive given as a bare file name has no parent path, and its log belongs in the
            // current folder.
            targets.push_back(dir.empty() ? fs::path(".") : dir);
        }
        // When the archive lies in the data root itself, a second target would write the same line
        // twice into one log.
        if (const auto root = data_root())
            if (targets.empty() || !same_path(*root, targets.front()))
                targets.push_back(*root);
        const std::string line = timefmt::local_now("%Y-%m-%d %H:%M:%S") + " " + std::string(text) +
                                 std::string(utf8text::line_end());
        for (const auto& dir : targets) {
            try {
                std::error_code ec;
                fs::create_directories(dir, ec);
                std::ofstream log(dir / std::string(LOG_NAME), std::ios::binary | std::ios::app);
                log << line;
            } catch (...) {
                // One copy of the log failing must not cost the other one.
            }
        }
    } catch (...) {
    }
}

bool _is_unsafe(std::string_view name) {
    return zipnames::is_unsafe_member(name);
}

// ---- Unpacking -------------------------------------------------------------------------

std::optional<std::string> unpack_payload(const std::optional<fs::path>& dest_root,
                                          const std::optional<fs::path>& zip_path) {
    // A path from the caller wins, and the search runs only without one. No archive at all is the
    // ordinary case after an earlier success, and it gives no value and no message.
    const std::optional<fs::path> archive = zip_path ? zip_path : payload_zip();
    std::error_code ec;
    if (!archive || !fs::is_regular_file(*archive, ec))
        return std::nullopt;
    fs::path used;
    _Extracted result;
    // Whatever stops the unpacking (a bad archive, the disk, a missing archive library) is
    // this step's failure: the start that asked goes on.
    const auto failed = [&](const std::string& reason) {
        _note("Не удалось распаковать " + file_name_of(*archive) + ": " + reason, archive);
        return std::nullopt;
    };
    try {
        // Kept inside the try because installer_target may throw.
        used = dest_root ? *dest_root : installer_target();
        result = _extract_into(*archive, used);
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("ошибка неизвестного вида");
    }
    // Must come before _write_manifest: the old models are found through the manifest of the
    // previous run, which the new one replaces.
    _remove_previous_models(used, result.names, archive, false);
    const bool whole = result.complete;
    // After a partial run the earlier manifest stays in place.
    if (whole)
        _write_manifest(used, result.names);
    // The archive is deleted only after a complete run. If the deletion fails, control falls
    // through to the report that says the archive was kept.
    if (whole && _remove(*archive))
        return _report(*archive, result, used, "; архив удалён");
    // With no new files there is nothing to report, for example when every entry was already
    // present and the archive could not be deleted.
    if (result.written == 0)
        return std::nullopt;
    return _report(*archive, result, used, "; архив оставлен");
}

// Skips problem entries and clears complete, but lets exceptions out to unpack_payload. The names
// returned include files that were already there with the same content, while written counts just
// the files created or replaced in this run.
_Extracted _extract_into(const fs::path& archive, const fs::path& dest_root) {
    _Extracted result;
    fs::create_directories(dest_root);
    zipnames::ZipReader zf(archive);
    // The same ceiling as a downloaded model: an archive that promises more is refused
    // before anything is written.
    const auto budget = static_cast<std::uint64_t>(models::MAX_UNPACKED_BYTES);
    // With a budget of 100, entries of 60 and 70 bytes give 60 and then 101, which is over the
    // limit. An entry that claims the largest 64-bit size also counts as 101.
    std::uint64_t declared = 0;
    for (const auto& entry : zf.entries())
        if (!entry.is_dir) // stops at the budget, so that no sum of promises wraps round
            declared = std::min(declared + std::min(entry.size, budget + 1), budget + 1);
    if (declared > budget)
        throw zipnames::BadZipFile("архив обещает больше, чем " +
                                   std::to_string(models::MAX_UNPACKED_BYTES) + " байт");
    const std::string shown = file_name_of(archive);
    for (const auto& entry : zf.entries()) {
        if (entry.is_dir)
            continue;
        if (_is_unsafe(entry.name)) {
            _say("Пропущен небезопасный путь в " + shown + ": " + entry.name);
            result.complete = false;
            continue;
        }
        const fs::path target = dest_root / utf8text::to_path(entry.name);
        bool inside = false;
        // check_member reports a bad path by throwing, and any exception from it is taken to mean
        // that the path is outside.
        try {
            zipnames::check_member(entry.name, dest_root);
            inside = true;
        } catch (...) {
            inside = false;
        }
        if (!inside) {
            _say("Пропущен путь вне каталога в " + shown + ": " + entry.name);
            result.complete = false;
            continue;
        }
        const auto slash = entry.name.rfind('/');
        const std::string last =
            slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
        // Only the last part of the name counts, so a file with this name is overwritten in
        // whatever folder the archive puts it.
        const bool mine = last == INSTALLER_CONFIG_NAME;
        std::error_code ec;
        // Other files that exist are left alone. One with the same content counts as unpacked, so
        // a repeated run picks up where an interrupted one stopped; one that differs makes the
        // result incomplete, and the archive is kept.
        if (fs::exists(target, ec) && !mine) {
            if (_same_entry(target, zf, entry))
                result.names.push_back(entry.name);
            else
                result.complete = false;
            continue;
        }
        write_entry(zf, entry, target);
        ++result.written;
        result.names.push_back(entry.name);
    }
    // Closed before unpack_payload tries to delete the archive, which Windows may refuse while the
    // file is open.
    zf.close();
    return result;
}

// Compares sizes first, which costs no unpacking, and then the content. Any error counts as
// "different", so that doubt leads to keeping the archive.
bool _same_entry(const fs::path& path, zipnames::ZipReader& zf, const zipnames::ZipEntry& info,
                 std::size_t chunk) {
    try {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec || size != info.size)
            return false;
        // A block size of zero would read nothing from either side, find the two empty blocks
        // equal and answer true.
        chunk = std::max<std::size_t>(chunk, 1);
        zipnames::EntryStream entry = zf.open(info);
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return false;
        std::vector<char> a(chunk);
        std::vector<char> b(chunk);
        for (;;) {
            // Fill whole blocks from the entry so both sides are compared block for block.
            std::size_t got = 0;
            while (got < chunk) {
                const std::size_t n = entry.read(a.data() + got, chunk - got);
                if (n == 0)
                    break;
                got += n;
            }
            // A short last block sets the fail and end flags, which is normal, so the byte count
            // is used and only bad() is treated as an error.
            file.read(b.data(), static_cast<std::streamsize>(chunk));
            const auto read = static_cast<std::size_t>(file.gcount());
            if (file.bad())
                return false;
            if (got != read ||
                !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(got), b.begin()))
                return false;
            // Both sides ended together. Ten bytes in blocks of four compare as 4, 4 and 2, and
            // the next empty pair ends the loop.
            if (got == 0)
                return true;
        }
    } catch (...) {
        return false;
    }
}

bool _remove(const fs::path& archive) {
    std::error_code ec;
    const bool removed = fs::remove(archive, ec);
    if (removed && !ec)
        return true;
    // fs::remove gives false without an error when the file was not there; the message below needs
    // a reason, so one is supplied.
    if (!ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    _say("Не удалось удалить " + file_name_of(archive) + ": " + ec.message());
    return false;
}

std::string _report(const fs::path& archive, const _Extracted& result, const fs::path& used,
                    std::string_view tail) {
    std::string text = file_name_of(archive) + ": распаковано файлов — " +
                       std::to_string(result.written) + " → " + utf8text::from_path(used) +
                       std::string(tail);
    // The archive may be deleted by now, but its path is still good for finding the folder that
    // holds the log.
    _note(text, archive);
    return text;
}

// ---- Previous models and the manifest --------------------------------------------------

std::set<std::string> _model_dirs_in(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const auto& name : names) {
        if (_is_unsafe(name))
            continue;
        const auto parts = split_components(name);
        // Three parts are needed to prove that the second is a folder: "models/a/x.bin" gives "a",
        // while "models/x.txt" gives nothing.
        if (parts.size() >= 3 && parts[0] == "models")
            out.insert(parts[1]);
    }
    return out;
}

// Any trouble gives an empty list, the same as a manifest with no files. _stale_models then finds
// nothing to remove on its strength.
std::vector<std::string> _read_manifest(const fs::path& root) {
    try {
        std::ifstream in(root / std::string(MANIFEST_NAME), std::ios::binary);
        if (!in)
            return {};
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        if (in.bad())
            return {};
        // A byte-order mark is refused, as a strict UTF-8 reader refuses it.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0)
            return {};
        const nlohmann::json data = nlohmann::json::parse(text);
        if (!data.is_object() || !data.contains("files") || !data["files"].is_array())
            return {};
        std::vector<std::string> out;
        for (const auto& item : data["files"])
            if (item.is_string())
                out.push_back(item.get<std::string>());
        return out;
    } catch (...) {
        return {};
    }
}

std::string _manifest_text(std::vector<std::string> names) {
    // Sorting the function's own copy makes the text independent of the order of entries in the
    // archive.
    std::sort(names.begin(), names.end());
    std::string out = "{";
    out += utf8text::line_end();
    out += "  \"version\": 1,";
    out += utf8text::line_end();
    out += "  \"files\": [";
    if (!names.empty()) {
        out += utf8text::line_end();
        for (size_t i = 0; i < names.size(); ++i) {
            out += "    ";
            out += config::_json_string(names[i]);
            if (i + 1 < names.size())
                out += ",";
            out += utf8text::line_end();
        }
        out += "  ";
    }
    out += "]";
    out += utf8text::line_end();
    out += "}";
    out += utf8text::line_end();
    return out;
}

// Failures are silent: the temporary file is removed where possible and an earlier manifest stays
// as it was.
void _write_manifest(const fs::path& root, const std::vector<std::string>& names) {
    const fs::path target = root / std::string(MANIFEST_NAME);
    const fs::path temp = root / (std::string(MANIFEST_NAME) + ".tmp");
    try {
        std::error_code ec;
        if (!fs::is_directory(root, ec))
            return;
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << _manifest_text(names);
            out.close();
            if (!out) {
                fs::remove(temp, ec);
                return;
            }
        }
        // Replaced in one step: a reader never sees half a manifest.
        fs::rename(temp, target, ec);
        if (ec)
            fs::remove(temp, ec);
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
}

// Without installer_owns only folders named in the manifest on disk qualify, so a model added by
// hand is left alone. With it, each folder under "models" qualifies. Either way, names in current
// are kept.
std::vector<fs::path> _stale_models(const fs::path& root, const std::set<std::string>& current,
                                    bool installer_owns) {
    const fs::path models_dir = root / "models";
    std::error_code ec;
    if (!fs::is_directory(models_dir, ec))
        return {};
    std::vector<std::string> candidates;
    if (!installer_owns) {
        for (const auto& name : _model_dirs_in(_read_manifest(root)))
            if (!current.count(name) && fs::is_directory(models_dir / utf8text::to_path(name), ec))
                candidates.push_back(name);
    } else {
        // A listing error ends the loop with what was found so far. The check of a single folder
        // uses its own error code, so a failure there does not stop the listing.
        for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = file_name_of(it->path());
            std::error_code st;
            if (!current.count(name) && fs::is_directory(it->path(), st))
                candidates.push_back(name);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<fs::path> out;
    for (const auto& name : candidates)
        out.push_back(models_dir / utf8text::to_path(name));
    return out;
}

void _remove_previous_models(const fs::path& root, const std::vector<std::string>& names,
                             const std::optional<fs::path>& archive, bool installer_owns) {
    const std::set<std::string> current = _model_dirs_in(names);
    for (const auto& path : _stale_models(root, current, installer_owns)) {
        // _is_inside follows links, so a "models" folder that leads out of the root is passed over
        // before anything is deleted.
        if (!_is_inside(path, root) || current.count(file_name_of(path)))
            continue;
        std::error_code ec;
        // A link is neither followed nor removed: what it points at is not ours to judge.
        if (fs::is_symlink(fs::symlink_status(path, ec)))
            continue;
        // Measured now because the message needs the size after the folder is gone.
        const std::int64_t size = models::dir_size_mb(path);
        models::_remove_tree(path);
        // The disk is asked whether the folder really went, and a removal that left something
        // behind is not logged as done.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            _note("Удалена модель прошлой установки: " + file_name_of(path) + " (" +
                      std::to_string(size) + " МБ)",
                  archive);
    }
}

// Links and ".." are resolved before the comparison. A path that cannot be resolved counts as
// outside, which makes the callers leave it alone.
bool _is_inside(const fs::path& path, const fs::path& root) {
    try {
        return lies_within(resolved(path), resolved(root));
    } catch (...) {
        return false;
    }
}

// ---- Removal ---------------------------------------------------------------------------

fs::path install_root() {
    const auto dir = program_dir();
    if (!dir)
        return fs::current_path();
    std::error_code ec;
    // canonical needs an existing path; if it fails, the folder is used as it was given.
    const fs::path real = fs::canonical(*dir, ec);
    return ec ? *dir : real;
}

// Gives no value, and deletes nothing, when the manifest is missing or unreadable. An empty list
// is a valid manifest and gives a report of zero files, a difference that _read_manifest does not
// show.
std::optional<std::string> remove_installed_payload(const std::optional<fs::path>& root_arg) {
    const fs::path root = root_arg ? *root_arg : install_root();
    nlohmann::json data;
    try {
        std::ifstream in(root / std::string(MANIFEST_NAME), std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        if (in.bad() || text.rfind("\xEF\xBB\xBF", 0) == 0)
            return std::nullopt;
        data = nlohmann::json::parse(text);
    } catch (...) {
        return std::nullopt;
    }
    if (!data.is_object() || !data.contains("files") || !data["files"].is_array())
        return std::nullopt;
    int count = 0;
    std::set<fs::path> listed;
    for (const auto& item : data["files"]) {
        if (!item.is_string())
            continue;
        const std::string name = item.get<std::string>();
        const fs::path target = root / utf8text::to_path(name);
        // Noted before the checks, so folders of files that are already gone are still pruned.
        // _prune_empty_dirs does its own check that a folder is inside the root.
        listed.insert(target);
        if (_is_unsafe(name) || !_is_inside(target, root))
            continue;
        std::error_code ec;
        const fs::file_status st = fs::status(target, ec);
        // Gone already, or a path through something that is no directory: nothing to delete.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            continue;
        // Only regular files are deleted and counted; a listed name that is now a folder is left
        // as it is.
        const bool is_file = !ec && fs::is_regular_file(st);
        if (is_file)
            fs::remove(target, ec);
        if (ec) {
            _say("Не удалось удалить " + name + ": " + ec.message());
            continue;
        }
        if (is_file)
            ++count;
    }
    std::error_code ec;
    fs::remove(root / std::string(LOG_NAME), ec);
    // The manifest goes after the listed files, so a run interrupted among them can be repeated.
    fs::remove(root / std::string(MANIFEST_NAME), ec);
    _prune_empty_dirs(root, listed);
    return "удалено файлов установки — " + std::to_string(count);
}

void _prune_empty_dirs(const fs::path& root, const std::set<fs::path>& inside) {
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p)
            if (!part.empty())
                parts.push_back(part);
        return parts;
    };
    // Empty parts are dropped, so a root written with a final separator still equals the same root
    // without one.
    const auto root_parts = components(root);
    std::vector<fs::path> dirs;
    for (const auto& path : inside) {
        const auto parts = components(path);
        // Walks the proper ancestors from the nearest up. For root "/d" and file
        // "/d/models/a/x.bin" it gives "/d/models/a" and "/d/models"; then "/d" is skipped as the
        // root and "/" as outside it.
        for (size_t k = parts.size(); k-- > 1;) {
            fs::path ancestor;
            for (size_t i = 0; i < k; ++i)
                ancestor /= parts[i];
            if (std::vector<fs::path>(parts.begin(),
                                      parts.begin() + static_cast<std::ptrdiff_t>(k)) == root_parts)
                continue;
            if (!_is_inside(ancestor, root))
                continue;
            if (std::find(dirs.begin(), dirs.end(), ancestor) == dirs.end())
                dirs.push_back(ancestor);
        }
    }
    // Deepest first: "/d/models" can become empty only after "/d/models/a" has been removed.
    std::stable_sort(dirs.begin(), dirs.end(), [&](const fs::path& a, const fs::path& b) {
        return components(a).size() > components(b).size();
    });
    for (const auto& dir : dirs) {
        std::error_code ec;
        // The link itself is examined, so a link to a folder is not removed, and a folder that
        // holds anything else stays.
        if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec)
            fs::remove(dir, ec);
    }
}

#ifndef _WIN32
// Only Windows keeps a list of installed programs (payload_win.cpp).
std::vector<std::pair<std::string, fs::path>> platform::uninstall_entries() {
    // With no entries, the search in _candidates starts at the program's own folder.
    return {};
}
#endif

} // namespace orthavel::payload
