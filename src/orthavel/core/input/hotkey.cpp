/*
 * Turns typed text such as "Ctrl+Alt+D" into a Hotkey, writes a Hotkey back as text and finds
 * virtual-key codes by key name. Parsing cuts the text at plus signs, checks the last piece
 * against the key table and the earlier ones against the modifier words, then builds the value in
 * canonical order and case. Different spellings of one combination therefore compare and hash
 * equal. The table is built on first use and shared from then on; the other parse overloads lead
 * into the string_view one, which turns exceptions into "no combination".
 */
#include "orthavel/core/input/hotkey.h"

#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <array>

namespace orthavel::hotkey {

namespace {

// The order here is the table order callers see: 26 letters, 10 digits, 12 function keys, the
// blank and 11 punctuation marks make the 60 entries.
std::vector<std::pair<std::string, unsigned>> build_table() {
    std::vector<std::pair<std::string, unsigned>> t;
    // Virtual-key codes of letters and digits equal their ASCII codes, so "D" gets 0x44.
    for (char c = 'A'; c <= 'Z'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    for (char c = '0'; c <= '9'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    for (unsigned n = 1; n <= 12; ++n)
        t.emplace_back("F" + std::to_string(n), 0x70 + n - 1);
    // The space bar's name is a blank, which parsing always trims away.
    t.emplace_back(" ", 0x20);
    // There is no entry for "+": it separates the pieces, so it could never reach the lookup as a
    // key.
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

// Words are lower case because parsing lowers each piece first; unused slots are null and must be
// skipped before comparing.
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

std::string Hotkey::text() const {
    std::string out;
    for (const auto& m : mods)
        out += m + "+";
    return out + key;
}

const std::vector<std::pair<std::string, unsigned>>& _VK() {
    static const auto table = build_table();
    return table;
}

// Compares exactly, so letters must already be upper case: "f9" finds nothing, "F9" gives 0x70 + 9
// - 1 = 0x78.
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
            const std::string_view piece = utf8text::strip(text.substr(
                start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
            // Empty pieces are dropped, so "Ctrl++D" reads like "Ctrl+D", while "Ctrl++" keeps one
            // piece and is refused below.
            if (!piece.empty())
                parts.push_back(piece);
            if (plus == std::string_view::npos)
                break;
            start = plus + 1;
        }
        if (parts.size() < 2)
            return std::nullopt;
        std::string key = utf8text::upper(parts.back());
        if (!vk_code(key))
            return std::nullopt;
        // One flag per modifier removes repeats and typing order: "shift+control+ctrl+a" sets Ctrl
        // and Shift once each and comes out as "Ctrl+Shift+A".
        std::array<bool, kModifiers.size()> seen{};
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string word = utf8text::lower(parts[i]);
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

// The explicit string_view selects the main overload; passing the string itself would call this
// function again without end.
std::optional<Hotkey> parse(const std::string& text) {
    return parse(std::string_view(text));
}

std::optional<Hotkey> parse(const char* text) {
    return text ? parse(std::string_view(text)) : std::nullopt;
}

std::optional<Hotkey> parse(const std::optional<std::string>& text) {
    return text ? parse(std::string_view(*text)) : std::nullopt;
}

} // namespace orthavel::hotkey

std::size_t
std::hash<orthavel::hotkey::Hotkey>::operator()(const orthavel::hotkey::Hotkey& h) const noexcept {
    // Modifiers are mixed in sequence, which agrees with equality, since that compares the lists
    // in order too.
    std::size_t seed = std::hash<std::string>{}(h.key);
    for (const auto& m : h.mods)
        seed ^= std::hash<std::string>{}(m) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
