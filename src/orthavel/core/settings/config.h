// Settings: the record, its validation, layered loading and atomic saving.
#pragma once

#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/text/errors.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orthavel::config {

// An invalid settings file or value (errors.h: the post-processing modes raise it too).
using ConfigError = errors::ConfigError;

// A file could not be parsed as JSON (invalid UTF-8 included); the text is the parser's.
class JsonParseError : public std::runtime_error, public errors::Error {
public:
    explicit JsonParseError(const std::string& message,
                            errors::Cause cause = errors::Cause::settings_invalid)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "JsonParseError"; }
};

inline constexpr std::string_view CONFIG_ENV = "ORTHAVEL_CONFIG";
inline constexpr std::string_view PRESET_ENV = "TALVORIA_PRESET";
inline constexpr std::string_view LEGACY_PRESET_ENV = "MEROVANE_PRESET";
inline constexpr std::string_view PRESET_NAME = "install-config.json";
inline constexpr std::string_view LEGACY_PRESET_NAME = "config.json";
inline constexpr std::string_view CONFIG_NAME = "config.json";
inline constexpr std::string_view ASK_LANGUAGE_NAME = "ask-language";

// Allowed sizes, in the order the refusal lists them.
const std::vector<std::string>& SIZES();
// Fields every saved file carries, even without a value (written as null).
const std::vector<std::string>& ALWAYS_WRITE();

// The settings record. Every field is optional because a settings file may hold a null (or a
// blank text outside the required fields) for any of them; a record built with {} holds the
// defaults. Read a yes/no with value_or(...) or == true: `if (cfg.history)` only asks
// whether it holds a value.
struct Config {
    std::optional<std::string> lang = "ru";
    std::optional<std::string> size = "small";
    std::optional<std::string> device = std::nullopt;
    std::optional<std::string> source = "mic";
    std::optional<std::string> system_device = std::nullopt;
    std::optional<std::string> output_dir = std::nullopt;
    std::optional<std::string> model_dir = std::nullopt;
    std::optional<std::string> postprocess = "heuristic";
    std::optional<std::string> db_path = std::nullopt;
    std::optional<bool> history = true;
    std::optional<bool> save_audio = false;
    std::optional<bool> save_system_audio = true;
    std::optional<bool> enhance_audio = true;
    std::optional<std::string> ui_lang = "auto";
    std::optional<bool> first_run = true;
    std::optional<bool> history_times = true;
    std::optional<std::string> hotkey_record = std::string(hotkey::DEFAULT_RECORD);
    std::optional<std::string> hotkey_stop = std::string(hotkey::DEFAULT_STOP);
    std::optional<bool> auto_insert = true;
    std::optional<bool> live_insert = true;
    std::optional<bool> beep = true;
    std::optional<double> model_load_time = std::nullopt;
    std::optional<double> last_update_check = std::nullopt;
    std::optional<std::string> installer_lang = std::nullopt;
    // Keys of the settings file that are no field names, with their values, in file order.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();

    // The 24 fields in order (no value = null), then the kept keys.
    nlohmann::ordered_json to_dict() const;

    // No value for "auto", else the field unchanged.
    std::optional<std::string> size_or_none() const;
    std::optional<std::string> ui_lang_or_none() const;

    // The 24 field names in declaration order, without "extra".
    static const std::vector<std::string>& field_names();

    bool operator==(const Config&) const = default;
};

// How a field is declared; the sets below are derived from it.
enum class FieldKind { Text, OptionalText, YesNo, OptionalNumber };
FieldKind field_kind(std::string_view name); // throws std::out_of_range for a non-field

// Names of the fields declared as plain text / as yes-no.
std::set<std::string> _required_fields();
std::set<std::string> _bool_fields();
const std::set<std::string>& _REQUIRED_FIELDS();
const std::set<std::string>& _BOOL_FIELDS();

// A field's value as JSON (null for no value); `name` must be a field name.
nlohmann::ordered_json get_field(const Config& cfg, std::string_view name);
// Stores a value of the field's kind (null clears it); `name` must be a field name.
void set_field(Config& cfg, std::string_view name, const nlohmann::ordered_json& value);

// The quoted form of a value in a message: 'text' (or "text" when it holds a ' and no "),
// with backslash escapes for the backslash, the quote and control characters; numbers,
// True and False bare.
std::string quoted(std::string_view text);
std::string quoted(const std::string& text);
std::string quoted(const char* text);
std::string quoted(const nlohmann::json& value);
std::string quoted(const nlohmann::ordered_json& value);

// The text form of a raw value: a text unchanged, numbers in decimal (reals in the shortest
// form that reads back as the same value, as float_repr writes them), True/False.
std::string text_form(const nlohmann::ordered_json& value);

// Checks one raw value for a setting and converts it into the record's form: null (reset),
// a text, true/false or a real number. Throws ConfigError.
nlohmann::ordered_json _coerce(std::string_view name, const nlohmann::ordered_json& value);

// ---- Loading ----------------------------------------------------------------------------

std::filesystem::path default_config_path();
// A path named by an environment variable (the settings file, a preset, the history
// database), as UTF-8 text: a leading "~" alone or before a separator ("/" or "\\", on every
// system) stands for the home directory; anything else is taken as it stands.
std::filesystem::path expand_home(std::string_view text);
// The empty file that asks the next window start for the interface language again, in the
// data directory; `config --ask-language` writes it and the language choice removes it.
std::filesystem::path ask_language_path();
std::filesystem::path
preset_path(const std::optional<std::filesystem::path>& data_root = std::nullopt);

// The top-level object of a JSON file in file order; an empty object when the path is none
// or names no regular file. Throws ConfigError for JSON that is no object, JsonParseError for
// an unparsable file and std::filesystem::filesystem_error when it cannot be read.
nlohmann::ordered_json _read_json_object(const std::optional<std::filesystem::path>& path);

// Validated values by field name (only the keys present in `data`), plus "extra" holding the
// keys that are no setting; warns about those on standard error.
nlohmann::ordered_json _kwargs_from(const nlohmann::ordered_json& data,
                                    const std::filesystem::path& path);

// A record from the result of _kwargs_from; fields absent from it keep their defaults.
Config from_kwargs(const nlohmann::ordered_json& kwargs);

// The defaults under the installer preset under the settings file (the preset only for the
// default file). Throws ConfigError; std::filesystem::filesystem_error when the file's
// existence cannot be tested.
Config load_config(const std::optional<std::filesystem::path>& path = std::nullopt);

// Why a window start cannot use its settings, said so that a window can put it in its own
// words: the file at fault (the settings file, or the installer preset under it), the kind
// of fault ("unreadable", "directory", "syntax", "not_object" or "value"), the detail (the
// system's or the parser's text, or the refused value as JSON) and, for "value", the setting.
struct LoadProblem {
    std::filesystem::path path;
    std::string kind;
    std::string detail;
    std::string key;
};
// The first fault of the settings file and then of the installer preset, each checked as
// load_config reads it; none when both are sound or absent. A settings path that is a
// directory is a fault here: no save could ever land there.
std::optional<LoadProblem> load_problem();

// ---- Saving and editing -----------------------------------------------------------------

// The settings file's text for a record: two-space indentation, non-ASCII as is, final
// newline (CRLF line ends on Windows).
std::string _render(const Config& cfg);
// A text as a JSON string literal: the quote and the backslash escaped, \n \r \t \b \f for
// those controls and \u00XX for the other ones below 0x20; every other byte as it is.
std::string _json_string(std::string_view s);

// Writes the record to a temporary beside the file, of a name no other save uses at the same
// time ("<file>.<process>-<count>.tmp"), synced and renamed over the file; returns the file
// written. Saves racing on one file each succeed, and the last rename wins. Throws
// std::filesystem::filesystem_error, after which the old file is unchanged.
std::filesystem::path save_config(const Config& cfg,
                                  const std::optional<std::filesystem::path>& path = std::nullopt);

// Gives the temporary of every save the one name beside the file (none: back to unique names),
// so that a test can put something in its way.
void _fix_temporary_name_for_tests(std::optional<std::string> name);

using Updates = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// Applies "name=value" assignments in order (a blank value resets the field to its default)
// and saves. Throws ConfigError before saving for an unknown name or a refused value; the
// names before it stay changed in the record.
std::pair<Config&, std::filesystem::path>
set_values(Config& cfg, const Updates& updates,
           const std::optional<std::filesystem::path>& path = std::nullopt);

// ---- Installer preset -------------------------------------------------------------------

bool _never_confirmed(const nlohmann::ordered_json& data);

// Copies the preset into a settings file that is absent or never confirmed; true when written.
bool seed_from_installer(const std::optional<std::filesystem::path>& path = std::nullopt);

bool _installation_changed(const Config& cfg, const std::string& preset_lang,
                           const std::optional<std::string>& lang_in_use);

// Takes over the installation's languages when the saved one has no model or the
// installation changed; saves and answers true when it did.
bool adopt_installer_language(Config& cfg,
                              const std::optional<std::filesystem::path>& model_dir = std::nullopt);

} // namespace orthavel::config
