// The installer's preset: the first settings of a new installation, and the language chosen
// while installing.
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/config_parts.h"

#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/utf8text.h"

#include <system_error>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::config {

// ---- Installer preset -------------------------------------------------------------------

namespace {

// Whether a JSON value counts as given: not null, false, a zero, or an empty text, list or
// object.
bool truthy(const ojson& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return false;
    case nlohmann::json::value_t::boolean:
        return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return v.get<double>() != 0.0;
    case nlohmann::json::value_t::binary:
        return true; // a whole number beyond 64 bits is never 0
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        return !v.empty();
    default:
        return false;
    }
}

// The file as a JSON object, or none when it cannot be read, parsed or is no object.
std::optional<ojson> try_read_object(const fs::path& path) {
    try {
        return _read_json_object(path);
    } catch (const ConfigError&) {
    } catch (const JsonParseError&) {
    } catch (const std::system_error&) {
    }
    return std::nullopt;
}

std::optional<std::vector<fs::path>> dirs_of(const std::optional<fs::path>& dir) {
    if (!dir)
        return std::nullopt;
    return std::vector<fs::path>{*dir};
}

} // namespace

bool _never_confirmed(const ojson& data) {
    if (!data.is_object() || !data.contains("first_run"))
        return true;
    const ojson& v = data["first_run"];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_string()) {
        const std::string word =
            ascii_lower(std::string(utf8text::strip(v.get_ref<const std::string&>())));
        return word == "1" || word == "true" || word == "yes" || word == "on";
    }
    if (v.is_number_integer())
        return v == 1;
    return false;
}

bool seed_from_installer(const std::optional<fs::path>& path) {
    if (path && !same_path(*path, default_config_path()))
        return false;
    const fs::path target = default_config_path();
    if (is_file(target)) {
        const auto current = try_read_object(target);
        if (!current || !_never_confirmed(*current))
            return false;
    }
    const fs::path source = preset_path();
    if (!is_file(source))
        return false;
    std::error_code ec1, ec2;
    const fs::path source_real = fs::weakly_canonical(source, ec1);
    const fs::path target_real = fs::weakly_canonical(target, ec2);
    if (!ec1 && !ec2 && source_real == target_real)
        return false;
    auto data = try_read_object(source);
    if (!data || data->empty())
        return false;
    (*data)["first_run"] = false;
    Config cfg;
    try {
        cfg = from_kwargs(_kwargs_from(*data, source));
    } catch (const ConfigError&) {
        return false;
    }
    try {
        save_config(cfg, target);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool _installation_changed(const Config& cfg, const std::string& preset_lang,
                           const std::optional<std::string>& lang_in_use) {
    if (cfg.installer_lang)
        return *cfg.installer_lang != preset_lang;
    const auto bundled = models::bundled_model_dir();
    std::error_code ec;
    if (!bundled || !fs::exists(*bundled, ec))
        return false;
    return !models::find_model(std::vector<fs::path>{*bundled}, lang_in_use, std::nullopt)
                .has_value();
}

bool adopt_installer_language(Config& cfg, const std::optional<fs::path>& model_dir) {
    const fs::path source = preset_path();
    if (!is_file(source))
        return false;
    const auto preset = try_read_object(source);
    if (!preset)
        return false;
    const ojson lang_v = preset->value("lang", ojson());
    if (!lang_v.is_string() || !models::is_known_lang(lang_v.get<std::string>()))
        return false;
    const std::string preset_lang = lang_v.get<std::string>();
    std::optional<std::string> wanted;
    const ojson size_v = preset->value("size", ojson());
    if (truthy(size_v)) {
        if (!size_v.is_string())
            return false; // a size that is no text names no model
        wanted = size_v.get<std::string>();
    } else {
        wanted = cfg.size;
    }
    if (wanted && *wanted == "auto")
        wanted.reset();
    const auto dirs = dirs_of(model_dir);
    if (!models::find_model(dirs, preset_lang, models::size_in_use(preset_lang, wanted)))
        return false;
    const std::optional<std::string> lang_in_use = cfg.lang;
    // What the window would load for the saved size, not the saved size itself.
    const std::optional<std::string> size_in_use = models::size_in_use(lang_in_use, cfg.size);
    const bool works = lang_in_use && models::is_known_lang(*lang_in_use) &&
                       models::find_model(dirs, lang_in_use, size_in_use).has_value();
    if (works && !_installation_changed(cfg, preset_lang, lang_in_use))
        return false;
    cfg.lang = preset_lang;
    if (wanted)
        cfg.size = *wanted;
    const ojson ui_v = preset->value("ui_lang", ojson());
    if (ui_v.is_string() && !ui_v.get_ref<const std::string&>().empty()) {
        // Only a language the loader accepts: an interface language without its dictionary
        // would make every later load of the saved file fail.
        try {
            cfg.ui_lang = _coerce("ui_lang", ui_v).get<std::string>();
        } catch (const ConfigError&) {
        }
    }
    cfg.installer_lang = preset_lang;
    try {
        save_config(cfg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace orthavel::config
