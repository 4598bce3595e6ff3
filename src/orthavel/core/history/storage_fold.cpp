// The history store's case folding: the folded form that searches compare, and the SQL
// functions that compare it, casefold(text) and casefold_contains(text, folded needle).
// Folding runs for every row a search reads, so it goes by tables built once from ICU's own
// folding; ICU itself folds only ill-formed text.
#include "orthavel/core/history/storage_parts.h"

#include <sqlite3.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::storage {

namespace {

// Full case folding of UTF-8 text through ICU: well-formed text is folded in place, only
// ill-formed text takes the UTF-16 path, which puts U+FFFD for the bad bytes.
std::string icu_fold(std::string_view text) {
    std::string out(text);
    std::size_t ascii_end = 0;
    for (; ascii_end < out.size(); ++ascii_end) {
        char& c = out[ascii_end];
        if (static_cast<unsigned char>(c) >= 0x80)
            break;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii_end == out.size())
        return out;

    const auto length = static_cast<int32_t>(text.size());
    bool well_formed = true;
    for (auto i = static_cast<int32_t>(ascii_end); i < length && well_formed;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        well_formed = c >= 0;
    }
    if (well_formed) {
        out.resize(text.size() + 16);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t n =
                icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, text.data(), length, out.data(),
                                       static_cast<int32_t>(out.size()), nullptr, status);
            if (U_SUCCESS(status)) {
                out.resize(static_cast<std::size_t>(n));
                return out;
            }
            if (status != U_BUFFER_OVERFLOW_ERROR)
                break;
            out.resize(static_cast<std::size_t>(n));
        }
    }
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
    wide.foldCase(U_FOLD_CASE_DEFAULT);
    out.clear();
    wide.toUTF8String(out);
    return out;
}

// The folded form of one two-byte character, at most six bytes (U+0390 folds to three
// characters).
struct TwoByteFold {
    unsigned char size = 0;
    char bytes[8] = {};
};

// Folded forms of U+0080..U+07FF (every two-byte character: Latin, Greek, Cyrillic, …).
// Case folding maps each character on its own, so folding a text character by character
// from this table gives exactly what ICU gives for the whole text.
const std::array<TwoByteFold, 0x780>& two_byte_folds() {
    static const std::array<TwoByteFold, 0x780> table = [] {
        std::array<TwoByteFold, 0x780> t{};
        for (char32_t cp = 0x80; cp < 0x800; ++cp) {
            const char utf8[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                                  static_cast<char>(0x80 | (cp & 0x3F))};
            const std::string folded = icu_fold(std::string_view(utf8, 2));
            // fold_into sizes its buffer for three bytes out per byte in.
            if (folded.size() > 6)
                throw std::logic_error("a two-byte character folds to more than six bytes");
            TwoByteFold& f = t[cp - 0x80];
            f.size = static_cast<unsigned char>(folded.size());
            std::copy(folded.begin(), folded.end(), f.bytes);
        }
        return t;
    }();
    return table;
}

// The characters of three and four bytes that change when folded, with their folded forms:
// every other one folds to itself. A few hundred, found among the characters that ICU says
// change when folded or when their case is mapped (the first set alone leaves out those that
// differ from their fold only in composition, such as U+1E96, "h" with a line below).
struct LongFold {
    char32_t cp = 0;
    unsigned char size = 0;
    char bytes[12] = {};
};

struct LongFolds {
    std::vector<LongFold> folds; // by code point
    std::bitset<0x10000> in_bmp; // which of the three-byte ones are there

    const LongFold* find(char32_t cp) const {
        if (cp < 0x10000 && !in_bmp[cp])
            return nullptr;
        const auto it = std::lower_bound(folds.begin(), folds.end(), cp,
                                         [](const LongFold& f, char32_t c) { return f.cp < c; });
        return it != folds.end() && it->cp == cp ? &*it : nullptr;
    }
};

const LongFolds& long_folds() {
    static const LongFolds table = [] {
        LongFolds t;
        UErrorCode status = U_ZERO_ERROR;
        USet* changing = uset_openEmpty();
        USet* mapped = uset_openEmpty();
        uset_applyIntPropertyValue(changing, UCHAR_CHANGES_WHEN_CASEFOLDED, 1, &status);
        uset_applyIntPropertyValue(mapped, UCHAR_CHANGES_WHEN_CASEMAPPED, 1, &status);
        uset_addAll(changing, mapped);
        uset_close(mapped);
        const int32_t ranges = U_SUCCESS(status) ? uset_getItemCount(changing) : 0;
        for (int32_t r = 0; r < ranges; ++r) {
            UChar32 start = 0, end = -1;
            status = U_ZERO_ERROR;
            if (uset_getItem(changing, r, &start, &end, nullptr, 0, &status) != 0)
                continue; // a string, not a range of characters
            for (UChar32 cp = std::max<UChar32>(start, 0x800); cp <= end; ++cp) {
                char utf8[4];
                int32_t length = 0;
                U8_APPEND_UNSAFE(utf8, length, cp);
                const std::string folded =
                    icu_fold(std::string_view(utf8, static_cast<std::size_t>(length)));
                if (folded == std::string_view(utf8, static_cast<std::size_t>(length)))
                    continue;
                // fold_into sizes its buffer for three bytes out per byte in.
                if (folded.size() > 3 * static_cast<std::size_t>(length))
                    throw std::logic_error("a character folds to more than three bytes a byte");
                LongFold f;
                f.cp = static_cast<char32_t>(cp);
                f.size = static_cast<unsigned char>(folded.size());
                std::copy(folded.begin(), folded.end(), f.bytes);
                t.folds.push_back(f);
                if (cp < 0x10000)
                    t.in_bmp[static_cast<std::size_t>(cp)] = true;
            }
        }
        uset_close(changing);
        if (U_FAILURE(status) || t.folds.empty())
            throw std::runtime_error("ICU gives no characters that change when folded");
        return t;
    }();
    return table;
}

// The character of three or four bytes at `i`, and where the next one begins; a negative
// code point for ill-formed bytes.
UChar32 long_char_at(std::string_view text, std::size_t& i) {
    auto at = static_cast<int32_t>(i);
    UChar32 cp;
    U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), cp);
    i = static_cast<std::size_t>(at);
    return cp;
}

// Lower-cases eight ASCII bytes at once.
std::uint64_t ascii_lower8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t from_a = w + ones * (0x80 - 'A');
    const std::uint64_t past_z = w + ones * (0x80 - 'Z' - 1);
    const std::uint64_t upper = from_a & ~past_z & (ones * 0x80);
    return w | (upper >> 2);
}

// Folds `text` into `out`, character by character from the tables (folding maps each
// character on its own), into a buffer sized for the worst case; ill-formed text goes to ICU,
// which puts U+FFFD for the bad bytes.
void fold_into(std::string_view text, std::string& out) {
    const auto& table = two_byte_folds();
    const LongFolds& longer = long_folds();
    const std::size_t n = text.size();
    if (n > INT32_MAX / 3) {
        out = icu_fold(text);
        return;
    }
    // No character folds to more than three bytes for each of its own.
    out.resize(n * 3 + 8);
    const char* in = text.data();
    char* to = out.data();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, in + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                w = ascii_lower8(w);
                std::memcpy(to, &w, 8);
                to += 8;
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
                   (static_cast<unsigned char>(in[i + 1]) & 0xC0) == 0x80) {
            const TwoByteFold& f =
                table[(((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu)) -
                      0x80];
            std::memcpy(to, f.bytes, sizeof f.bytes);
            to += f.size;
            i += 2;
        } else {
            const std::size_t from = i;
            const UChar32 cp = c >= 0xE0 ? long_char_at(text, i) : -1;
            if (cp < 0) {
                out = icu_fold(text);
                return;
            }
            if (const LongFold* f = longer.find(static_cast<char32_t>(cp))) {
                std::memcpy(to, f->bytes, f->size);
                to += f->size;
            } else {
                std::memcpy(to, in + from, i - from);
                to += i - from;
            }
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

} // namespace

std::string fold_utf8(std::string_view text) {
    std::string out;
    fold_into(text, out);
    return out;
}

namespace {

// The SQL side of casefold: null stays null, text is folded, anything else is an error.
void casefold_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    try {
        if (argc != 1) {
            sqlite3_result_error(ctx, "casefold takes one argument", -1);
            return;
        }
        switch (sqlite3_value_type(argv[0])) {
        case SQLITE_NULL:
            sqlite3_result_null(ctx);
            return;
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const int n = sqlite3_value_bytes(argv[0]);
            const std::string folded =
                fold_utf8(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
            sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return;
        }
        default:
            sqlite3_result_error(ctx, "casefold expects text", -1);
            return;
        }
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "casefold failed", -1);
    }
}

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
// Eight bytes are read as one word with the first byte lowest.
static_assert(std::endian::native == std::endian::little);

// Sixteen bytes handled at once, by the machine's vector instructions where it has them
// (the compiler's vector types; plain code elsewhere). A comparison gives 0xFF for each byte
// that holds and 0 for each other.
typedef unsigned char Block __attribute__((vector_size(16)));
typedef signed char BlockTest __attribute__((vector_size(16)));

Block block_at(const char* at) {
    Block b;
    std::memcpy(&b, at, sizeof b);
    return b;
}

Block every_byte(unsigned char c) {
    Block b = {};
    return b + c;
}

// The bytes that hold, as the top bit of each byte of two words (the first eight, the last).
std::array<std::uint64_t, 2> holding(BlockTest t) {
    std::array<std::uint64_t, 2> words;
    std::memcpy(words.data(), &t, sizeof t);
    return {words[0] & (ONES * 0x80), words[1] & (ONES * 0x80)};
}

// A character beyond ASCII whose folded form holds ASCII bytes (ß folds to "ss", ſ to "s",
// İ to "i" and a dot, the ligature ﬁ to "fi", the Kelvin sign to "k"), with those bytes.
struct AsciiFolder {
    char32_t cp;
    std::string ascii;
};

// All of them, as the tables tell them: a few dozen.
const std::vector<AsciiFolder>& all_ascii_folders() {
    static const std::vector<AsciiFolder> folders = [] {
        std::vector<AsciiFolder> all;
        const auto add = [&all](char32_t cp, const char* bytes, std::size_t size) {
            std::string ascii;
            for (std::size_t i = 0; i < size; ++i)
                if (static_cast<unsigned char>(bytes[i]) < 0x80)
                    ascii += bytes[i];
            if (!ascii.empty())
                all.push_back({cp, ascii});
        };
        const auto& table = two_byte_folds();
        for (char32_t cp = 0x80; cp < 0x800; ++cp)
            add(cp, table[cp - 0x80].bytes, table[cp - 0x80].size);
        for (const LongFold& f : long_folds().folds)
            add(f.cp, f.bytes, f.size);
        return all;
    }();
    return folders;
}

// The ones that can take part in a match of one ASCII needle: those whose ASCII bytes the
// needle holds (a match of ASCII bytes takes no other byte of a fold), with the bytes that
// begin them.
class AsciiFolders {
public:
    void set(std::string_view needle) {
        lead_.fill(false);
        leads_.clear();
        two_byte_.fill(false);
        longer_.clear();
        for (const AsciiFolder& f : all_ascii_folders()) {
            if (f.ascii.find_first_of(needle) == std::string::npos)
                continue;
            unsigned char lead;
            if (f.cp < 0x800) {
                two_byte_[f.cp - 0x80] = true;
                lead = static_cast<unsigned char>(0xC0 | (f.cp >> 6));
            } else {
                longer_.push_back(f.cp);
                lead = static_cast<unsigned char>(f.cp < 0x10000 ? 0xE0 | (f.cp >> 12)
                                                                 : 0xF0 | (f.cp >> 18));
            }
            if (!lead_[lead])
                leads_.push_back(every_byte(lead));
            lead_[lead] = true;
        }
    }

    // Where the next of them from `i` on begins, with `end` after it; npos when there is
    // none. `ill_formed` tells bytes that could begin one but are ill-formed, whose fold is
    // left to ICU.
    std::size_t next(std::string_view text, std::size_t i, std::size_t& end,
                     bool& ill_formed) const;

private:
    // Which of the sixteen bytes may be one of the leads (as holding() tells them): up to
    // eight leads are looked for as they are, more by their ranges.
    std::array<std::uint64_t, 2> leads_in(Block b) const;

    std::array<bool, 256> lead_{};
    std::vector<Block> leads_;
    std::array<bool, 0x780> two_byte_{};
    std::vector<char32_t> longer_; // by code point
};

bool continues_a_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::array<std::uint64_t, 2> AsciiFolders::leads_in(Block b) const {
    BlockTest found = {};
    if (leads_.size() <= 8) {
        for (const Block& lead : leads_)
            found |= b == lead;
    } else {
        found = ((b & 0xF8) == 0xC0) | ((b & 0xF0) == 0xE0) | ((b & 0xF8) == 0xF0);
    }
    return holding(found);
}

std::size_t AsciiFolders::next(std::string_view text, std::size_t i, std::size_t& end,
                               bool& ill_formed) const {
    const std::size_t n = text.size();
    if (leads_.empty())
        return std::string_view::npos;
    while (i < n) {
        // Sixteen bytes at once, on to the first that may be a lead.
        if (i + 16 <= n) {
            const auto leads = leads_in(block_at(text.data() + i));
            if ((leads[0] | leads[1]) == 0) {
                i += 16;
                continue;
            }
            i +=
                leads[0] != 0 ? std::countr_zero(leads[0]) / 8 : 8 + std::countr_zero(leads[1]) / 8;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (!lead_[c]) {
            ++i;
            continue;
        }
        const std::size_t at = i;
        if (c < 0xE0) {
            if (i + 1 >= n || !continues_a_character(text[i + 1])) {
                ill_formed = true;
                return at;
            }
            const std::size_t cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            i += 2;
            if (two_byte_[cp - 0x80]) {
                end = i;
                return at;
            }
            continue;
        }
        const UChar32 cp = long_char_at(text, i);
        if (cp < 0) {
            ill_formed = true;
            return at;
        }
        if (std::find(longer_.begin(), longer_.end(), static_cast<char32_t>(cp)) != longer_.end()) {
            end = i;
            return at;
        }
    }
    return std::string_view::npos;
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The folded needle of a search, the same for every row it reads, with its skip tables.
class Needle {
public:
    void set(std::string_view folded) {
        if (_set && folded == _text)
            return;
        _text = folded;
        _ascii = std::all_of(_text.begin(), _text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const std::size_t m = _text.size();
        _skip.fill(m);
        for (std::size_t i = 0; i + 1 < m; ++i)
            _skip[static_cast<unsigned char>(_text[i])] = m - 1 - i;
        if (_ascii)
            _folders.set(_text);
        _set = true;
    }

    // Whether the folded text holds the needle.
    bool in(std::string_view text) {
        if (_text.empty())
            return true;
        if (_ascii && in_ascii_letters(text))
            return true;
        if (_ascii && !_ill_formed)
            return false;
        fold_into(text, _buffer);
        return found_in(_buffer);
    }

private:
    // Whether an ASCII needle is in the folded text, telling (`_ill_formed`) a text whose
    // fold only ICU can tell. ASCII letters fold among themselves and every other character
    // folds to bytes outside ASCII, but for the few that AsciiFolders names: the needle found
    // in any case of its ASCII letters is found; else only a match that takes bytes of such a
    // character's folded form can be, which lies within needle-length characters (of at most
    // four bytes) around it, and folding that stretch alone tells. A stretch begins and ends
    // where a character does, so its fold is that part of the whole text's fold.
    bool in_ascii_letters(std::string_view text) {
        _ill_formed = false;
        if (found_in_any_case(text))
            return true;
        const std::size_t reach = 4 * (_text.size() - 1);
        for (std::size_t i = 0;;) {
            std::size_t end = 0;
            const std::size_t at = _folders.next(text, i, end, _ill_formed);
            if (at == std::string_view::npos || _ill_formed)
                return false;
            std::size_t from = at > reach ? at - reach : 0;
            while (from > 0 && continues_a_character(text[from]))
                --from;
            std::size_t to = std::min(text.size(), end + reach);
            while (to < text.size() && continues_a_character(text[to]))
                ++to;
            fold_into(text.substr(from, to - from), _buffer);
            if (found_in(_buffer))
                return true;
            i = end;
        }
    }

    // Horspool's search: the last byte of the window tells how far the needle may move on.
    bool found_in(std::string_view haystack) const {
        const std::size_t m = _text.size();
        const char last = _text[m - 1];
        for (std::size_t at = 0; at + m <= haystack.size();) {
            const char c = haystack[at + m - 1];
            if (c == last && std::memcmp(haystack.data() + at, _text.data(), m - 1) == 0)
                return true;
            at += _skip[static_cast<unsigned char>(c)];
        }
        return false;
    }

    // The same with the haystack's ASCII capitals read as small letters. The places where the
    // needle's first two bytes stand are found sixteen at a time (a letter in either case: the
    // two differ only in the bit 0x20), and each is compared.
    bool found_in_any_case(std::string_view haystack) const {
        const std::size_t m = _text.size();
        if (m > haystack.size())
            return false;
        const std::size_t last_start = haystack.size() - m;
        const auto case_bit = [](char c) -> unsigned char {
            return c >= 'a' && c <= 'z' ? 0x20 : 0;
        };
        const auto matches_at = [&](std::size_t at) {
            for (std::size_t k = 1; k < m; ++k)
                if (lower_ascii(haystack[at + k]) != _text[k])
                    return false;
            return true;
        };
        const unsigned char bit0 = case_bit(_text[0]);
        const auto want0 = static_cast<unsigned char>(_text[0]);
        // A needle of one byte: its second is any.
        const unsigned char bit1 = m > 1 ? case_bit(_text[1]) : 0xFF;
        const auto want1 = static_cast<unsigned char>(m > 1 ? _text[1] : 0xFF);
        std::size_t at = 0;
        for (; at + 17 <= haystack.size() && at <= last_start; at += 16) {
            const BlockTest pairs = ((block_at(haystack.data() + at) | bit0) == want0) &
                                    ((block_at(haystack.data() + at + 1) | bit1) == want1);
            const auto words = holding(pairs);
            for (std::size_t half = 0; half < 2; ++half)
                for (std::uint64_t hits = words[half]; hits != 0; hits &= hits - 1) {
                    const std::size_t start =
                        at + 8 * half + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
                    if (start > last_start)
                        return false;
                    if (matches_at(start))
                        return true;
                }
        }
        for (; at <= last_start; ++at)
            if (lower_ascii(haystack[at]) == _text[0] && matches_at(at))
                return true;
        return false;
    }

    bool _set = false;
    bool _ascii = false;
    bool _ill_formed = false;
    AsciiFolders _folders;
    std::string _text;
    std::string _buffer;
    std::array<std::size_t, 256> _skip{};
};

// casefold_contains(text, folded_needle): whether the folded text holds the needle, which the
// caller folded once. The same answer as casefold(text) LIKE '%needle%' with the needle's
// wildcards escaped, without building a folded copy per row for LIKE to scan again.
void casefold_contains_sql(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    try {
        if (argc != 2 || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
            sqlite3_result_error(ctx, "casefold_contains takes a text and a folded text", -1);
            return;
        }
        const int type = sqlite3_value_type(argv[0]);
        if (type == SQLITE_NULL) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        if (type != SQLITE_TEXT) {
            sqlite3_result_error(ctx, "casefold expects text", -1);
            return;
        }
        const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
        const auto* n = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
        thread_local Needle needle;
        needle.set(
            std::string_view(n ? n : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[1]))));
        const bool found = needle.in(
            std::string_view(h ? h : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
        sqlite3_result_int(ctx, found ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_error(ctx, "casefold failed", -1);
    }
}

} // namespace

bool add_fold_functions(sqlite3* db) {
    // Deterministic: SQLite then folds a constant argument (the search pattern) once per
    // statement instead of once per row.
    return sqlite3_create_function_v2(db, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, casefold_sql, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(
               db, "casefold_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
               casefold_contains_sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace orthavel::storage
