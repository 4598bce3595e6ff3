// Interface translation: the dictionaries beside the program, the translator of dotted
// keys, the proposed system language and the display names of languages.
#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <concepts>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orthavel::i18n {

// The language every other one falls back to.
inline constexpr std::string_view FALLBACK = "en";

// One dictionary: key to the member's value as parsed (normally a text template).
using Table = std::map<std::string, nlohmann::json>;

// Directory of the dictionaries, decided once per process by _detect_locales_dir().
const std::filesystem::path& LOCALES_DIR();

// Whether the directory holds at least one "*.json" entry; false when it cannot be listed.
bool _has_dictionaries(const std::filesystem::path& directory);

// First of bundle/orthavel/locales, bundle/locales, exe/orthavel/locales, exe/locales that
// holds a dictionary, else the locales directory beside this unit.
std::filesystem::path _detect_locales_dir();

// Language codes that have a dictionary, sorted; the directory is listed on every call.
std::vector<std::string> available();

// Reads one dictionary; every failure is a std::invalid_argument with the user's message.
Table _load_file(const std::string& lang);

// The two halves of that: the file's bytes, and their table; no table when they are no JSON
// (a file caught half-written reads as that), and a failure for bytes that are no UTF-8 or a
// JSON value other than an object.
std::string _read_dictionary(const std::string& lang);
std::optional<Table> _parse_dictionary(const std::string& text, const std::string& lang);

// One dictionary as the process last parsed it, shared by every translator: the file is read
// each time, and parsed again when its bytes differ; fails like _load_file.
std::shared_ptr<const Table> _shared_table(const std::string& lang);

// Reads the dictionaries of "en" and of the language `lang` stands for into the shared ones,
// so that the translators made next find them parsed; a failure is left to them.
void read_ahead(const std::string& lang);

// A named value for a template: a text, a whole number, a real number or a yes/no.
class Value {
public:
    Value(std::string text) : _v(std::move(text)) {}
    Value(const char* text) : _v(std::string(text ? text : "")) {}
    Value(std::string_view text) : _v(std::string(text)) {}
    Value(const QString& text) : _v(text.toStdString()) {}
    Value(bool yes) : _v(yes) {}
    Value(char) = delete; // a lone character is neither a text nor a number here
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T number)
        : _v(static_cast<long long>(number)) {}
    template <std::floating_point T> Value(T number) : _v(static_cast<double>(number)) {}

    using Variant = std::variant<std::string, long long, double, bool>;
    const Variant& get() const { return _v; }

private:
    Variant _v;
};

// Named values of one translation (no positional values exist).
using Values = std::map<std::string, Value>;

// The translator callable handed to windows and dialogs.
using Translator = std::function<std::string(const std::string& key, const Values& values)>;

// Fills a template's named fields: "{name}" takes the value's text form, "{name:format}"
// lays it out by that format (fill and alignment, sign, '#', zero padding, width, ',' or '_'
// grouping, precision and type), and "{{" and "}}" stand for braces. Throws
// std::invalid_argument (with a short reason) when a field has no value, is positional,
// or the template or a field format is malformed or does not suit its value.
//
// A count field "{n, plural, one {# file} other {# files}}" picks the form of the number's
// plural category in `lang` (its CLDR rules; "=0 {…}" matches that number exactly), falling
// back to "other", which it must have; "#" in the form stands for the number, and the form
// may hold fields of its own. A text value takes the "other" form.
std::string format_template(std::string_view text, const Values& values,
                            std::string_view lang = FALLBACK);

// The plural category ("zero", "one", "two", "few", "many" or "other") of a number in a
// language, by its CLDR rules; "other" where the language has none.
std::string plural_category(std::string_view lang, double number);

// Every plural category the language's rules know, "other" included.
std::set<std::string> plural_categories(std::string_view lang);

// A name or outside text (a file name, a device, a library's message) set inside a line of
// another direction keeps its own: wrapped in FIRST STRONG ISOLATE and POP DIRECTIONAL
// ISOLATE. An empty text stays empty.
std::string isolate(std::string_view text);

// The text form of a real number: the shortest digits that read back as the same value, a
// whole number with ".0", exponent form below 1e-4 and from 1e16 on ("1.0", "1e-05",
// "1e+16", "inf", "nan").
std::string float_repr(double value);

class I18n {
public:
    // No language (or an empty one) takes the system language. Fails only when the "en"
    // dictionary exists and cannot be loaded.
    explicit I18n(std::optional<std::string> lang = std::nullopt);

    const std::string& lang() const { return _lang; }
    bool is_rtl() const;

    // Switches to the code when it has a dictionary, else to "en" or the first available.
    void set_lang(const std::string& lang);

    // Loads every available dictionary now; broken ones are passed over.
    void preload();

    // The translated text; never fails.
    std::string t(const std::string& key, const Values& values = {}) const;

    // The callable form of t() bound to this object (which must outlive it).
    Translator translator() const;

    // Keys of a language's dictionary, read from its file on every call.
    std::set<std::string> keys_of(const std::string& lang) const;

    // Placeholder names of every template of a language's dictionary, read from its file; a
    // count field names its number.
    std::map<std::string, std::set<std::string>> placeholders(const std::string& lang) const;

    // The cached table of a language, loaded on first use (throws like _load_file).
    const Table& _load(const std::string& lang) const;

    // The table of the current language, or the "en" table when it cannot be loaded.
    const Table& _table() const;

    const Table& _fallback_table() const;

    // The cached table of a language as shared with the rest of the process.
    const std::shared_ptr<const Table>& _load_shared(const std::string& lang) const;

private:
    std::string _lang;
    std::shared_ptr<const Table> _fallback;
    mutable std::map<std::string, std::shared_ptr<const Table>> _cache;
};

// The interface language of the environment's POSIX locale (LC_ALL, LC_MESSAGES, LANG).
std::optional<std::string> posix_lang();

// The Windows interface language, mapped through the table of ten identifiers; no value
// on every other system.
std::optional<std::string> windows_lang();

// The entry of `langs` that fits `code`: the code itself, else the first one of its base.
std::optional<std::string> _matching(const std::optional<std::string>& code,
                                     const std::vector<std::string>& langs);

// The proposed interface language; always a code.
std::string detect_system_lang();

// The language an I18n set to `lang` speaks, read from no dictionary: the code when it has a
// dictionary, else "en" when that has one, else the first available, else "en".
std::string usable_lang(const std::string& lang);

// Names of languages in their own script, by lower-case code.
const std::map<std::string, std::string>& NATIVE_LANG_NAMES();

// The name a language is shown under: the dictionary's "lang.<code>", else its own name,
// else the code.
std::string lang_name(const Translator& tr, const std::string& code);

// Test hook: point LOCALES_DIR at another directory (no value: back to the detected one).
void _set_locales_dir_for_tests(std::optional<std::filesystem::path> directory);

} // namespace orthavel::i18n
