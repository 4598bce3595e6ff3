/*
 * Reads the program's settings from JSON and turns them into a checked Config. load_config lays
 * the settings file over the installer preset key by key, _kwargs_from checks the known keys and
 * sets the unknown ones aside, and from_kwargs fills the record. One static table ties each
 * settings name to its kind and its Config member, and loading, checking and to_dict all lean on
 * it. The parser also takes NaN, infinities and integers beyond 64 bits, the last carried as
 * tagged binary values. load_problem runs the same parse and checks on one file at a time and
 * gives the first fault as a value.
 */
#include "orthavel/core/settings/config.h"
#include "orthavel/core/settings/config_parts.h"
#include "orthavel/core/settings/config_platform.h"

#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/jsonread.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <variant>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::config {

namespace {

// ---- The field table ------------------------------------------------------------------

using Member = std::variant<std::optional<std::string> Config::*, std::optional<bool> Config::*,
                            std::optional<double> Config::*>;

// Joins a settings name to its kind and to the Config member that holds it. The kind steers the
// checks in _coerce, while the type of the member decides what set_field can store, so the two
// must agree: YesNo with a bool, OptionalNumber with a double, both text kinds with a string.
struct Field {
    std::string_view name;
    FieldKind kind;
    Member member;
};

// Row order is the order of field_names() and of the keys in to_dict(), since both walk the table.
// The row count is part of the type and has to grow with a new row. A new name that is not YesNo
// also needs its own branch in _coerce, or any non-blank value for it ends in the
// unknown-parameter error.
const std::array<Field, 24>& fields() {
    static const std::array<Field, 24> table{{
        {"lang", FieldKind::Text, &Config::lang},
        {"size", FieldKind::Text, &Config::size},
        {"device", FieldKind::OptionalText, &Config::device},
        {"source", FieldKind::Text, &Config::source},
        {"system_device", FieldKind::OptionalText, &Config::system_device},
        {"output_dir", FieldKind::OptionalText, &Config::output_dir},
        {"model_dir", FieldKind::OptionalText, &Config::model_dir},
        {"postprocess", FieldKind::Text, &Config::postprocess},
        {"db_path", FieldKind::OptionalText, &Config::db_path},
        {"history", FieldKind::YesNo, &Config::history},
        {"save_audio", FieldKind::YesNo, &Config::save_audio},
        {"save_system_audio", FieldKind::YesNo, &Config::save_system_audio},
        {"enhance_audio", FieldKind::YesNo, &Config::enhance_audio},
        {"ui_lang", FieldKind::Text, &Config::ui_lang},
        {"first_run", FieldKind::YesNo, &Config::first_run},
        {"history_times", FieldKind::YesNo, &Config::history_times},
        {"hotkey_record", FieldKind::OptionalText, &Config::hotkey_record},
        {"hotkey_stop", FieldKind::OptionalText, &Config::hotkey_stop},
        {"auto_insert", FieldKind::YesNo, &Config::auto_insert},
        {"live_insert", FieldKind::YesNo, &Config::live_insert},
        {"beep", FieldKind::YesNo, &Config::beep},
        {"model_load_time", FieldKind::OptionalNumber, &Config::model_load_time},
        {"last_update_check", FieldKind::OptionalNumber, &Config::last_update_check},
        {"installer_lang", FieldKind::OptionalText, &Config::installer_lang},
    }};
    return table;
}

const Field* find_field(std::string_view name) {
    for (const auto& f : fields())
        if (f.name == name)
            return &f;
    return nullptr;
}

// Turns an unknown name into std::out_of_range, so that field_kind, get_field and set_field need
// no test of their own.
const Field& field_or_throw(std::string_view name) {
    if (const Field* f = find_field(name))
        return *f;
    throw std::out_of_range("no settings field " + std::string(name));
}

} // namespace

// ---- Text helpers -----------------------------------------------------------------------

std::string ascii_lower(std::string s) {
    // Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
    // untouched.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Holds a whole number too large for 64 bits as binary data: the bytes are its decimal digits,
// with the sign if there is one, and the subtype marks the form. JSON text has no binary values,
// so nothing read from a file can be mistaken for it.
ojson big_integer(std::string_view digits) {
    return ojson::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER);
}

bool is_big_integer(const ojson& v) {
    // The type test has to come first, because get_binary throws for a value that is not binary.
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == BIG_INTEGER;
}

// Call this only after is_big_integer said yes.
std::string big_integer_text(const ojson& v) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

std::string hex2(unsigned v) {
    // Takes the low eight bits only, high half first: 0x1F gives "1f", and 0x1234 gives "34".
    static const char* digits = "0123456789abcdef";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

namespace {

// The text form of a value read from JSON, as messages show it: null as None, true and false
// as True and False, numbers in decimal (reals by float_repr), texts quoted, lists as [a, b]
// and objects as {'key': value}.
template <class J> std::string repr_value(const J& v) {
    // json and ordered_json share one value_t, so the same switch serves both overloads of quoted.
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "None";
    case nlohmann::json::value_t::boolean:
        return v.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
        return std::to_string(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return i18n::float_repr(v.template get<double>());
    case nlohmann::json::value_t::binary: {
        // Only a whole number beyond 64 bits is held so: its digits.
        const auto& digits = v.get_binary();
        return std::string(digits.begin(), digits.end());
    }
    case nlohmann::json::value_t::string:
        return utf8text::quoted(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            // The recursion goes as deep as the value is nested; for values from a file,
            // parse_json has run jsonread::check_depth over the text beforehand.
            out += (first ? "" : ", ") + repr_value(e);
            first = false;
        }
        return out + "]";
    }
    case nlohmann::json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            out += (first ? "" : ", ") + utf8text::quoted(k) + ": " + repr_value(e);
            first = false;
        }
        return out + "}";
    }
    default:
        return "None";
    }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    // The separator goes before every item but the first, so an empty list gives an empty text and
    // a single item stands alone.
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? std::string(sep) : std::string()) + items[i];
    return out;
}

bool is_blank_text(const ojson& v) {
    // A value that is not text is never blank, not even 0 or false.
    return v.is_string() && utf8text::strip(v.get_ref<const std::string&>()).empty();
}

// float() of a text: optional sign, digits with fraction and exponent, or inf/infinity/nan;
// white space around it. No value when the text is no number.
std::optional<double> read_float(const std::string& raw) {
    // The number is first checked by hand against the grammar, and from_chars converts it only
    // after that; this keeps forms that from_chars alone would take or refuse differently from
    // deciding the result.
    const std::string s(utf8text::strip(raw));
    if (s.empty())
        return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    const std::string rest = ascii_lower(s.substr(i));
    if (rest == "inf" || rest == "infinity")
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (rest == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    // Marks the first character after the sign. from_chars does not accept a leading plus, so the
    // sign is left out of the conversion and put back at the end.
    const std::size_t start = i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (int_digits + frac_digits == 0)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++exp_digits;
        // An exponent mark without digits, as in "1e" or "1e+", makes the whole text no number.
        if (exp_digits == 0)
            return std::nullopt;
    }
    // Anything left over refuses the text, so "12 kg" is not read as 12.
    if (i != s.size())
        return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    // from_chars reports too large and too small with the same code and leaves the value alone, so
    // the direction has to be worked out from the digits.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: infinity when the magnitude is too large for one, zero
        // when it is too small, with the number's sign.
        const std::string digits = s.substr(start);
        const std::size_t e = digits.find_first_of("eE");
        const std::string mantissa = digits.substr(0, e);
        long long exponent = 0;
        if (e != std::string::npos) {
            const std::string ex = digits.substr(e + 1);
            // std::stoll would throw on an exponent too long for it, so one of more than 12
            // characters is replaced by 2^40 with its sign, far past the range of a double either
            // way.
            exponent =
                ex.size() > 12 ? (ex[0] == '-' ? -(1LL << 40) : (1LL << 40)) : std::stoll(ex);
        }
        const std::size_t dot = mantissa.find('.');
        // Finds the first digit that is not zero; none means that the number is zero whatever its
        // exponent.
        const std::size_t first = mantissa.find_first_not_of("0.");
        long long order = 0;
        if (first != std::string::npos) {
            const long long point =
                static_cast<long long>(dot == std::string::npos ? mantissa.size() : dot);
            // The order is the power of ten when the mantissa is written as 0.d...: "123.4" has
            // its point at 3 and first digit at 0, giving 3; "0.05" has the point at 1 and first
            // digit at 3, giving 1 - 3 + 1 = -1. The added 1 makes up for the point itself when it
            // stands before the digit.
            order = point - static_cast<long long>(first) +
                    (static_cast<long long>(first) > point ? 1 : 0);
        }
        // The number is already known to be out of range, so the sign of the sum is enough:
        // "1e400" gives 1 + 400 = 401 and infinity, "1e-400" gives 1 - 400 = -399 and zero.
        value = first != std::string::npos && order + exponent > 0
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Being noreturn, it lets the branches of _coerce end in a call to it without a return of their
// own.
[[noreturn]] void refuse(std::string_view name, const ojson& value, std::string_view tail) {
    throw ConfigError("Неверное значение " + std::string(name) + "=" + quoted(value) +
                      std::string(tail));
}

} // namespace

// ---- Constants --------------------------------------------------------------------------

const std::vector<std::string>& SIZES() {
    static const std::vector<std::string> sizes{"small", "large", "auto"};
    return sizes;
}

const std::vector<std::string>& ALWAYS_WRITE() {
    static const std::vector<std::string> names{
        "size", "ui_lang", "history", "history_times", "first_run", "postprocess", "lang"};
    return names;
}

FieldKind field_kind(std::string_view name) {
    return field_or_throw(name).kind;
}

// The Text kind marks the fields for which _coerce refuses a blank text; a JSON null is still
// accepted for them.
std::set<std::string> _required_fields() {
    std::set<std::string> out;
    for (const auto& f : fields())
        if (f.kind == FieldKind::Text)
            out.emplace(f.name);
    return out;
}

std::set<std::string> _bool_fields() {
    std::set<std::string> out;
    for (const auto& f : fields())
        if (f.kind == FieldKind::YesNo)
            out.emplace(f.name);
    return out;
}

const std::set<std::string>& _REQUIRED_FIELDS() {
    // Built from the table at the first call and kept; the language runs the initialiser of a
    // local static once, even when several threads arrive together.
    static const std::set<std::string> names = _required_fields();
    return names;
}

const std::set<std::string>& _BOOL_FIELDS() {
    static const std::set<std::string> names = _bool_fields();
    return names;
}

// ---- The record -------------------------------------------------------------------------

const std::vector<std::string>& Config::field_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : fields())
            out.emplace_back(f.name);
        return out;
    }();
    return names;
}

ojson get_field(const Config& cfg, std::string_view name) {
    // The visitor gets the member pointer in its own type, so one body serves texts, yes/no values
    // and numbers. An unset field gives null, and set_field turns null back into an unset field.
    return std::visit(
        [&](auto member) -> ojson {
            const auto& v = cfg.*member;
            return v ? ojson(*v) : ojson(nullptr);
        },
        field_or_throw(name).member);
}

void set_field(Config& cfg, std::string_view name, const ojson& value) {
    // Stores a value without asking whether it is an allowed one; that is the work of _coerce,
    // which must come first for anything read from a file. Null clears a field of any type.
    const Field& f = field_or_throw(name);
    // A text field takes every value: what is not text goes in by its text form, so the number 5
    // is stored as "5". The other two types throw std::invalid_argument on a mismatch.
    if (std::holds_alternative<std::optional<std::string> Config::*>(f.member)) {
        auto& slot = cfg.*std::get<std::optional<std::string> Config::*>(f.member);
        if (value.is_null())
            slot.reset();
        else if (value.is_string())
            slot = value.get<std::string>();
        else
            slot = text_form(value);
    } else if (std::holds_alternative<std::optional<bool> Config::*>(f.member)) {
        auto& slot = cfg.*std::get<std::optional<bool> Config::*>(f.member);
        if (value.is_null())
            slot.reset();
        else if (value.is_boolean())
            slot = value.get<bool>();
        else
            throw std::invalid_argument("not a yes/no value for " + std::string(name));
    } else {
        // A tagged big integer is binary and not a number here, so it would be refused; _coerce
        // has already made a double of it.
        auto& slot = cfg.*std::get<std::optional<double> Config::*>(f.member);
        if (value.is_null())
            slot.reset();
        else if (value.is_number())
            slot = value.get<double>();
        else
            throw std::invalid_argument("not a number for " + std::string(name));
    }
}

ojson Config::to_dict() const {
    ojson out = ojson::object();
    // Unset fields are written too, as null, so every name in the table is present in the result.
    for (const auto& f : fields())
        out[std::string(f.name)] = get_field(*this, f.name);
    // The extra keys come last and would replace a field of the same name. _kwargs_from keeps them
    // apart by putting only names outside the table into extra.
    if (extra.is_object())
        for (const auto& [k, v] : extra.items())
            out[k] = v;
    return out;
}

std::optional<std::string> Config::size_or_none() const {
    // "auto" and an unset size give the same answer, so a caller cannot tell the two apart here.
    if (size && *size == "auto")
        return std::nullopt;
    return size;
}

std::optional<std::string> Config::ui_lang_or_none() const {
    if (ui_lang && *ui_lang == "auto")
        return std::nullopt;
    return ui_lang;
}

// ---- Message forms ----------------------------------------------------------------------

std::string quoted(std::string_view text) {
    return utf8text::quoted(text);
}
std::string quoted(const std::string& text) {
    return utf8text::quoted(text);
}
// A literal could turn into a string_view, a string or a JSON value equally well; this overload
// settles the choice. A null pointer is shown like an empty text.
std::string quoted(const char* text) {
    return utf8text::quoted(text ? text : "");
}
std::string quoted(const nlohmann::json& value) {
    return repr_value(value);
}
std::string quoted(const ojson& value) {
    return repr_value(value);
}

std::string text_form(const ojson& value) {
    // Text comes back bare, without the quotes that quoted() would add; other values take the
    // message form, so true becomes "True".
    if (value.is_string())
        return value.get<std::string>();
    return repr_value(value);
}

// ---- Validation -------------------------------------------------------------------------

ojson _coerce(std::string_view name, const ojson& value) {
    // The result is either null, which clears the field, or a value that set_field accepts for
    // this name. Whatever cannot be brought into that form ends in ConfigError.
    const std::string key(name);
    if (value.is_null())
        return nullptr;
    // Tested before the branches for single names, so a blank text clears any optional, yes/no or
    // number field without reaching their own checks.
    if (is_blank_text(value)) {
        if (_REQUIRED_FIELDS().count(key))
            throw ConfigError("Пустое значение " + key +
                              "= — для этого параметра сбрасывать некуда");
        return nullptr;
    }
    // Case counts, and a value that is not text never matches: for size, "small" passes while
    // "Small" and 1 are refused.
    const auto member_of = [&](const std::vector<std::string>& allowed) {
        return value.is_string() && std::find(allowed.begin(), allowed.end(),
                                              value.get_ref<const std::string&>()) != allowed.end();
    };
    if (key == "size") {
        if (member_of(SIZES()))
            return value;
        refuse(key, value, ". Допустимо: " + join(SIZES(), ", "));
    }
    if (key == "ui_lang") {
        // "auto" is no language code, so it is added by hand ahead of the codes that i18n knows.
        std::vector<std::string> allowed{"auto"};
        for (auto& code : i18n::available())
            allowed.push_back(std::move(code));
        if (member_of(allowed))
            return value;
        refuse(key, value, ". Допустимо: " + join(allowed, ", "));
    }
    if (key == "postprocess") {
        std::vector<std::string> modes;
        for (const auto& [mode, processor] : postprocess::MODES())
            modes.push_back(mode);
        // Sorted so that the list in the message does not depend on the order in which the modes
        // are kept.
        std::sort(modes.begin(), modes.end());
        if (member_of(modes))
            return value;
        refuse(key, value, ". Допустимо: " + join(modes, ", "));
    }
    if (key == "source") {
        if (member_of({"mic", "system", "both"}))
            return value;
        refuse(key, value, ". Допустимо: mic, system, both");
    }
    if (_BOOL_FIELDS().count(key)) {
        if (value.is_boolean())
            return value;
        // Going through the text form lets other types in as well: the number 1 becomes "1" and
        // counts as true, "Yes" and "OFF" match in any case, and 2 is refused.
        const std::string word = ascii_lower(text_form(value));
        if (word == "1" || word == "true" || word == "yes" || word == "on")
            return true;
        if (word == "0" || word == "false" || word == "no" || word == "off")
            return false;
        refuse(key, value, " (нужно true/false)");
    }
    // Paths are kept as written; a leading "~" is not expanded at this point.
    if (key == "output_dir" || key == "model_dir" || key == "db_path")
        return text_form(value);
    if (key == "hotkey_record" || key == "hotkey_stop") {
        const std::string text = text_form(value);
        // The parsed combination serves only as a test; the stored text stays as the user wrote
        // it.
        if (!text.empty() && !hotkey::parse(text))
            refuse(key, ojson(text), ". Ожидается сочетание клавиш вроде Ctrl+Alt+D");
        return text;
    }
    if (key == "model_load_time" || key == "last_update_check") {
        // JSON booleans are not numbers to the library, so they get their own step and count as 1
        // and 0.
        if (value.is_boolean())
            return value.get<bool>() ? 1.0 : 0.0;
        if (value.is_number())
            return value.get<double>();
        // The digits passed is_json_number when parse_json tagged them, so read_float has a result
        // to give; an integer of 400 digits comes out as infinity.
        if (is_big_integer(value))
            return *read_float(big_integer_text(value));
        // A quoted number is accepted by the wider rules of read_float, so " 12.5 ", "+3" and
        // "nan" all pass.
        if (value.is_string())
            if (const auto number = read_float(value.get<std::string>()))
                return *number;
        refuse(key, value, " (нужно число)");
    }
    // These take any text at this stage; a wrong language or device name is not noticed here.
    if (key == "lang" || key == "device" || key == "system_device" || key == "installer_lang")
        return text_form(value);
    throw ConfigError("Неизвестный параметр: " + key);
}

// ---- Loading ----------------------------------------------------------------------------

// Path.is_file(): false for what does not exist, but a path that cannot be searched is an
// error of its own.
bool is_file(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) {
        // These codes mean that no file is there. Others, such as a refused permission, are
        // thrown, so that a file that cannot be reached is not taken for an absent one.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::bad_file_descriptor)
            return false;
        throw fs::filesystem_error("cannot test the file", p, ec);
    }
    // Links were followed by fs::status, so a link to a regular file counts; a directory does not.
    return fs::is_regular_file(st);
}

namespace {

std::optional<std::string> env(std::string_view name) {
    // getenv needs a terminated name, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    // A variable that is set but empty counts as not set.
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

// Paths compared as written: repeated separators and "." steps do not count, links and ".."
// are not resolved.
std::vector<std::string> path_parts(const fs::path& p) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& part : p) {
        std::string s = part.string();
        // A doubled or trailing separator may give an empty part, which is dropped: "a/./b/"
        // becomes a, b. A leading "." is kept for now, so that a path made of "." alone does not
        // end up with no parts.
        if (s.empty() || (s == "." && !first))
            continue;
        // Folds ASCII letters only; other letters that differ in case still count as different.
        if (utf8text::names_ignore_case())
            for (char& c : s)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
        parts.push_back(std::move(s));
        first = false;
    }
    // With more parts behind it the leading "." adds nothing, so "./a" equals "a".
    if (parts.size() > 1 && parts.front() == ".")
        parts.erase(parts.begin());
    return parts;
}

} // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    // The working directory plays no part either, so a relative path and the absolute path to the
    // same file compare as different.
    return path_parts(a) == path_parts(b);
}

namespace {

std::string read_bytes(const fs::path& path) {
    std::FILE* f = platform::open_file(path, "rb");
    if (!f)
        throw fs::filesystem_error("cannot open", path,
                                   std::error_code(errno, std::generic_category()));
    std::string data;
    char buf[65536];
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, n);
        // A short read means either the end or a failure, and only ferror tells which. A file of
        // exactly 65536 bytes takes a second read, which gives 0.
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                // Saved before fclose, which may set errno itself.
                const int err = errno;
                std::fclose(f);
                throw fs::filesystem_error("cannot read", path,
                                           std::error_code(err, std::generic_category()));
            }
            break;
        }
    }
    std::fclose(f);
    return data;
}

// The characters that a number or a bare word can be made of. parse_json uses the set in two ways:
// to find where a number token ends, with "1.5e+3" staying in one piece, and to see whether a word
// begins at a position or continues an earlier one.
bool name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '.' || c == '+' || c == '-';
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    // Steps over a run of digits and gives its length, so that 0 means a required digit is absent.
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < s.size() && s[i] == '-')
        ++i;
    // After a leading zero no further digit is taken, so "01" stops at the 1 and fails the length
    // test at the end.
    if (i < s.size() && s[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == s.size();
}

// An integer of JSON's form that neither a signed nor an unsigned 64-bit number holds.
bool is_whole_beyond_64_bits(std::string_view token) {
    // A fraction or an exponent makes the token a real number, even when its value is whole, as in
    // 1e30.
    if (token.find_first_of(".eE") != std::string_view::npos)
        return false;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // The sign picks the range: -9223372036854775809 is the first integer below the signed one,
    // 18446744073709551616 the first above the unsigned one. The token must not be empty;
    // parse_json asks only after is_json_number has passed it.
    if (token.front() == '-') {
        std::int64_t v = 0;
        return std::from_chars(first, last, v).ec == std::errc::result_out_of_range;
    }
    std::uint64_t v = 0;
    return std::from_chars(first, last, v).ec == std::errc::result_out_of_range;
}

// JSON as the settings files are written: besides the standard, the bare words NaN,
// Infinity and -Infinity stand for numbers. The words are replaced by a 0 padded to the same
// width (so error positions stay right), and the parsed numbers are put back in order.
ojson parse_json(std::string text) {
    // Refused here because the JSON parser would skip the mark without a word.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw JsonParseError(
            "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    // One entry for each number token in the text, in text order. An empty entry says that the
    // parser's own value stands; a filled one replaces it.
    std::vector<std::optional<ojson>> numbers;
    const auto replace = [&](std::size_t at, std::size_t len, ojson v) {
        // "NaN" becomes a 0 and two spaces: valid JSON of the same length, which the parser will
        // report as one number.
        text.replace(at, len, "0" + std::string(len - 1, ' '));
        numbers.emplace_back(std::move(v));
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            // Text in quotes is stepped over whole, so that digits or words inside it add no
            // entries. The character after a backslash is skipped too, so an escaped quote does
            // not end the string.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
            continue;
        }
        // A word counts only where it begins: in "xNaN" the N follows a name character and stays
        // for the parser to complain about.
        const bool starts = i == 0 || !name_char(text[i - 1]);
        if (starts && text.compare(i, 3, "NaN") == 0) {
            replace(i, 3, std::numeric_limits<double>::quiet_NaN());
            i += 3;
        } else if (starts && text.compare(i, 8, "Infinity") == 0) {
            replace(i, 8, inf);
            i += 8;
        } else if (starts && text.compare(i, 9, "-Infinity") == 0) {
            // Must be tried before the number branch, which also starts at a minus and would take
            // the word as a malformed number.
            replace(i, 9, -inf);
            i += 9;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && (name_char(text[i])))
                ++i;
            // A number too large for a double reads as an infinity, as the standard reader
            // gives it; the parser itself would stop on it.
            const std::string token = text.substr(start, i - start);
            // A malformed token such as "01" stays in the text unchanged, so the parser meets it
            // and reports the error at its true position.
            const bool valid = is_json_number(token);
            const std::optional<double> value = valid ? read_float(token) : std::nullopt;
            // A whole number beyond 64 bits stays an integer: its digits are kept as written.
            if (valid && is_whole_beyond_64_bits(token))
                replace(start, token.size(), big_integer(token));
            else if (value && std::isinf(*value))
                replace(start, token.size(), *value);
            else
                numbers.emplace_back(std::nullopt);
        } else {
            ++i;
        }
    }
    std::size_t index = 0;
    const ojson::parser_callback_t put_back = [&](int, nlohmann::json::parse_event_t event,
                                                  ojson& parsed) {
        // The parser reports values in text order, so a running index pairs each number with its
        // entry. The index moves on for numbers that keep their value as well; otherwise every
        // later replacement would land on the wrong one.
        if (event == nlohmann::json::parse_event_t::value && parsed.is_number()) {
            if (index < numbers.size() && numbers[index])
                parsed = *numbers[index];
            ++index;
        }
        // Returning false would make the parser drop the value.
        return true;
    };
    try {
        jsonread::check_depth(text);
        return ojson::parse(text, put_back);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Cuts the library's tag: "[json.exception.parse_error.101] parse error at..." is shown
        // from "parse error" on.
        if (const auto end = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
            what.erase(0, end + 2);
        throw JsonParseError(what);
    }
}

} // namespace

fs::path expand_home(std::string_view text) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    // Only "~" alone or followed by a separator means the home directory; "~name/x" is taken as
    // written.
    if (text.empty() || text[0] != '~' || (text.size() > 1 && !separator(text[1])))
        return utf8text::to_path(text);
    fs::path home;
    try {
        // The home directory is taken as the parent of the program's own data directory. When that
        // cannot be found, the text stays as it is, tilde included.
        home = brand::app_home().parent_path();
    } catch (const std::exception&) {
        return utf8text::to_path(text);
    }
    std::string_view rest = text.substr(1);
    // All leading separators go, because joining an absolute path would discard the home part:
    // home / "/x" is just "/x".
    while (!rest.empty() && separator(rest.front()))
        rest.remove_prefix(1);
    return rest.empty() ? home : home / utf8text::to_path(rest);
}

fs::path default_config_path() {
    if (const auto named = env(CONFIG_ENV))
        return expand_home(*named);
    return brand::app_home() / std::string(CONFIG_NAME);
}

fs::path ask_language_path() {
    return brand::app_home() / std::string(ASK_LANGUAGE_NAME);
}

fs::path preset_path(const std::optional<fs::path>& data_root) {
    // The first match wins: the current variable, the older one, then a preset in the install
    // directory under the current or the older name, and last the data directory. A path named by
    // a variable is returned without a look at whether it exists.
    std::optional<std::string> named = env(PRESET_ENV);
    if (!named)
        named = env(LEGACY_PRESET_ENV);
    if (named)
        return expand_home(*named);
    if (const auto dir = models::_install_dir())
        for (const std::string_view name : {PRESET_NAME, LEGACY_PRESET_NAME}) {
            const fs::path candidate = *dir / std::string(name);
            if (is_file(candidate))
                return candidate;
        }
    // The data directory as the identity unit gives it now (the same one the model unit
    // fixes at its start, and one that follows HOME in tests).
    return (data_root ? *data_root : brand::app_home()) / std::string(PRESET_NAME);
}

ojson _read_json_object(const std::optional<fs::path>& path) {
    // No file reads as an empty object, so the merge in load_config simply adds nothing.
    if (!path || !is_file(*path))
        return ojson::object();
    ojson data = parse_json(read_bytes(*path));
    if (!data.is_object())
        throw ConfigError("Ожидался JSON-объект в " + path->string());
    return data;
}

ojson _kwargs_from(const ojson& data, const fs::path& path) {
    // Splits the merged keys in two: known ones are checked and converted, unknown ones are
    // carried along untouched. One bad value ends the whole load with ConfigError.
    const auto& known = Config::field_names();
    ojson kwargs = ojson::object();
    ojson extra = ojson::object();
    for (const auto& [key, value] : data.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end())
            kwargs[key] = _coerce(key, value);
        else
            extra[key] = value;
    }
    if (!extra.empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : extra.items())
            keys.push_back(key);
        // Sorted before quoting, so the order follows the bare names.
        std::sort(keys.begin(), keys.end());
        for (auto& k : keys)
            k = config::quoted(k);
        std::vector<std::string> names(known.begin(), known.end());
        std::sort(names.begin(), names.end());
        console::line(console::Stream::err,
                      "Неизвестный параметр " + join(keys, ", ") + " в " + path.string() +
                          " — сохранён как есть и не применяется. Допустимо: " + join(names, ", "));
    }
    // Always present, even when empty. A file's own key named "extra" is no table name and lands
    // inside this object, so the two cannot clash.
    kwargs["extra"] = std::move(extra);
    return kwargs;
}

Config from_kwargs(const ojson& kwargs) {
    // Fields that kwargs does not name keep the defaults of Config. A name outside the table,
    // other than "extra", makes set_field throw std::out_of_range.
    Config cfg;
    for (const auto& [key, value] : kwargs.items()) {
        if (key == "extra")
            cfg.extra = value.is_object() ? value : ojson::object();
        else
            set_field(cfg, key, value);
    }
    return cfg;
}

Config load_config(const std::optional<fs::path>& path) {
    const fs::path cfg_path = path ? *path : default_config_path();
    // A settings file that cannot even be looked at (a directory on its way that may not be
    // searched) is a file that cannot be read.
    bool config_exists = false;
    try {
        config_exists = is_file(cfg_path);
    } catch (const std::system_error& e) {
        throw ConfigError("Не удалось прочитать " + cfg_path.string() + ": " + e.code().message());
    }
    // The preset lies under the default settings file only. A file named by the caller is read on
    // its own, unless the name is that of the default one.
    const bool use_preset = !path || same_path(*path, default_config_path());
    const fs::path which = config_exists ? cfg_path : preset_path();
    ojson merged = ojson::object();
    try {
        if (use_preset) {
            const ojson preset = _read_json_object(preset_path());
            for (const auto& [k, v] : preset.items())
                merged[k] = v;
        }
        // Read second so that the user's keys win. A null counts as well: it replaces the preset's
        // value and leaves the field unset.
        if (config_exists) {
            const ojson own = _read_json_object(cfg_path);
            for (const auto& [k, v] : own.items())
                merged[k] = v;
        }
    } catch (const JsonParseError& e) {
        throw ConfigError("Не удалось разобрать " + which.string() + ": " + e.what());
    } catch (const std::system_error& e) {
        throw ConfigError("Не удалось прочитать " + which.string() + ": " + e.code().message());
    }
    // The check runs on the merged keys, so a bad value in the preset does no harm when the
    // settings file gives a good one for the same key.
    ojson kwargs = _kwargs_from(merged, which);
    // An existing settings file means that this is not the first run, whatever the file or the
    // preset says.
    if (config_exists)
        kwargs["first_run"] = false;
    return from_kwargs(kwargs);
}

namespace {

// The fault of one JSON settings file that is there, or none.
std::optional<LoadProblem> problem_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) {
        // An absent file is no fault, since load_config does without it.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return std::nullopt;
        return LoadProblem{path, "unreadable", ec.message(), {}};
    }
    // load_config passes over a directory as if no file were there; here it is reported.
    if (fs::is_directory(st))
        return LoadProblem{path, "directory", {}, {}};
    if (!fs::is_regular_file(st))
        return std::nullopt;
    ojson data;
    try {
        data = parse_json(read_bytes(path));
    } catch (const JsonParseError& e) {
        return LoadProblem{path, "syntax", e.what(), {}};
    } catch (const std::system_error& e) {
        return LoadProblem{path, "unreadable", e.code().message(), {}};
    }
    if (!data.is_object())
        return LoadProblem{path, "not_object", {}, {}};
    const auto& known = Config::field_names();
    for (const auto& [key, value] : data.items()) {
        // Unknown keys are no fault, because loading keeps them as they are.
        if (std::find(known.begin(), known.end(), key) == known.end())
            continue;
        try {
            // Only the exception matters and the converted value is dropped. The first bad key in
            // file order is reported with its value as JSON.
            _coerce(key, value);
        } catch (const ConfigError&) {
            return LoadProblem{path, "value", value.dump(), key};
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<LoadProblem> load_problem() {
    // The settings file is looked at first, and a fault there hides any in the preset. Each file
    // is checked alone, so a bad preset value is reported even when the settings file overrides
    // it.
    if (auto problem = problem_of(default_config_path()))
        return problem;
    // The installer preset lies under the settings file.
    return problem_of(preset_path());
}

#ifndef _WIN32
// Windows opens and syncs files its own way (config_win.cpp).
std::FILE* platform::open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool platform::sync_file(std::FILE* file) {
    // fsync sees only what has left the stdio buffer, so the caller has to flush the file first.
    return fsync(fileno(file)) == 0;
}

void platform::sync_directory(const fs::path& dir) {
    // Syncing the directory makes a name created or renamed in it last through a power cut. A
    // failure is dropped, since nothing is returned.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

int platform::process_id() {
    return static_cast<int>(::getpid());
}
#endif

} // namespace orthavel::config
