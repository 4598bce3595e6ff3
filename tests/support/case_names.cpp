/*
 * Turns the text of a test case into a name of ASCII letters, digits and underscores. case_name()
 * decodes one character at a time, takes its spelling from latin() or keeps it if ascii_alnum()
 * accepts it, and remembers a gap for everything else.
 */
#include "support/case_names.h"

#include "orthavel/core/text/utf8text.h"

#include <array>
#include <optional>

namespace orthavel::testkit {

namespace {

// а…я in order, then ё.
constexpr std::array<std::string_view, 33> kLower = {
    "a", "b", "v", "g", "d",  "e",  "zh", "z",  "i",    "y", "k", "l", "m", "n",  "o",  "p", "r",
    "s", "t", "u", "f", "kh", "ts", "ch", "sh", "shch", "",  "y", "",  "e", "yu", "ya", "yo"};

// Counts the text part only, without the index. It is checked before each piece, so a last "_shch"
// can take 59 characters to 64.
constexpr std::size_t kLongest = 60;

// The Latin spelling of a Cyrillic letter (empty for the two signs); none for anything else.
std::optional<std::string> latin(char32_t c) {
    if (c >= U'а' && c <= U'я')
        return std::string(kLower[c - U'а']);
    // ё lies outside the run а to я in Unicode, so it has its own test and the last slot.
    if (c == U'ё')
        return std::string(kLower[32]);
    if (c >= U'А' && c <= U'Я') {
        std::string s(kLower[c - U'А']);
        // The two signs have an empty spelling, with no first letter to raise. For Щ only the
        // first one is raised, giving "Shch".
        if (!s.empty())
            s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s;
    }
    if (c == U'Ё')
        return "Yo";
    return std::nullopt;
}

bool ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

} // namespace

std::string case_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + "_";
    const std::size_t start = name.size();
    bool gap = false;
    for (std::size_t i = 0; i < text.size() && name.size() - start < kLongest;) {
        std::size_t len = 1;
        const char32_t c = utf8text::decode_at(text, i, len);
        i += len;
        const std::optional<std::string> piece =
            ascii_alnum(c) ? std::string(1, static_cast<char>(c)) : latin(c);
        if (!piece) {
            // A gap is only noted here and written before the next piece, so leading marks leave
            // no "_" and a run of them leaves one: index 3 with "Да, нет" gives "3_Da_net".
            gap = name.size() > start;
            continue;
        }
        if (gap)
            name += '_';
        gap = false;
        name += *piece;
    }
    if (name.size() == start)
        name += "blank";
    return name;
}

} // namespace orthavel::testkit
