/*
 * Maps setting names to members of Config through one table and builds access by name, JSON
 * export, value checking and message texts on it. get_field and set_field find the member through
 * a variant of member pointers, so the table row decides the stored type. _coerce turns a raw JSON
 * value into a form that set_field accepts, or throws ConfigError with a text that shows the value
 * in Python notation. set_field knows types but not allowed words, so a value from outside has to
 * pass through _coerce before it is stored.
 */
#include "orthavel/config.h"

#include "orthavel/brand.h"
#include "orthavel/hotkey.h"
#include "orthavel/i18n.h"
#include "orthavel/postprocess.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <variant>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace orthavel::config {

namespace {

// ---- The field table ------------------------------------------------------------------

using Member = std::variant<std::optional<std::string> Config::*, std::optional<bool> Config::*,
                            std::optional<double> Config::*>;

// One setting: its JSON key, its kind and its place in Config. The kind and the member type have
// to agree, because set_field goes by the member type while the rules for blank and yes/no values
// in _coerce go by the kind.
struct Field {
    std::string_view name;
    FieldKind kind;
    Member member;
};

// Row order is the key order of to_dict() and field_names(). Text marks a setting whose blank
// value _coerce refuses; a blank OptionalText value clears the setting instead. A new row needs
// the array length raised in both places and, unless it is YesNo, a branch of its own in _coerce,
// which otherwise reports the name as unknown.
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

// The pointer leads into the static table, so it stays valid for the whole run; an unknown name
// gives nullptr.
const Field* find_field(std::string_view name) {
    for (const auto& f : fields())
        if (f.name == name)
            return &f;
    return nullptr;
}

// For names that the calling code is expected to know: a miss throws std::out_of_range, which a
// handler for ConfigError does not catch.
const Field& field_or_throw(std::string_view name) {
    if (const Field* f = find_field(name))
        return *f;
    throw std::out_of_range("no settings field " + std::string(name));
}

// ---- Text helpers -----------------------------------------------------------------------

// Code point at s[i] and the length of its UTF-8 sequence; a stray byte stands for itself
// with cp = 0xFFFFFFFF, so that it is copied through unchanged.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 0xD0 >> 5 is 6, so a sequence starting with 0xD0 has two
    // bytes. A continuation byte in leading position gets 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text counts as a stray byte too, which keeps the loop
    // below from reading past the end.
    if (n == 0 || i + n > s.size()) {
        cp = 0xFFFFFFFF;
        return 1;
    }
    if (n == 1) {
        cp = b;
        return 1;
    }
    // The mask keeps the payload bits of the leading byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For D0 9F this gives 0x10, and the loop makes (0x10 << 6) | 0x1F = 0x41F.
    cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        // Just the first byte is consumed here, so the caller resumes at the byte that broke the
        // sequence and no character after it is lost.
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFFFFFF;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

// Works on ASCII letters alone and ignores the locale, so the bytes of UTF-8 sequences pass
// through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Two digits hold values up to 0xFF; repr_text passes control codes below 0xA0, for example 0x1B,
// which gives "1b".
std::string hex2(unsigned v) {
    static const char* digits = "0123456789abcdef";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// Python's repr() of a text.
std::string repr_text(std::string_view s) {
    const bool single = s.find('\'') != std::string_view::npos;
    const bool dbl = s.find('"') != std::string_view::npos;
    // Double quotes are chosen just when the text holds a single quote and no double one: it's
    // becomes "it's". With both kinds present the single quote delimits and is escaped inside.
    const char q = single && !dbl ? '"' : '\'';
    std::string out(1, q);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        // A stray byte comes back as 0xFFFFFFFF with length 1, matches none of the escapes and is
        // copied as it is by the last branch.
        const std::size_t n = decode(s, i, cp);
        if (cp == '\\')
            out += "\\\\";
        else if (cp == static_cast<char32_t>(q))
            out += std::string("\\") + q;
        else if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
            out += "\\x" + hex2(static_cast<unsigned>(cp));
        else
            out.append(s.substr(i, n));
        i += n;
    }
    out += q;
    return out;
}

// Python's repr() of a value read from JSON.
template <class J>
std::string repr_value(const J& v) {
    // Calls itself for nested values, so [1, "a", null] becomes [1, 'a', None]. The result is
    // meant for messages and is not JSON.
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "None";
    case nlohmann::json::value_t::boolean:
        return v.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
        return std::to_string(v.template get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum would not survive a
    // conversion to std::int64_t.
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return i18n::float_repr(v.template get<double>());
    case nlohmann::json::value_t::string:
        return repr_text(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            out += (first ? "" : ", ") + repr_value(e);
            first = false;
        }
        return out + "]";
    }
    case nlohmann::json::value_t::object: {
        std::string out = "{";
        bool first = true;
        // The order is that of the JSON type: ordered_json keeps the order of insertion, plain
        // json sorts by key.
        for (const auto& [k, e] : v.items()) {
            out += (first ? "" : ", ") + repr_text(k) + ": " + repr_value(e);
            first = false;
        }
        return out + "}";
    }
    default:
        return "None";
    }
}

// The separator goes in front of each item but the first, so an empty list gives an empty text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? std::string(sep) : std::string()) + items[i];
    return out;
}

// The type test has to come first, since get_ref throws on a value that is no string. A number 0
// or a false is therefore not blank.
bool is_blank_text(const ojson& v) { return v.is_string() && postprocess::_is_blank(v.get_ref<const std::string&>()); }

// float() of a text: optional sign, digits with fraction and exponent, or inf/infinity/nan;
// white space around it. No value when the text is no number.
std::optional<double> read_float(const std::string& raw) {
    const std::string s = postprocess::_strip(raw);
    if (s.empty())
        return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // Lower case is used for the words alone; the number itself is scanned in s, where both e and
    // E are accepted.
    const std::string rest = ascii_lower(s.substr(i));
    if (rest == "inf" || rest == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (rest == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    // The number is checked by hand before from_chars sees it, because from_chars accepts a valid
    // prefix and would read "1e" as 1. The start lies behind the sign, as from_chars takes no
    // leading plus.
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
        if (exp_digits == 0)
            return std::nullopt;
    }
    // Anything left over, as in "12px" or "1 2", makes the whole text no number.
    if (i != s.size())
        return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: Python gives infinity or zero, by the magnitude.
        const std::string digits = s.substr(start);
        const std::size_t e = digits.find_first_of("eE");
        const std::string mantissa = digits.substr(0, e);
        long long exponent = 0;
        if (e != std::string::npos) {
            const std::string ex = digits.substr(e + 1);
            // An exponent text of more than 12 characters is replaced by 2^40 with its sign, so
            // that stoll cannot overflow; the size comparison below needs no exact figure.
            exponent = ex.size() > 12 ? (ex[0] == '-' ? -(1LL << 40) : (1LL << 40)) : std::stoll(ex);
        }
        const std::size_t dot = mantissa.find('.');
        // The first digit that is not zero; a mantissa without one is zero whatever its exponent.
        const std::size_t first = mantissa.find_first_not_of("0.");
        long long order = 0;
        if (first != std::string::npos) {
            const long long point = static_cast<long long>(dot == std::string::npos ? mantissa.size() : dot);
            // The order is the power of ten when the mantissa is written as 0.d...: "123" gives 3
            // - 0 = 3, and "0.001" gives 1 - 4 + 1 = -2. The extra 1 makes up for the point
            // itself, which is counted when the first digit stands behind it.
            order = point - static_cast<long long>(first) + (static_cast<long long>(first) > point ? 1 : 0);
        }
        // For "1e999" the sum is 1 + 999 = 1000, hence infinity; for "1e-999" it is 1 - 999 =
        // -998, hence zero.
        value = first != std::string::npos && order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    // The sign is applied last, so it also reaches an infinity or a zero set above, and "-0" gives
    // negative zero.
    return negative ? -value : value;
}

// Does not return, which is why the branches of _coerce need nothing after it. For size and "big"
// the text starts with Неверное значение size='big' and goes on with the tail.
[[noreturn]] void refuse(std::string_view name, const ojson& value, std::string_view tail) {
    throw ConfigError("Неверное значение " + std::string(name) + "=" + quoted(value) + std::string(tail));
}

} // namespace

// ---- Constants --------------------------------------------------------------------------

const std::vector<std::string>& SIZES() {
    // The order is also the one in which the error message for size lists the choices.
    static const std::vector<std::string> sizes{"small", "large", "auto"};
    return sizes;
}

const std::vector<std::string>& ALWAYS_WRITE() {
    static const std::vector<std::string> names{"size", "ui_lang", "history", "history_times",
                                                "first_run", "postprocess", "lang"};
    return names;
}

FieldKind field_kind(std::string_view name) { return field_or_throw(name).kind; }

// Collects the names of kind Text, the settings that _coerce does not let a blank value clear.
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

// Built on first use and kept, since _coerce looks names up here for each blank value it gets.
const std::set<std::string>& _REQUIRED_FIELDS() {
    static const std::set<std::string> names = _required_fields();
    return names;
}

const std::set<std::string>& _BOOL_FIELDS() {
    static const std::set<std::string> names = _bool_fields();
    return names;
}

// ---- The record -------------------------------------------------------------------------

const std::vector<std::string>& Config::field_names() {
    // Owned copies of the names in table order, made once; the reference stays valid for the whole
    // run.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : fields())
            out.emplace_back(f.name);
        return out;
    }();
    return names;
}

// The lambda is compiled for each of the three member types, and its declared return type gives
// std::visit the single result type it demands. An unset member is returned as JSON null.
ojson get_field(const Config& cfg, std::string_view name) {
    return std::visit(
        [&](auto member) -> ojson {
            const auto& v = cfg.*member;
            return v ? ojson(*v) : ojson(nullptr);
        },
        field_or_throw(name).member);
}

// Null clears a member of whatever type. A text member takes other JSON values through text_form,
// so 5 is stored as "5", but yes/no and number members throw std::invalid_argument on a foreign
// type. The words "yes" or "1" are not understood here; _coerce turns them into booleans.
void set_field(Config& cfg, std::string_view name, const ojson& value) {
    const Field& f = field_or_throw(name);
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
        auto& slot = cfg.*std::get<std::optional<double> Config::*>(f.member);
        if (value.is_null())
            slot.reset();
        else if (value.is_number())
            slot = value.get<double>();
        else
            throw std::invalid_argument("not a number for " + std::string(name));
    }
}

// Unset settings appear as null, so the known keys are present in each result, in table order.
ojson Config::to_dict() const {
    ojson out = ojson::object();
    for (const auto& f : fields())
        out[std::string(f.name)] = get_field(*this, f.name);
    // Extra keys come last and win: one that equals a known name replaces the value but keeps its
    // place in the order. An extra that is not an object adds nothing.
    if (extra.is_object())
        for (const auto& [k, v] : extra.items())
            out[k] = v;
    return out;
}

// Folds "auto" and unset into the same empty result, so a caller that must tell them apart has to
// read size itself.
std::optional<std::string> Config::size_or_none() const {
    if (size && *size == "auto")
        return std::nullopt;
    return size;
}

// The same folding for ui_lang: "auto" and unset both come back empty.
std::optional<std::string> Config::ui_lang_or_none() const {
    if (ui_lang && *ui_lang == "auto")
        return std::nullopt;
    return ui_lang;
}

// ---- Message forms ----------------------------------------------------------------------

std::string quoted(std::string_view text) { return repr_text(text); }
// The overloads for std::string and const char* are needed because both convert implicitly to a
// string_view and to a JSON value; without an exact match such a call would be ambiguous.
std::string quoted(const std::string& text) { return repr_text(text); }
// A null pointer is shown as an empty text, that is as a pair of quotes.
std::string quoted(const char* text) { return repr_text(text ? text : ""); }
std::string quoted(const nlohmann::json& value) { return repr_value(value); }
std::string quoted(const ojson& value) { return repr_value(value); }

// A string comes back without quotes, other values in Python notation: true becomes "True" and 12
// becomes "12". _coerce relies on this when it compares words.
std::string text_form(const ojson& value) {
    if (value.is_string())
        return value.get<std::string>();
    return repr_value(value);
}

// ---- Validation -------------------------------------------------------------------------

ojson _coerce(std::string_view name, const ojson& value) {
    const std::string key(name);
    // Null means "not set" and is accepted before the rules of the single settings are looked at,
    // even for a Text setting.
    if (value.is_null())
        return nullptr;
    // Blank text is settled here, so the branches below see a value with content. A blank device
    // becomes null and is cleared, while a blank lang throws.
    if (is_blank_text(value)) {
        if (_REQUIRED_FIELDS().count(key))
            throw ConfigError("Пустое значение " + key + "= — для этого параметра сбрасывать некуда");
        return nullptr;
    }
    // The comparison is exact and minds the case, so "Small" is refused for size. A value that is
    // no string is not a member, which leads it to refuse() as well.
    const auto member_of = [&](const std::vector<std::string>& allowed) {
        return value.is_string() &&
               std::find(allowed.begin(), allowed.end(), value.get_ref<const std::string&>()) != allowed.end();
    };
    if (key == "size") {
        if (member_of(SIZES()))
            return value;
        refuse(key, value, ". Допустимо: " + join(SIZES(), ", "));
    }
    if (key == "ui_lang") {
        // Asked anew on each call, so the check and the list in the message follow what
        // i18n::available() reports; "auto" is added in front.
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
        // Sorting gives the message a fixed order, whatever order MODES() has.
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
        // Numbers and texts go through the same words: 1 becomes "1" and counts as true, "ON"
        // becomes "on", while 2 is refused.
        const std::string word = ascii_lower(text_form(value));
        if (word == "1" || word == "true" || word == "yes" || word == "on")
            return true;
        if (word == "0" || word == "false" || word == "no" || word == "off")
            return false;
        refuse(key, value, " (нужно true/false)");
    }
    // Paths are kept as written; whether they exist is not checked here.
    if (key == "output_dir" || key == "model_dir" || key == "db_path")
        return text_form(value);
    if (key == "hotkey_record" || key == "hotkey_stop") {
        const std::string text = text_form(value);
        // hotkey::parse serves as the test alone: the text is returned as the user wrote it, not
        // in a parsed form. Wrapping it in ojson makes the message show it in quotes even when the
        // value came as a number.
        if (!text.empty() && !hotkey::parse(text))
            refuse(key, ojson(text), ". Ожидается сочетание клавиш вроде Ctrl+Alt+D");
        return text;
    }
    if (key == "model_load_time" || key == "last_update_check") {
        // Has to be asked before the number test, because a JSON boolean is not a number there;
        // true becomes 1.0 and false 0.0.
        if (value.is_boolean())
            return value.get<bool>() ? 1.0 : 0.0;
        if (value.is_number())
            return value.get<double>();
        // Text in float notation is accepted too, so "1e3" gives 1000.0; text that read_float
        // cannot read falls through to the refusal.
        if (value.is_string())
            if (const auto number = read_float(value.get<std::string>()))
                return *number;
        refuse(key, value, " (нужно число)");
    }
    if (key == "lang" || key == "device" || key == "system_device" || key == "installer_lang")
        return text_form(value);
    // Reached by a value with content whose name has no branch above.
    throw ConfigError("Неизвестный параметр: " + key);
}

} // namespace orthavel::config
