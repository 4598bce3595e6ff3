/*
 * Finds the dictionary files, picks a language and turns keys into finished interface texts. A
 * directory search settles where the JSON dictionaries lie; their codes are the languages on
 * offer, and each file is checked and parsed into a Table. I18n holds the current language and its
 * loaded tables, looks a key up there and then in the FALLBACK table, and passes the text through
 * format_template, which fills brace fields by Python-like format rules. Lookup failures end in
 * the raw text or the key, whereas the loading and formatting functions below throw
 * std::invalid_argument. The system language is consulted when no language is given.
 */
#include "orthavel/core/settings/i18n.h"
#include "orthavel/core/settings/i18n_parts.h"
#include "orthavel/core/settings/i18n_platform.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel::i18n {

// ---------------------------------------------------------------------------------------
// Dictionary files

namespace {

// A function-local static, so the override is built on first use and does not depend on the
// initialisation order of other globals.
std::optional<fs::path>& locales_override() {
    static std::optional<fs::path> dir;
    return dir;
}

std::optional<fs::path> executable_dir() {
    const std::string dir = dynlib::program_dir();
    // An empty answer must not become a path: joined with "locales" it would point into the
    // current working directory.
    if (dir.empty())
        return std::nullopt;
    return fs::path(dir);
}

// Last extension exactly ".json"; a bare ".json" is a hidden name without extension.
std::optional<std::string> dictionary_code(const fs::path& entry) {
    // So "en.json" gives "en" and "a.b.json" gives "a.b", while "en.JSON" is passed over because
    // the comparison is exact.
    const std::string name = entry.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot) != ".json")
        return std::nullopt;
    return name.substr(0, dot);
}

// Where a dictionary's bytes stop being UTF-8: the offending byte, its position and the reason
// (invalid start byte, invalid continuation byte, unexpected end of data); none when all are.
std::optional<std::string> utf8_error(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Used where one byte is to blame; faults that span several bytes build their own message with
    // a position range.
    auto fail = [&](std::size_t pos, const char* reason) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      p[pos], pos, reason);
        return std::optional<std::string>(buf);
    };
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Allowed range of the second byte. Some lead bytes narrow it: 0xE0 and 0xF0 to refuse
        // overlong forms, 0xED to refuse surrogates, 0xF4 to refuse values above U+10FFFF. Later
        // bytes take the full 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 could start nothing but overlong forms of ASCII, so they count as invalid
        // start bytes along with the stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else
            return fail(i, "invalid start byte");
        for (std::size_t k = 1; k < len; ++k) {
            // The text ends inside a character. For the two bytes E2 82 at the very start, n is 2
            // and the third byte is missing, so the message names positions 0-1; a lone lead byte
            // is named by itself.
            if (i + k >= n) {
                if (n - 1 == i)
                    return fail(i, "unexpected end of data");
                return std::string("'utf-8' codec can't decode bytes in position ") +
                       std::to_string(i) + "-" + std::to_string(n - 1) + ": unexpected end of data";
            }
            const unsigned char cc = p[i + k];
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (cc < min || cc > max) {
                // A bad second byte puts the blame on the lead byte alone; a later one blames the
                // bytes accepted so far, from i to i + k - 1.
                if (k == 1)
                    return fail(i, "invalid continuation byte");
                return std::string("'utf-8' codec can't decode bytes in position ") +
                       std::to_string(i) + "-" + std::to_string(i + k - 1) +
                       ": invalid continuation byte";
            }
        }
        i += len;
    }
    return std::nullopt;
}

} // namespace

// The override is looked at on every call, so it works even after detection has run. Detection
// itself happens once, on the first call without an override, and its result stays for the life of
// the process.
const fs::path& LOCALES_DIR() {
    if (locales_override())
        return *locales_override();
    static const fs::path dir = _detect_locales_dir();
    return dir;
}

// Passing no value removes the override, and LOCALES_DIR goes back to the detected directory.
void _set_locales_dir_for_tests(std::optional<fs::path> directory) {
    locales_override() = std::move(directory);
}

// A directory that is missing or cannot be listed counts as having none; one matching file name is
// enough, and its contents are not looked at.
bool _has_dictionaries(const fs::path& directory) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec), end;
    if (ec)
        return false;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return false;
        if (dictionary_code(it->path()))
            return true;
    }
    return false;
}

// Candidates are tried from the most specific place to the most general: the bundle, the program's
// directory, then the units directory. Merely existing is not enough, so an empty "locales"
// directory does not hide a filled one further down.
fs::path _detect_locales_dir() {
    std::vector<fs::path> candidates;
    if (const auto bundle = brand::bundle_dir()) {
        candidates.push_back(*bundle / "orthavel" / "locales");
        candidates.push_back(*bundle / "locales");
    }
    if (const auto exe = executable_dir()) {
        candidates.push_back(*exe / "orthavel" / "locales");
        candidates.push_back(*exe / "locales");
    }
    const fs::path fallback = brand::units_dir() / "locales";
    candidates.push_back(fallback);
    for (const auto& dir : candidates)
        if (_has_dictionaries(dir))
            return dir;
    // Returned even without dictionaries, so callers have a path to work with and available() can
    // simply come back empty.
    return fallback;
}

// Lists the directory anew on each call, so dictionaries added or removed while running are
// noticed. A missing directory gives an empty list.
std::vector<std::string> available() {
    std::vector<std::string> codes;
    std::error_code ec;
    if (!fs::is_directory(LOCALES_DIR(), ec))
        return codes;
    fs::directory_iterator it(LOCALES_DIR(), ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto code = dictionary_code(it->path()))
            codes.push_back(*code);
    // Byte order of UTF-8 is code point order.
    std::sort(codes.begin(), codes.end());
    return codes;
}

fs::path _dictionary_path(const std::string& lang) {
    return LOCALES_DIR() / (lang + ".json");
}

// Reads the bytes unchanged, in binary mode; checking them is left to _parse_dictionary.
std::string _read_dictionary(const std::string& lang) {
    const fs::path path = _dictionary_path(lang);
    std::string text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw std::invalid_argument("Не удалось прочитать перевод " + lang + ": " +
                                    std::generic_category().message(errno));
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, got);
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart. errno is saved before fclose can change it.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed)
        throw std::invalid_argument("Не удалось прочитать перевод " + lang + ": " +
                                    std::generic_category().message(err));
    return text;
}

// Separates two kinds of failure. No value means the text is not JSON, which _load_file tries once
// more; bytes that are not UTF-8, or JSON that is not an object, throw at once.
std::optional<Table> _parse_dictionary(const std::string& text, const std::string& lang) {
    if (auto bad = utf8_error(text))
        throw std::invalid_argument(*bad);
    // A byte-order mark is no JSON, though the parser would skip it.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        return std::nullopt;
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object())
        throw std::invalid_argument("Ожидался JSON-объект в " + _dictionary_path(lang).string());
    Table table;
    // nlohmann::json keeps object keys sorted, so each key belongs after the previous one and the
    // end is a fitting hint. Values are moved out, as `parsed` is dropped afterwards.
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        table.emplace_hint(table.end(), it.key(), std::move(it.value()));
    return table;
}

// At most two attempts, 50 ms apart, and the file is read again for the second. A file that cannot
// be opened throws from _read_dictionary without a retry.
Table _load_file(const std::string& lang) {
    for (int attempt = 0;; ++attempt) {
        if (std::optional<Table> table = _parse_dictionary(_read_dictionary(lang), lang))
            return std::move(*table);
        // A dictionary being rewritten by an update may be caught half-written.
        if (attempt == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        throw std::invalid_argument("Не удалось разобрать перевод " + lang + ": " +
                                    _dictionary_path(lang).string());
    }
}

// ---------------------------------------------------------------------------------------
// Brace-field templates

namespace {

// Template and format errors leave through here as std::invalid_argument; I18n::t catches them and
// shows the text unfilled.
[[noreturn]] void bad(const std::string& why) {
    throw std::invalid_argument(why);
}

// One parsed format, in the order fill and align, sign, #, 0, width, grouping, precision, type. A
// zero character means "not given", and so does -1 for width and precision, because 0 is a valid
// precision.
struct FieldFormat {
    char32_t fill = U' ';
    bool fill_given = false;
    char32_t align = 0;
    char32_t sign = 0;
    bool alt = false;
    long width = -1;
    char32_t grouping = 0;
    long precision = -1;
    char32_t type = 0;
};

bool is_align(char32_t c) {
    return c == U'<' || c == U'>' || c == U'=' || c == U'^';
}

// Returns -1 and leaves pos alone when no digit stands there. The limit is checked after each
// digit, so the value cannot overflow however long the run is.
long read_number(const std::u32string& s, std::size_t& pos) {
    long value = 0;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= U'0' && s[pos] <= U'9') {
        value = value * 10 + static_cast<long>(s[pos] - U'0');
        if (value > 1000000)
            bad("Too many decimal digits in format string");
        ++pos;
    }
    return pos == start ? -1 : value;
}

// Reads the parts strictly left to right, each optional. `default_align` is '<' for texts and '>'
// for numbers, and also decides what a leading zero means.
FieldFormat parse_format(const std::u32string& s, char32_t default_align) {
    FieldFormat fmt;
    std::size_t pos = 0;
    // The second character is tested first so that an alignment sign can itself be the fill: in
    // "<>5" the fill is '<' and the alignment '>'.
    if (s.size() >= 2 && is_align(s[1])) {
        fmt.fill = s[0];
        fmt.fill_given = true;
        fmt.align = s[1];
        pos = 2;
    } else if (!s.empty() && is_align(s[0])) {
        fmt.align = s[0];
        pos = 1;
    }
    if (pos < s.size() && (s[pos] == U'+' || s[pos] == U'-' || s[pos] == U' '))
        fmt.sign = s[pos++];
    if (pos < s.size() && s[pos] == U'#') {
        fmt.alt = true;
        ++pos;
    }
    // For numbers a leading zero also means padding after the sign: -42 with "05" gives -0042.
    // Texts keep their left alignment and are filled with zeros on the right, "ab" becoming
    // "ab000".
    if (!fmt.fill_given && pos < s.size() && s[pos] == U'0') {
        fmt.fill = U'0';
        if (!fmt.align && default_align == U'>')
            fmt.align = U'=';
        ++pos;
    }
    fmt.width = read_number(s, pos);
    if (pos < s.size() && (s[pos] == U',' || s[pos] == U'_')) {
        fmt.grouping = s[pos++];
        if (pos < s.size() && (s[pos] == U',' || s[pos] == U'_'))
            bad("Cannot use both ',' and '_'.");
    }
    if (pos < s.size() && s[pos] == U'.') {
        ++pos;
        fmt.precision = read_number(s, pos);
        if (fmt.precision < 0)
            bad("Format missing precision");
    }
    // By now at most the type character may be left over; anything longer is an error.
    if (s.size() - pos > 1)
        bad("Invalid format");
    if (pos < s.size())
        fmt.type = s[pos];
    if (!fmt.align)
        fmt.align = default_align;
    if (fmt.grouping) {
        // A comma goes with decimal presentations alone, an underscore with b, o, x and X as well.
        // No type at all is accepted with both.
        const std::u32string ok = fmt.grouping == U',' ? U"deEfFgG%" : U"deEfFgG%boxX";
        if (fmt.type && ok.find(fmt.type) == std::u32string::npos)
            bad("Cannot use grouping with this type.");
    }
    return fmt;
}

// Width counts code points, not bytes. `split` is where '=' inserts the fill, just behind the sign
// and prefix: -42 with "*=6" gives -***42. A body already wide enough is returned whole, never
// cut.
std::u32string pad(const std::u32string& body, const FieldFormat& fmt, std::size_t split = 0) {
    if (fmt.width < 0 || body.size() >= static_cast<std::size_t>(fmt.width))
        return body;
    const std::size_t n = static_cast<std::size_t>(fmt.width) - body.size();
    const std::u32string fill_all(n, fmt.fill);
    switch (fmt.align) {
    case U'<':
        return body + fill_all;
    case U'^':
        // With an odd remainder the extra fill goes to the right: "ab" in width 5 gets one before
        // and two after.
        return std::u32string(n / 2, fmt.fill) + body + std::u32string(n - n / 2, fmt.fill);
    case U'=':
        return body.substr(0, split) + fill_all + body.substr(split);
    default:
        return fill_all + body;
    }
}

// Groups a run of digits from the right, padding it with zeros to min_width when asked.
std::string group_digits(const std::string& digits, char sep, std::size_t size, long min_width) {
    // Works from the last digit so that groups count from the right. "1234567" in threes gives
    // 1,234,567. "1234" with min_width 8 gives 0,001,234, one wider than asked, since a separator
    // may not stand in front.
    std::string out; // built reversed
    long remaining = static_cast<long>(digits.size());
    long width = min_width;
    std::size_t taken = 0;
    bool first = true;
    for (;;) {
        // Length of this group: whatever digits or width remain, at least 1 and at most a full
        // group. Where the digits run out, the rest of the group becomes zeros.
        const long l = std::min(std::max(std::max(remaining, width), 1L), static_cast<long>(size));
        const long zeros = std::max(0L, l - remaining);
        const long chars = std::max(0L, std::min(remaining, l));
        if (!first)
            out.push_back(sep);
        first = false;
        for (long k = 0; k < chars; ++k)
            out.push_back(digits[digits.size() - 1 - taken++]);
        out.append(static_cast<std::size_t>(zeros), '0');
        remaining -= chars;
        width -= l;
        if (remaining <= 0 && width <= 0)
            break;
        // Pays for the separator that the next round will put in.
        width -= 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Sign, prefix, digits and the rest of a number laid out as a format format asks.
std::string lay_out_number(bool negative, const std::string& prefix, const std::string& digits,
                           const std::string& rest, const FieldFormat& fmt,
                           std::size_t group_size) {
    std::string sign;
    if (negative)
        sign = "-";
    else if (fmt.sign == U'+')
        sign = "+";
    else if (fmt.sign == U' ')
        sign = " ";
    std::string body = digits;
    // Zeros are added to the digits here rather than by pad when they must sit after the sign,
    // because with grouping they need separators of their own. Other fills are left to pad.
    if (fmt.grouping || (fmt.fill == U'0' && fmt.align == U'=')) {
        long min_width = 0;
        // The width left for digits and separators once sign, prefix and the trailing part are
        // taken off: for -42 with "05" that is 5 - 1 = 4, giving 0042.
        if (fmt.fill == U'0' && fmt.align == U'=' && fmt.width >= 0)
            min_width = fmt.width - static_cast<long>(sign.size() + prefix.size() + rest.size());
        if (fmt.grouping)
            body = group_digits(digits, static_cast<char>(fmt.grouping), group_size, min_width);
        else if (min_width > static_cast<long>(digits.size()))
            body = std::string(static_cast<std::size_t>(min_width) - digits.size(), '0') + digits;
    }
    const std::u32string all = utf8text::code_points(sign + prefix + body + rest);
    return utf8text::from_code_points(pad(all, fmt, sign.size() + prefix.size()));
}

// Presentations that make sense for numbers alone are refused instead of ignored, so a mistake in
// a template is noticed by the caller.
std::string format_text(const std::string& text, const std::u32string& s) {
    const FieldFormat fmt = parse_format(s, U'<');
    if (fmt.type && fmt.type != U's')
        bad("Unknown format code for object of type 'str'");
    if (fmt.sign)
        bad("Sign not allowed in string format");
    if (fmt.alt)
        bad("Alternate form (#) not allowed in string format");
    if (fmt.align == U'=')
        bad("'=' alignment not allowed in string format");
    if (fmt.grouping)
        bad("Cannot use grouping with 's'.");
    std::u32string body = utf8text::code_points(text);
    // Cutting comes before padding and counts code points, so ".3" on "привет" keeps "при" and
    // never splits a character.
    if (fmt.precision >= 0 && body.size() > static_cast<std::size_t>(fmt.precision))
        body.resize(static_cast<std::size_t>(fmt.precision));
    return utf8text::from_code_points(pad(body, fmt));
}

// Splits a plain decimal text into its integer digits and what follows them.
void split_number(const std::string& text, std::string& digits, std::string& rest) {
    // Separates what may be grouped from what may not: "1234.50" gives "1234" and ".50", and
    // "1.5e+03" gives "1" and ".5e+03".
    std::size_t k = 0;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9')
        ++k;
    digits = text.substr(0, k);
    rest = text.substr(k);
}

std::string exponent_form(const std::string& mantissa, int exp) {
    char buf[16];
    // At least two exponent digits: 5 becomes e+05 and -100 becomes e-100.
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return mantissa + buf;
}

// One real number through a printf conversion with a precision, at any length.
std::string printed(const char* conversion, int precision, double value) {
    // The first call only measures. The buffer gets one extra place for the terminating zero that
    // snprintf writes, and the final resize takes it off again.
    const int n = std::snprintf(nullptr, 0, conversion, precision, value);
    if (n < 0)
        bad("cannot print the number");
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), conversion, precision, value);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The digits of a finite non-negative value in C's %e form, with their decimal exponent.
std::pair<std::string, int> e_digits(double value, int precision) {
    // The exponent belongs to the rounded value: 9.99 with precision 1 prints as 1.0e+01, so the
    // exponent is 1, not 0. general_form depends on this for choosing its layout.
    const std::string s = printed("%.*e", precision, value);
    const auto e = s.find('e');
    return {s.substr(0, e), std::atoi(s.c_str() + e + 1)};
}

std::string strip_zeros(std::string s) {
    // Without a point the zeros are part of the number: "100" stays, while "1.500" becomes "1.5"
    // and "2.000" becomes "2".
    if (s.find('.') == std::string::npos)
        return s;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// General form with `precision` significant digits; `add_dot_0` is the no-type variant.
std::string general_form(double value, int precision, bool alt, bool add_dot_0, bool upper) {
    // Zero significant digits are treated as one.
    if (precision == 0)
        precision = 1;
    auto [mantissa, exp] = e_digits(value, precision - 1);
    // The no-type variant switches to an exponent one power earlier: 1234 with precision 4 gives
    // 1.234e+03 there, but 1234 with type g.
    const int threshold = add_dot_0 ? precision - 1 : precision;
    std::string out;
    if (exp < -4 || exp >= threshold) {
        if (!alt)
            mantissa = strip_zeros(mantissa);
        else if (mantissa.find('.') == std::string::npos)
            mantissa += '.';
        out = exponent_form(mantissa, exp);
    } else {
        // Decimals left after the integer digits: 1234.5 with precision 6 has exponent 3, so 6 - 1
        // - 3 = 2 decimals give 1234.50, stripped to 1234.5. The threshold above keeps this count
        // from going negative.
        const std::string fixed = printed(alt ? "%#.*f" : "%.*f", precision - 1 - exp, value);
        out = alt ? fixed : strip_zeros(fixed);
        if (add_dot_0 && out.find('.') == std::string::npos)
            out += ".0";
    }
    if (upper)
        std::transform(out.begin(), out.end(), out.begin(),
                       [](char c) { return c == 'e' ? 'E' : c; });
    return out;
}

// to_chars without a precision gives the shortest digits that read back as the same double; the
// rest only rearranges them. Expects a finite, non-negative value, the sign being the caller's
// matter.
std::string repr_form(double value, bool alt) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.')
            digits += c;
    const int exp = std::atoi(s.c_str() + e + 1);
    // Exponents from -4 to 15 are written in plain form: 0.0001 stays as it is, 0.00001 becomes
    // 1e-05 and 1e16 becomes 1e+16.
    if (exp < -4 || exp >= 16) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1)
            mantissa += "." + digits.substr(1);
        else if (alt)
            mantissa += ".";
        return exponent_form(mantissa, exp);
    }
    std::string out;
    // Places the point among the bare digits. "12" with exponent -4 gives 0.00012, "123" with
    // exponent 2 gives 123.0, and "1234" with exponent 1 gives 12.34.
    if (exp < 0)
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    else if (static_cast<std::size_t>(exp) + 1 >= digits.size())
        out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    else
        out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
              digits.substr(static_cast<std::size_t>(exp) + 1);
    return out;
}

// Formats the absolute value and leaves the sign to lay_out_number, which has to put it in front
// of any zero padding.
std::string format_float(double value, const std::u32string& s) {
    const FieldFormat fmt = parse_format(s, U'>');
    char32_t type = fmt.type;
    if (type && std::u32string(U"eEfFgGn%").find(type) == std::u32string::npos)
        bad("Unknown format code for object of type 'float'");
    if (type == U'n' && fmt.grouping)
        bad("Cannot use grouping with 'n'.");
    // signbit rather than a comparison with 0, so that -0.0 keeps its minus; NaN is shown without
    // a sign.
    const bool negative = std::signbit(value) && !std::isnan(value);
    double v = std::fabs(value);
    const bool upper = type == U'E' || type == U'F' || type == U'G';
    std::string text, suffix;
    // Scaled before the test for infinity, so a value that overflows when multiplied by 100 is
    // caught there. 0.256 with ".1%" gives 25.6%.
    if (type == U'%') {
        v *= 100;
        suffix = "%";
    }
    if (std::isinf(v) || std::isnan(v)) {
        text = std::isnan(v) ? "nan" : "inf";
        if (upper)
            text = std::isnan(v) ? "NAN" : "INF";
        text += suffix;
        return lay_out_number(negative, "", "", text, fmt, 3);
    }
    // Six digits unless told otherwise, as in printf. Without type and precision the shortest
    // exact form is used instead of this number.
    const int p = fmt.precision >= 0 ? static_cast<int>(fmt.precision) : 6;
    if (!type) {
        text =
            fmt.precision >= 0 ? general_form(v, p, fmt.alt, true, false) : repr_form(v, fmt.alt);
    } else if (type == U'f' || type == U'F' || type == U'%') {
        text = printed(fmt.alt ? "%#.*f" : "%.*f", p, v);
    } else if (type == U'e' || type == U'E') {
        auto [mantissa, exp] = e_digits(v, p);
        if (fmt.alt && mantissa.find('.') == std::string::npos)
            mantissa += '.';
        text = exponent_form(mantissa, exp);
        if (upper)
            text[text.find('e')] = 'E';
    } else {
        text = general_form(v, p, fmt.alt, false, upper);
    }
    std::string digits, rest;
    split_number(text, digits, rest);
    return lay_out_number(negative, "", digits, rest + suffix, fmt, 3);
}

// Takes whole numbers and, through format_value, booleans as 1 or 0. The same format text is
// parsed again by format_float when a real-number type is asked for.
std::string format_integer(long long value, const std::u32string& s) {
    const FieldFormat fmt = parse_format(s, U'>');
    // Real-number presentations take the whole number as a real one.
    if (fmt.type && std::u32string(U"eEfFgG%").find(fmt.type) != std::u32string::npos)
        return format_float(static_cast<double>(value), s);
    const char32_t type = fmt.type ? fmt.type : U'd';
    if (std::u32string(U"bcdoxXn").find(type) == std::u32string::npos)
        bad("Unknown format code for object of type 'int'");
    if (fmt.precision >= 0)
        bad("Precision not allowed in integer format");
    if (type == U'n' && fmt.grouping)
        bad("Cannot use grouping with 'n'.");
    // The number is a code point here and comes out as that character, so sign and # have no
    // meaning. Being a single character, it goes straight to pad.
    if (type == U'c') {
        if (fmt.sign)
            bad("Sign not allowed with integer format 'c'");
        if (fmt.alt)
            bad("Alternate form (#) not allowed with integer format 'c'");
        if (value < 0 || value > 0x10FFFF)
            bad("%c arg not in range(0x110000)");
        const std::u32string one(1, static_cast<char32_t>(value));
        return utf8text::from_code_points(pad(one, fmt));
    }
    const bool negative = value < 0;
    // Negated as unsigned, since the magnitude of the smallest long long does not fit into a long
    // long.
    unsigned long long mag = negative ? 0ULL - static_cast<unsigned long long>(value)
                                      : static_cast<unsigned long long>(value);
    int base = 10;
    std::string prefix;
    if (type == U'b')
        base = 2, prefix = "0b";
    else if (type == U'o')
        base = 8, prefix = "0o";
    else if (type == U'x')
        base = 16, prefix = "0x";
    else if (type == U'X')
        base = 16, prefix = "0X";
    if (!fmt.alt)
        prefix.clear();
    // Room enough for the longest case, 64 binary digits.
    char buf[80];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, res.ptr);
    if (type == U'X')
        std::transform(digits.begin(), digits.end(), digits.begin(),
                       [](char c) { return static_cast<char>(std::toupper(c)); });
    // Decimal digits are grouped in threes, those of the other bases in fours: 65535 with "_b"
    // gives 1111_1111_1111_1111.
    return lay_out_number(negative, prefix, digits, "", fmt, base == 10 ? 3 : 4);
}

std::string format_value(const Value& value, const std::string& field_format) {
    // An empty format takes the plain form of each type: text unchanged, True or False, decimal
    // digits, or the shortest real number. The parsers are reached with a non-empty format alone.
    const std::u32string fmt = utf8text::code_points(field_format);
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return fmt.empty() ? v : format_text(v, fmt);
            else if constexpr (std::is_same_v<T, bool>)
                return fmt.empty() ? (v ? "True" : "False") : format_integer(v ? 1 : 0, fmt);
            else if constexpr (std::is_same_v<T, long long>)
                return fmt.empty() ? std::to_string(v) : format_integer(v, fmt);
            else
                return fmt.empty() ? float_repr(v) : format_float(v, fmt);
        },
        value.get());
}

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string float_repr(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The sign is taken by signbit, so -0.0 gives "-0.0"; repr_form sees the absolute value.
    return (std::signbit(value) ? "-" : "") + repr_form(std::fabs(value), false);
}

// Copies plain text, turns {{ and }} into single braces and replaces {name} or {name:format} by
// its value. With count = 7, "{count:03}" gives 007. The first error throws and the partial result
// is lost.
std::string format_template(std::string_view text, const Values& values, std::string_view lang) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '}') {
            if (i + 1 < n && text[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            bad("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && text[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        // Counts nested braces, so a field reaches to its own closing brace and not to the first
        // one met inside it.
        int depth = 1;
        for (; j < n; ++j) {
            if (text[j] == '{')
                ++depth;
            else if (text[j] == '}' && --depth == 0)
                break;
        }
        if (j >= n)
            bad("expected '}' before end of string");
        const std::string field(text.substr(i + 1, j - i - 1));
        i = j + 1;
        // The whole field is offered to _plural_field first, with the language whose rules count.
        // Only when that gives nothing is it read as a name with an optional format.
        if (auto counted = _plural_field(field, values, lang)) {
            out += *counted;
            continue;
        }
        // The first '!' or ':' ends the name; later ones belong to the format, so "{n:!>5}" pads
        // with exclamation marks.
        const auto stop = field.find_first_of("!:");
        const std::string name = field.substr(0, stop);
        std::string fmt;
        if (stop != std::string::npos) {
            // Conversions (!r, !s, !a) are not offered to dictionary authors.
            if (field[stop] == '!')
                bad("conversion not supported");
            fmt = field.substr(stop + 1);
        }
        if (name.find('{') != std::string::npos)
            bad("unexpected '{' in field name");
        if (fmt.find('{') != std::string::npos)
            bad("nested fields are not supported");
        // Refusing numbers, dots and brackets leaves plain names alone, each looked up directly in
        // `values`.
        if (name.empty() || all_digits(name))
            bad("positional fields are not supported");
        if (name.find_first_of(".[") != std::string::npos)
            bad("attribute and index access are not supported");
        const auto it = values.find(name);
        if (it == values.end())
            bad("no value for " + name);
        out += format_value(it->second, fmt);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Translator

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A null pointer covers both a missing key and a value that is not a string. The pointer leads
// into the table and is valid while the table lives.
const std::string* text_of(const Table& table, const std::string& key) {
    const auto it = table.find(key);
    if (it == table.end() || !it->second.is_string())
        return nullptr;
    return it->second.get_ptr<const std::string*>();
}

} // namespace

I18n::I18n(std::optional<std::string> lang) : _lang(FALLBACK) {
    // The fallback table comes first, before the language is chosen, and is kept apart so that t
    // can turn to it whatever language is set.
    if (contains(available(), std::string(FALLBACK)))
        _fallback = _load_shared(std::string(FALLBACK));
    if (lang && !lang->empty())
        set_lang(*lang);
    else
        set_lang(detect_system_lang());
}

bool I18n::is_rtl() const {
    return _lang == "ar" || _lang == "he" || _lang == "fa";
}

void I18n::set_lang(const std::string& lang) {
    // The stored language may differ from the one asked for: without a dictionary, usable_lang
    // substitutes another code. No table is loaded yet; that happens at the first lookup.
    _lang = usable_lang(lang);
}

void I18n::preload() {
    for (const auto& code : available()) {
        try {
            _load(code);
        } catch (const std::invalid_argument&) {
            // A broken dictionary stays unloaded; its language falls back to English.
        }
    }
}

const Table& I18n::_load(const std::string& lang) const {
    return *_load_shared(lang);
}

const std::shared_ptr<const Table>& I18n::_load_shared(const std::string& lang) const {
    // Each object remembers the tables it has fetched. If _shared_table throws, nothing is stored
    // and the next lookup tries again.
    if (const auto it = _cache.find(lang); it != _cache.end())
        return it->second;
    std::shared_ptr<const Table> table = _shared_table(lang);
    return _cache.emplace(lang, std::move(table)).first->second;
}

const Table& I18n::_fallback_table() const {
    // Stands in when there is no fallback dictionary, so callers always get a table, if an empty
    // one.
    static const Table none;
    return _fallback ? *_fallback : none;
}

const Table& I18n::_table() const {
    try {
        return _load(_lang);
    } catch (const std::invalid_argument&) {
        return _fallback_table();
    }
}

// Looks in the current language, then in the fallback, and finally takes the key itself as the
// text. Exceptions are turned into the unfilled text or the key, so a faulty translation does not
// stop the interface.
std::string I18n::t(const std::string& key, const Values& values) const {
    try {
        const Table& table = _table();
        // Compared by address, because _table may have handed out the fallback table after a
        // failed load; the text is then not in the language that _lang names.
        const std::string* found = text_of(table, key);
        // A count field takes the plural rules of the language its text is written in.
        std::string_view rules = &table == &_fallback_table() ? FALLBACK : std::string_view(_lang);
        if (!found) {
            found = text_of(_fallback_table(), key);
            rules = FALLBACK;
        }
        const std::string text = found ? *found : key;
        // A copy, so the program's name can be added without touching the caller's values. An
        // "app" given by the caller wins.
        Values filled = values;
        if (text.find("{app}") != std::string::npos && !filled.count("app")) {
            try {
                filled.emplace("app", brand::NAME());
            } catch (const std::exception&) {
                // Without an identity the field stays unfilled below.
            }
        }
        // Without values the text is returned as written and not parsed, so braces in it, even
        // doubled ones, stay as they are.
        if (filled.empty() && text.find("{app}") == std::string::npos)
            return text;
        try {
            return format_template(text, filled, rules);
        } catch (const std::exception&) {
            return text;
        }
    } catch (const std::exception&) {
        return key;
    }
}

Translator I18n::translator() const {
    // Holds a pointer to this object, which must outlive the translator. A later set_lang takes
    // effect through it, as each call goes to t.
    return [this](const std::string& key, const Values& values) { return t(key, values); };
}

std::set<std::string> I18n::keys_of(const std::string& lang) const {
    std::set<std::string> keys;
    // Reads the file directly, past the tables this object holds, so it reflects the disk at this
    // moment and throws for a missing or broken dictionary.
    for (const auto& [key, value] : _load_file(lang))
        keys.insert(key);
    return keys;
}

// ---------------------------------------------------------------------------------------
// System language and language names

std::optional<std::string> posix_lang() {
    // In the order of precedence POSIX gives them. An unset or empty variable, or one naming the C
    // or POSIX locale, passes the question to the next.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* raw = std::getenv(var);
        if (!raw || !*raw)
            continue;
        std::string value(raw);
        // Cuts at the encoding, the modifier and the country in turn: "ru_RU.UTF-8" becomes
        // "ru_RU", then "ru". A separator that is absent leaves the value whole.
        for (char sep : {'.', '@', '_'})
            value = value.substr(0, value.find(sep));
        const std::string code = utf8text::lower(utf8text::strip(value));
        if (code.empty() || code == "c" || code == "posix")
            continue;
        return code;
    }
    return std::nullopt;
}

std::optional<std::string> windows_lang() {
    // Identifiers are matched whole, so a regional variant not listed here gives no answer, and
    // detect_system_lang goes on to the locale variables.
    static const std::map<unsigned, std::string> table = {
        {1049, "ru"}, {1059, "be"}, {1058, "uk"}, {1033, "en"}, {2057, "en"},
        {1031, "de"}, {1036, "fr"}, {1040, "it"}, {3082, "es"}, {2052, "zh"}};
    if (const auto id = platform::ui_language_id())
        if (const auto it = table.find(*id); it != table.end())
            return it->second;
    return std::nullopt;
}

std::optional<std::string> _matching(const std::optional<std::string>& code,
                                     const std::vector<std::string>& langs) {
    if (!code || code->empty())
        return std::nullopt;
    // An exact match wins. Otherwise just the part before '-' or '_' is compared, in lower case:
    // "en-GB" with "en-in" and "en-us" on offer gives "en-in", the first in order.
    if (contains(langs, *code))
        return *code;
    std::string base = code->substr(0, code->find('-'));
    base = base.substr(0, base.find('_'));
    base = utf8text::lower(base);
    for (const auto& entry : langs)
        if (entry.substr(0, entry.find('-')) == base)
            return entry;
    return std::nullopt;
}

std::string usable_lang(const std::string& lang) {
    // The language itself, else FALLBACK, else the first one on offer. With no dictionaries at all
    // the answer is still FALLBACK, so the result is never empty-handed.
    if (contains(available(), lang))
        return lang;
    if (contains(available(), std::string(FALLBACK)))
        return std::string(FALLBACK);
    const auto langs = available();
    return langs.empty() ? std::string(FALLBACK) : langs.front();
}

std::string detect_system_lang() {
    const auto langs = available();
    // The Windows interface language has precedence over the locale variables; a proposal without
    // a fitting dictionary is skipped, not accepted.
    for (const auto& proposal : {windows_lang(), posix_lang()})
        if (auto match = _matching(proposal, langs))
            return *match;
    if (langs.empty() || contains(langs, std::string(FALLBACK)))
        return std::string(FALLBACK);
    return langs.front();
}

const std::map<std::string, std::string>& NATIVE_LANG_NAMES() {
    // Keys are in lower case, which lang_name relies on when it looks a code up. Some are model
    // codes with a region, such as "en-us", and are separate entries.
    static const std::map<std::string, std::string> names = {
        {"ar", "العربية"},
        {"be", "Беларуская"},
        {"br", "Brezhoneg"},
        {"ca", "Català"},
        {"cn", "中文"},
        {"cs", "Čeština"},
        {"de", "Deutsch"},
        {"el-gr", "Ελληνικά"},
        {"en", "English"},
        {"en-in", "English (India)"},
        {"en-us", "English (US)"},
        {"eo", "Esperanto"},
        {"es", "Español"},
        {"fa", "فارسی"},
        {"fr", "Français"},
        {"gu", "ગુજરાતી"},
        {"hi", "हिन्दी"},
        {"it", "Italiano"},
        {"ja", "日本語"},
        {"ka", "ქართული"},
        {"ko", "한국어"},
        {"ky", "Кыргызча"},
        {"kz", "Қазақша"},
        {"nl", "Nederlands"},
        {"pl", "Polski"},
        {"pt", "Português"},
        {"ru", "Русский"},
        {"sv", "Svenska"},
        {"tg", "Тоҷикӣ"},
        {"te", "తెలుగు"},
        {"tl-ph", "Tagalog"},
        {"tr", "Türkçe"},
        {"uk", "Українська"},
        {"uz", "Oʻzbekcha"},
        {"vn", "Tiếng Việt"},
        {"zh", "简体中文"},
    };
    return names;
}

std::string lang_name(const Translator& tr, const std::string& code) {
    const std::string key = "lang." + code;
    const std::string answer = tr(key, {});
    // The translator returns the key itself when it finds no text, so equality means "not
    // translated". The language's own name comes next, and the bare code last.
    if (answer != key)
        return answer;
    const std::string lower = utf8text::lower(code);
    const auto& names = NATIVE_LANG_NAMES();
    if (const auto it = names.find(lower); it != names.end())
        return it->second;
    return code;
}

#ifndef _WIN32
// Only Windows tells the language of its interface (i18n_win.cpp); elsewhere the locale does.
std::optional<unsigned> platform::ui_language_id() {
    return std::nullopt;
}
#endif

} // namespace orthavel::i18n
