/*
 * Turns typed text such as "ctrl + shift + a" into a key combination, and a combination back into
 * text. parse splits at each plus sign, trims the pieces, looks up the last one in the key table
 * and matches the others against the modifier words. Modifiers come out in one fixed order with
 * repeats merged, so different spellings of a combination give the same result. Anything that does
 * not fit gives no value, not an error.
 */
#include "orthavel/hotkey.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace orthavel::hotkey {

namespace {

// White space as str.strip() knows it, so that a hotkey trims like every other setting.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at s[i] and its code point; a stray byte counts as itself.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    // A sequence cut short by the end of the text falls back to a single byte, which keeps the
    // loop below within bounds.
    if (i + n > s.size())
        n = 1;
    if (n == 1) {
        cp = b;
        return 1;
    }
    // Drops the length bits of the lead byte: for C3 A9 the mask is 0x1F, leaving 3, and 3 << 6 |
    // 0x29 gives 0xE9.
    cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = b;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

// Returns a view into s without copying; parse keeps such views only while its own argument is
// alive.
std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        const std::size_t n = decode(s, begin, cp);
        if (!is_space(cp))
            break;
        begin += n;
    }
    // Sequences are walked forwards, so the end is found by remembering where the last non-space
    // character finished. White space inside the text is passed over and kept.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(s, i, cp);
        i += n;
        if (!is_space(cp))
            end = i;
    }
    return s.substr(begin, end - begin);
}

// Full Unicode case mapping, as a user may type any script into the field.
std::string upper(std::string_view s) {
    std::string out;
    // The root locale keeps the result independent of the user's language: Turkish rules would
    // turn i into a dotted capital that is not in the key table.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Uses the root locale as upper does, so that SHIFT becomes shift under any system language and
// matches its modifier word.
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Letters are entered in upper case because parse uppercases the key before its lookup. There is
// no entry for the plus sign, which parse always takes as a separator.
std::vector<std::pair<std::string, unsigned>> build_table() {
    std::vector<std::pair<std::string, unsigned>> t;
    for (char c = 'A'; c <= 'Z'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    for (char c = '0'; c <= '9'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    // F1 gets 0x70 and F12 gets 0x70 + 12 - 1 = 0x7B.
    for (unsigned n = 1; n <= 12; ++n)
        t.emplace_back("F" + std::to_string(n), 0x70 + n - 1);
    // The space bar's name is a blank, which parsing always trims away.
    t.emplace_back(" ", 0x20);
    const std::array<std::pair<const char*, unsigned>, 11> punctuation{{{";", 0xBA},
                                                                        {"=", 0xBB},
                                                                        {",", 0xBC},
                                                                        {"-", 0xBD},
                                                                        {".", 0xBE},
                                                                        {"/", 0xBF},
                                                                        {"`", 0xC0},
                                                                        {"[", 0xDB},
                                                                        {"\\", 0xDC},
                                                                        {"]", 0xDD},
                                                                        {"'", 0xDE}}};
    for (const auto& [name, code] : punctuation)
        t.emplace_back(name, code);
    return t;
}

// name is the spelling written out, words are the accepted spellings in lower case. Unused places
// hold null and must be skipped before comparing.
struct Modifier {
    const char* name;
    std::array<const char*, 3> words;
};

// In the order a combination lists them.
const std::array<Modifier, 4> kModifiers{{{"Ctrl", {"ctrl", "control", nullptr}},
                                          {"Alt", {"alt", nullptr, nullptr}},
                                          {"Shift", {"shift", nullptr, nullptr}},
                                          {"Win", {"win", "super", "meta"}}}};

} // namespace

// Modifiers come first, each followed by a plus sign, as in Ctrl+Shift+A. For a combination made
// by parse, this text parses back to the same one.
std::string Hotkey::text() const {
    std::string out;
    for (const auto& m : mods)
        out += m + "+";
    return out + key;
}

// The table is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<std::pair<std::string, unsigned>>& _VK() {
    static const auto table = build_table();
    return table;
}

// Compares exactly, so "a" is not found while "A" is; callers must pass the table's own spelling.
std::optional<unsigned> vk_code(std::string_view name) {
    for (const auto& [key, code] : _VK())
        if (key == name)
            return code;
    return std::nullopt;
}

std::optional<Hotkey> parse(std::string_view text) {
    try {
        if (text.empty())
            return std::nullopt;
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            const std::size_t plus = text.find('+', start);
            const std::string_view piece = strip(text.substr(
                start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
            // Empty pieces are dropped, so "ctrl++a" reads like "ctrl+a", while "ctrl+" leaves one
            // part and is turned down below.
            if (!piece.empty())
                parts.push_back(piece);
            if (plus == std::string_view::npos)
                break;
            start = plus + 1;
        }
        if (parts.size() < 2)
            return std::nullopt;
        // Only the last part may be the key: "ctrl+shift" fails here because SHIFT is not in the
        // table.
        std::string key = upper(parts.back());
        if (!vk_code(key))
            return std::nullopt;
        // One flag for each modifier, not a list of words, merges repeats and aliases:
        // "control+ctrl+a" yields a single Ctrl.
        std::array<bool, kModifiers.size()> seen{};
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string word = lower(parts[i]);
            bool known = false;
            for (std::size_t m = 0; m < kModifiers.size() && !known; ++m)
                for (const char* w : kModifiers[m].words)
                    if (w && word == w) {
                        seen[m] = true;
                        known = true;
                        break;
                    }
            if (!known)
                return std::nullopt;
        }
        Hotkey result;
        // Walking kModifiers instead of the parts gives the fixed order, so "shift+ctrl+a" also
        // becomes Ctrl+Shift+A.
        for (std::size_t m = 0; m < kModifiers.size(); ++m)
            if (seen[m])
                result.mods.emplace_back(kModifiers[m].name);
        result.key = std::move(key);
        return result;
    } catch (...) {
        // Runs while the user is still typing: a failure here only means "no combination".
        return std::nullopt;
    }
}

// An exact match for std::string, which would otherwise convert equally well to a string_view or
// an optional and make the call ambiguous.
std::optional<Hotkey> parse(const std::string& text) {
    return parse(std::string_view(text));
}

// Null is caught here because a string_view must not be built from a null pointer.
std::optional<Hotkey> parse(const char* text) {
    return text ? parse(std::string_view(text)) : std::nullopt;
}

std::optional<Hotkey> parse(const std::optional<std::string>& text) {
    return text ? parse(std::string_view(*text)) : std::nullopt;
}

} // namespace orthavel::hotkey

// Mixes in the modifiers one after another, so their order affects the hash. Combinations from
// parse list them in a fixed order and hash alike however they were typed.
std::size_t
std::hash<orthavel::hotkey::Hotkey>::operator()(const orthavel::hotkey::Hotkey& h) const noexcept {
    std::size_t seed = std::hash<std::string>{}(h.key);
    for (const auto& m : h.mods)
        seed ^= std::hash<std::string>{}(m) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
