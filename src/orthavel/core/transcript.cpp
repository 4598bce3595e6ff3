/*
 * Gathers trimmed final pieces of text and at most one provisional piece, and gives them back as
 * one string. A new final or an authoritative text clears the provisional one. Once set, the
 * authoritative text stands in for everything else in the text returned, and finals added later
 * stay hidden until reset.
 */
#include "orthavel/core/transcript.h"

#include <cstddef>

namespace orthavel::transcript {

namespace {

bool is_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point starting at `at` and its length; a malformed byte counts as one
// non-space unit, so broken text is kept as it is.
std::pair<char32_t, std::size_t> decode_at(const std::string& s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    std::size_t len = b0 < 0x80           ? 1
                      : (b0 >> 5) == 0x6  ? 2
                      : (b0 >> 4) == 0xE  ? 3
                      : (b0 >> 3) == 0x1E ? 4
                                          : 0;
    // A cut sequence must be caught before the loop reads past the end. U+FFFD is not white space,
    // so a broken byte stops the trimming and is kept.
    if (len == 0 || at + len > s.size())
        return {0xFFFD, 1};
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        if ((b & 0xC0) != 0x80)
            return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

} // namespace

std::string _trim(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, len] = decode_at(text, begin);
        if (!is_space(c))
            break;
        begin += len;
    }
    // end moves to just behind each non-space character and so rests after the last one. Blank
    // text leaves it at begin, which gives an empty result.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const auto [c, len] = decode_at(text, at);
        at += len;
        if (!is_space(c))
            end = at;
    }
    return text.substr(begin, end - begin);
}

void TranscriptBuffer::reset() {
    finals.clear();
    partial.reset();
    authoritative.reset();
}

// Replaces the earlier partial instead of adding to it; absent or blank text clears it.
void TranscriptBuffer::add_partial(const std::optional<std::string>& text) {
    std::string trimmed = _trim(text.value_or(std::string()));
    if (trimmed.empty())
        partial.reset();
    else
        partial = std::move(trimmed);
}

void TranscriptBuffer::add_final(const std::optional<std::string>& text) {
    partial.reset();
    std::string trimmed = _trim(text.value_or(std::string()));
    if (!trimmed.empty())
        finals.push_back(std::move(trimmed));
}

// Blank text is stored as an empty string, not as no value, so it still overrides the finals.
void TranscriptBuffer::set_authoritative(const std::optional<std::string>& text) {
    authoritative = _trim(text.value_or(std::string()));
    partial.reset();
}

bool TranscriptBuffer::has_partial() const {
    return partial.has_value();
}

std::string TranscriptBuffer::body() const {
    if (authoritative)
        return *authoritative;
    return joined(finals, "\n");
}

// The flag is true when the text ends with the partial, which gets its own line after any finals.
std::pair<std::string, bool> TranscriptBuffer::render() const {
    if (authoritative)
        return {*authoritative, false};
    std::string text = body();
    if (!partial)
        return {text, false};
    if (text.empty())
        return {*partial, true};
    return {text + "\n" + *partial, true};
}

// Joins the finals with spaces into running text, where body gives each its own line, and leaves
// out the partial.
std::string TranscriptBuffer::finalized() const {
    if (authoritative)
        return *authoritative;
    return _trim(joined(finals, " "));
}

} // namespace orthavel::transcript
