// Saving the settings file in its fixed layout, and editing values from KEY=VALUE words.
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/config_parts.h"
#include "orthavel/core/settings/config_platform.h"

#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::config {

// ---- Saving and editing -----------------------------------------------------------------

std::string _json_string(std::string_view s) {
    // Builds the quoted form in one pass. Bytes from 0x80 up are copied as they are, so Cyrillic
    // text stays readable in the file; quotes, backslashes and control characters are escaped.
    std::string out = "\"";
    for (const char ch : s) {
        // Through unsigned char, since a plain char may be signed and a UTF-8 byte such as 0xD0
        // would then compare as less than 0x20.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20)
                out += "\\u00" + hex2(c);
            else
                out += ch;
        }
    }
    out += '"';
    return out;
}

namespace {

// Appends one value and calls itself for nested ones. `level` is the depth of the line the value
// starts on; the caller has already written the indent and the key, and adds the comma or line
// break afterwards.
void put_value(std::string& out, const ojson& v, int level) {
    const auto indent = [&](int n) { out.append(static_cast<std::size_t>(2 * n), ' '); };
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        out += "null";
        break;
    case nlohmann::json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        // Kept apart from the signed case: a number above the signed 64-bit maximum would come out
        // negative through int64_t.
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::binary:
        out += big_integer_text(v);
        break;
    // NaN and the infinities are written as words, where the library's own dump() would put null
    // and lose the value.
    case nlohmann::json::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d < 0 ? "-Infinity" : "Infinity";
        else
            out += i18n::float_repr(d);
        break;
    }
    case nlohmann::json::value_t::string:
        out += _json_string(v.get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out += "[\n";
        std::size_t i = 0;
        for (const auto& e : v) {
            indent(level + 1);
            put_value(out, e, level + 1);
            // The count goes up before the comparison, so the last element gets a line break
            // without a comma.
            out += ++i < v.size() ? ",\n" : "\n";
        }
        indent(level);
        out += "]";
        break;
    }
    case nlohmann::json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [k, e] : v.items()) {
            indent(level + 1);
            out += _json_string(k);
            out += ": ";
            put_value(out, e, level + 1);
            out += ++i < v.size() ? ",\n" : "\n";
        }
        indent(level);
        out += "}";
        break;
    }
    default:
        out += "null";
        break;
    }
}

// Guards g_fixed_temporary, which temporary_beside reads during a save and
// _fix_temporary_name_for_tests replaces.
std::mutex g_temporary_mutex;
std::optional<std::string> g_fixed_temporary;

// A name beside the target that no other save uses while this one runs: the process id sets
// it apart from other processes, the count from other saves of this process.
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned long long> count{0};
    {
        const std::lock_guard lock(g_temporary_mutex);
        if (g_fixed_temporary)
            return target.parent_path() / utf8text::to_path(*g_fixed_temporary);
    }
    fs::path tmp = target;
    // Appended to the whole file name, extension included: config.json in process 4120 gives
    // config.json.4120-0.tmp first. Staying in the target's directory keeps the later rename
    // within one file system.
    tmp += "." + std::to_string(platform::process_id()) + "-" + std::to_string(count++) + ".tmp";
    return tmp;
}

// Throws filesystem_error on any failure, which save_config catches to remove the partial file.
// The order is fixed: fflush hands the stdio buffer to the system, and sync_file can then put it
// on the disk.
void write_bytes(const fs::path& path, const std::string& data) {
    std::FILE* f = platform::open_file(path, "wb");
    if (!f)
        throw fs::filesystem_error("cannot create", path,
                                   std::error_code(errno, std::generic_category()));
    // On disk before the rename, so a power cut leaves the old file or the new one.
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size() &&
                         std::fflush(f) == 0 && platform::sync_file(f);
    // Saved at once, because fclose may change errno. The file is closed even after a failed
    // write, and a failing close counts as a failed write too.
    const int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed)
        throw fs::filesystem_error("cannot write", path,
                                   std::error_code(written ? errno : err, std::generic_category()));
}

} // namespace

std::string _render(const Config& cfg) {
    const auto& always = ALWAYS_WRITE();
    const ojson all = cfg.to_dict();
    ojson kept = ojson::object();
    // Drops null values to keep the file short, except for keys held in cfg.extra or listed in
    // ALWAYS_WRITE. The order of to_dict is preserved, as ordered_json keeps insertion order.
    for (const auto& [key, value] : all.items())
        if (cfg.extra.contains(key) || !value.is_null() ||
            std::find(always.begin(), always.end(), key) != always.end())
            kept[key] = value;
    std::string out;
    put_value(out, kept, 0);
    out += '\n';
    // Converting the finished text touches layout breaks alone: a line break inside a string or
    // key is already the two characters \n by now.
    if (const std::string_view end = utf8text::line_end(); end != "\n") {
        std::string lines;
        for (const char c : out)
            lines += c == '\n' ? std::string(end) : std::string(1, c);
        out = std::move(lines);
    }
    return out;
}

// Writes a complete temporary file and renames it over the target, so a reader finds the old
// settings or the new ones. Parent directories are created when missing.
fs::path save_config(const Config& cfg, const std::optional<fs::path>& path) {
    const fs::path target = path ? *path : default_config_path();
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    // Rendered before the temporary file exists, so a failure here leaves nothing to clean up.
    const std::string text = _render(cfg);
    const fs::path tmp = temporary_beside(target);
    try {
        write_bytes(tmp, text);
        fs::rename(tmp, target);
    } catch (const fs::filesystem_error&) {
        // Removal errors are swallowed so that the caller gets the original write or rename error.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    // The rename itself on the disk too, so that a power cut cannot take the new file back.
    platform::sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return target;
}

void _fix_temporary_name_for_tests(std::optional<std::string> name) {
    const std::lock_guard lock(g_temporary_mutex);
    g_fixed_temporary = std::move(name);
}

// Applies the updates in order and saves once at the end. A ConfigError midway leaves the file
// untouched, while fields set before it keep their new values in cfg.
std::pair<Config&, fs::path> set_values(Config& cfg, const Updates& updates,
                                        const std::optional<fs::path>& path) {
    const auto& names = Config::field_names();
    for (const auto& [name, raw] : updates) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw ConfigError("Неизвестный параметр: " + name);
        const ojson value = _coerce(name, raw);
        // A null after coercion means "back to the default", taken from a freshly built Config.
        set_field(cfg, name, value.is_null() ? get_field(Config{}, name) : value);
    }
    // The first half of the pair refers to the caller's own cfg, not to a copy.
    return {cfg, save_config(cfg, path)};
}

} // namespace orthavel::config
