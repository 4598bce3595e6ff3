/*
 * Builds sentences out of recognised phrases by rule: separators are cut off the end of a phrase,
 * its first letter is raised, and the results are strung together with full stops. heuristic does
 * this for a whole text and Joiner phrase by phrase, both through sentence_of, so a change to the
 * rule reaches both. Letter work runs on code points, with _decode and _encode at the borders. Two
 * separate ways lead to a processor: the unit-level apply uses the process-wide backend under
 * backend_lock, while get_mode and live look a name up in the fixed MODES table and do not see a
 * replaced backend.
 */
#include "orthavel/core/speech/postprocess.h"

#include <mutex>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

namespace orthavel::postprocess {

// ---- Text helpers ----------------------------------------------------------------------

std::u32string _decode(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough room for the whole result.
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        const unsigned char c = byte(i);
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // The lead byte gives the length and the top bits. C3 A9 starts with cp = 0x03, and
            // the loop below adds the low six bits of A9: 0x03 << 6 | 0x29 = 0xE9.
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // len is still 0 for a stray continuation byte, for 0xC0 and 0xC1 and from 0xF5 upwards,
        // so these fail here, as does a sequence that would run past the end of the text.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = byte(i + k);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // min catches overlong forms: E0 80 80 comes to 0, which is below 0x800. Surrogates and
        // values above 0x10FFFF have the right shape but are no characters.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            // One replacement character per maximal invalid prefix, as decoders usually do.
            out.push_back(0xFFFD);
            // The lead byte goes together with the continuation bytes behind it, up to the length
            // it announced: E2 82 41 gives one U+FFFD and then "A".
            std::size_t skip = 1;
            while (len > 1 && i + skip < n && skip < static_cast<std::size_t>(len) &&
                   (byte(i + skip) & 0xC0) == 0x80)
                ++skip;
            i += skip;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string _encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    // Expects valid code points, as _decode yields them; the branches go by size alone. U+2026
    // takes the third one and becomes E2 80 A6.
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// Final marks are left out of this set on purpose of the rule: they must survive sentence_of, so
// that ends_in_final_mark can still find them.
constexpr std::u32string_view TRAILING = U" ,;:-";

bool ends_in_final_mark(std::u32string_view s) {
    if (s.empty())
        return false;
    const char32_t last = s.back();
    return last == U'.' || last == U'!' || last == U'?' || last == U'\u2026';
}

// The result is a string because one letter may become several. ICU works in UTF-16, so c is first
// split into one or two units; if that or the mapping fails, c comes back unchanged.
std::u32string to_upper(char32_t c) {
    UChar src[2];
    int32_t len = 0;
    UBool error = false;
    U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
    if (error)
        return std::u32string(1, c);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(dst, 16, src, len, "", &status);
    if (U_FAILURE(status))
        return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::u16string src;
    for (char32_t c : _decode(text)) {
        UChar unit[2];
        int32_t len = 0;
        UBool error = false;
        U16_APPEND(unit, len, 2, static_cast<UChar32>(c), error);
        (void)error; // decoded code points are always valid
        src.append(reinterpret_cast<const char16_t*>(unit), static_cast<std::size_t>(len));
    }
    // Lower case can be longer than its source, hence the spare room. Should it still not fit, ICU
    // reports a failure and the text is returned as it came.
    std::u16string dst(src.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(
        reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
        reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
    if (U_FAILURE(status))
        return std::string(text);
    std::u32string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst.data(), i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return _encode(out);
}

// Pieces that are neither empty nor white space only, trimmed.
Segments trimmed_pieces(const Segments& segments) {
    Segments out;
    for (const auto& s : segments)
        if (!utf8text::strip(s).empty())
            out.emplace_back(utf8text::strip(s));
    return out;
}

// Guards the pointer held by backend(), not the processors themselves: they run outside the lock
// and may be called from several threads at once.
std::mutex backend_lock;

// Hands out a reference to the shared pointer itself, so a caller must hold backend_lock for as
// long as it uses the reference.
ProcessorPtr& backend() {
    static ProcessorPtr value = std::make_shared<FunctionPostProcessor>(
        [](const std::string& t, const Segments& s) { return heuristic(t, s); }, "heuristic");
    return value;
}

} // namespace

// ---- Post-processors -------------------------------------------------------------------

std::string IdentityPostProcessor::apply(const std::string& text, const Segments&) const {
    return text;
}

FunctionPostProcessor::FunctionPostProcessor(Fn fn, std::string name)
    : _fn(std::move(fn)), _name(std::move(name)) {}

std::string FunctionPostProcessor::apply(const std::string& text, const Segments& segments) const {
    // An empty function passed to the constructor shows up here, as std::bad_function_call on the
    // first use.
    return _fn(text, segments);
}

std::string FunctionPostProcessor::repr() const {
    return "FunctionPostProcessor(" + (_name.empty() ? std::string("<function>") : _name) + ")";
}

const std::map<std::string, ProcessorPtr>& MODES() {
    // Built on the first call and not changed afterwards, so readers need no lock. The pointers
    // stay the same from call to call, which Joiner relies on.
    static const std::map<std::string, ProcessorPtr> modes{
        {"off", std::make_shared<IdentityPostProcessor>()},
        {"heuristic",
         std::make_shared<FunctionPostProcessor>(
             [](const std::string& t, const Segments& s) { return heuristic(t, s); }, "heuristic")},
    };
    return modes;
}

void set_backend(ProcessorPtr processor) {
    std::lock_guard lock(backend_lock);
    // If this drops the last reference to the old processor, its destructor runs under the lock,
    // so that destructor must not call set_backend or get_backend.
    backend() = std::move(processor);
}

ProcessorPtr get_backend() {
    std::lock_guard lock(backend_lock);
    return backend();
}

std::string apply(const std::string& text, const Segments& segments, bool enabled) {
    if (!enabled)
        return text;
    // get_backend returns its own reference, so the lock is free during the work and a processor
    // replaced meanwhile lives until this call ends.
    return get_backend()->apply(text, segments);
}

ProcessorPtr get_mode(std::optional<std::string_view> name) {
    const std::string key = name && !name->empty() ? to_lower(*name) : std::string("heuristic");
    const auto& modes = MODES();
    if (auto it = modes.find(key); it != modes.end())
        return it->second;
    std::string allowed;
    for (const auto& [mode, processor] : modes) // std::map keeps code-point order for UTF-8
        allowed += (allowed.empty() ? "" : ", ") + mode;
    throw errors::ConfigError(
        "Неизвестный режим постобработки: " + utf8text::quoted(name ? *name : std::string_view()) +
        ". Допустимо: " + allowed);
}

// ---- The heuristic ---------------------------------------------------------------------

std::string _capitalize(const std::string& sentence) {
    // Leading digits, quotes and blanks are passed over: "2 apples" becomes "2 Apples". A sentence
    // without a letter is returned as it came.
    std::u32string s = _decode(sentence);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (u_isalpha(static_cast<UChar32>(s[i]))) {
            s.replace(i, 1, to_upper(s[i]));
            return _encode(s);
        }
    }
    return sentence;
}

namespace {

// One piece as the heuristic makes a sentence of it: its trailing separators dropped, its
// first letter a capital; empty when nothing is left.
std::u32string sentence_of(std::string_view piece) {
    // "so, well - " loses its last blank, the dash and the blank before it, and becomes "So,
    // well"; the comma inside stays.
    std::u32string s = _decode(piece);
    while (!s.empty() && TRAILING.find(s.back()) != std::u32string_view::npos)
        s.pop_back();
    return _decode(_capitalize(_encode(s)));
}

} // namespace

std::string heuristic(const std::string& text, const Segments& segments) {
    if (utf8text::strip(text).empty())
        return text;
    // One phrase with content is enough to make the phrases decide the result; the words of text
    // are then not looked at.
    Segments pieces = trimmed_pieces(segments);
    if (pieces.empty()) {
        // Without phrases, a double blank marks a break: "hello  world" is cut at 5, goes on from
        // 7 and ends as "Hello. World."
        std::size_t from = 0;
        while (true) {
            const std::size_t at = text.find("  ", from);
            const std::string piece = text.substr(from, at == std::string::npos ? at : at - from);
            if (!utf8text::strip(piece).empty())
                pieces.push_back(piece);
            if (at == std::string::npos)
                break;
            from = at + 2;
        }
    }
    std::u32string joined;
    for (const auto& piece : pieces) {
        const std::u32string sentence = sentence_of(piece);
        // A phrase of nothing but separators would otherwise leave a full stop with no sentence
        // before it.
        if (sentence.empty())
            continue;
        if (!joined.empty())
            joined += U". ";
        joined += sentence;
    }
    if (joined.empty())
        return {};
    if (!ends_in_final_mark(joined))
        joined += U'.';
    return _encode(joined);
}

// Pointers are compared, not names, which works because MODES hands out the same objects each
// time. The process-wide backend has no part in this.
Joiner::Joiner(std::optional<std::string_view> mode)
    : _heuristic(get_mode(mode) == MODES().at("heuristic")) {}

void Joiner::add(std::string_view phrase) {
    // An empty phrase still takes its blank here: "a", "" and "b" give "a  b", just as joining the
    // phrases first would.
    if (!_heuristic) {
        if (_any)
            _text += ' ';
        _text += phrase;
        _any = true;
        return;
    }
    const std::string_view trimmed = utf8text::strip(phrase);
    if (trimmed.empty()) {
        // Blank phrases count only while nothing else came: then they are the whole text.
        if (_text.empty()) {
            if (_any)
                _blank += ' ';
            _blank += phrase;
        }
        _any = true;
        return;
    }
    _any = true;
    // With the first phrase that has content, the blank text can no longer be the result, so its
    // memory is given back.
    _blank.clear();
    _blank.shrink_to_fit();
    const std::string sentence = _encode(sentence_of(trimmed));
    if (sentence.empty())
        return;
    if (!_text.empty())
        _text += ". ";
    _text += sentence;
}

std::string Joiner::take() {
    std::string out;
    if (_heuristic && _text.empty()) {
        out = std::exchange(_blank, {});
    } else {
        out = std::exchange(_text, {});
        // The last code point alone: the text may be very long.
        std::size_t last = out.size();
        // Steps back over continuation bytes to the lead byte: for a final E2 80 A6 it passes A6
        // and 80, and the decrement below lands on E2.
        while (last > 0 && (static_cast<unsigned char>(out[last - 1]) & 0xC0) == 0x80)
            --last;
        if (last > 0)
            --last;
        // In the heuristic mode out has content here, as an empty _text took the other branch, so
        // a full stop does not come out alone.
        if (_heuristic && !ends_in_final_mark(_decode(std::string_view(out).substr(last))))
            out += '.';
    }
    _text.clear();
    _blank.clear();
    _any = false;
    return out;
}

std::string _without_final_period(const std::string& text) {
    std::u32string s = _decode(text);
    // One mark goes and no more: "Wait?!" becomes "Wait?".
    if (!ends_in_final_mark(s))
        return text;
    s.pop_back();
    return _encode(s);
}

std::string live(const Segments& segments, const std::string& partial, std::string_view mode) {
    Segments parts = trimmed_pieces(segments);
    // The unfinished phrase counts as one more phrase: "hello" with the partial "wor" shows as
    // "Hello. Wor".
    if (!utf8text::strip(partial).empty())
        parts.emplace_back(utf8text::strip(partial));
    // get_mode is not reached without words, so an unknown mode raises its error only once there
    // is something to show.
    if (parts.empty())
        return {};
    // "off" returns this text while "heuristic" goes by parts, so both are made from the same
    // trimmed phrases.
    std::string text;
    for (const auto& p : parts)
        text += (text.empty() ? "" : " ") + p;
    return _without_final_period(get_mode(mode)->apply(text, parts));
}

} // namespace orthavel::postprocess
