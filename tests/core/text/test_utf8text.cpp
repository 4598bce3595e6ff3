// UTF-8 text walked in place: code points, white space and stripping, broken bytes kept.
#include "orthavel/core/text/utf8text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace u8 = orthavel::utf8text;

TEST(Utf8Text, DecodesSequencesAndLetsStrayBytesStandForThemselves) {
    const struct {
        std::string text;
        char32_t code;
        std::size_t len;
    } cases[] = {
        {"a", U'a', 1},
        {"\xD0\xB6", U'ж', 2},
        {"\xE2\x80\xA8", 0x2028, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x85", 0x85, 1},     // a lone continuation byte
        {"\xE2\x80", 0xE2, 1}, // cut short by the end
        {"\xC3\x20", 0xC3, 1}, // followed by no continuation byte
        {"\xFF", 0xFF, 1},
    };
    for (const auto& c : cases) {
        std::size_t len = 0;
        EXPECT_EQ(u8::decode_at(c.text, 0, len), c.code) << c.text;
        EXPECT_EQ(len, c.len) << c.text;
    }
}

TEST(Utf8Text, StripsWhiteSpaceAsStrStripDoes) {
    const struct {
        std::string text;
        std::string stripped;
    } cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"\x1C\x1D\x1E\x1F"
         "a"
         "\x1F",
         "a"},
        {"\xC2\xA0\xE3\x80\x80 слово \xE2\x80\xA9", "слово"},
        {"\xE1\x9A\x80"
         "a b"
         "\xE2\x80\x8A",
         "a b"},
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"}, // zero width space is no white space
        {" \xFF ", "\xFF"},
        {"a\xC3 ", "a\xC3"},
        {"\x85"
         "a"
         "\xA0",
         "a"}, // stray bytes of white-space value count as such
        {"\u3000\t привет\u00a0\x1c", "привет"},
        {"\u3000 x y \t", "x y"},
        {" \u2028\u2029\u0085", ""},
        {" a ", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(u8::strip(c.text)), c.stripped) << c.text;
}

TEST(Utf8Text, WhiteSpaceIsTheUnicodeSetAndTheFourSeparators) {
    for (const char32_t c :
         {U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x1C}, char32_t{0x1F}, U' ', char32_t{0x85},
          char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
          char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}})
        EXPECT_TRUE(u8::is_space(c)) << static_cast<unsigned>(c);
    for (const char32_t c : {U'a', char32_t{0x08}, char32_t{0x180E}, char32_t{0x200B},
                             char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0xFFFD}})
        EXPECT_FALSE(u8::is_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8Text, BrokenPartsBecomeOneReplacementEach) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string replaced;
    } cases[] = {
        {"", ""},
        {"ok ж 😀", "ok ж 😀"},
        {"a\xff"
         "b",
         "a" + R + "b"},
        {"\xe2\x80", R},                     // cut short: one part
        {"\xe2\x80 x", R + " x"},            // cut short before a space
        {"\xc0\x80", R + R},                 // overlong
        {"\xed\xa0\x80", R + R + R},         // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R}, // past U+10FFFF
        {"\x85\xa0", R + R},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u8::replace_invalid(c.text), c.replaced) << c.text;
}

TEST(Utf8Text, WhatUtf8CannotWriteBecomesOneQuestionMarkPerByte) {
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"", ""},
        {"ok ж 😀 €", "ok ж 😀 €"},
        {"a\xff"
         "b",
         "a?b"},
        {"\xe2\x82", "??"},           // cut short at the end
        {"\xe2\x82 x", "?? x"},       // cut short before a space
        {"\xc0\x80", "??"},           // overlong
        {"\xed\xa0\x80", "???"},      // a surrogate
        {"\xf4\x90\x80\x80", "????"}, // past U+10FFFF
        {"\x85\xa0ж", "??ж"},         // continuations without a lead
        {"\xd0\xd0\x96", "?Ж"},       // a lead whose follower starts anew
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8::replace_unencodable(c.text), c.written) << c.text;
        EXPECT_EQ(u8::is_encodable(c.text), c.text == c.written) << c.text;
    }
    // The same after well-formed text of every length, so that each part falls at every
    // place of the eight-byte steps the check takes.
    std::string before;
    for (int i = 0; i < 24; ++i) {
        before += i % 3 == 0 ? "ж" : "a";
        for (const auto& c : cases) {
            EXPECT_EQ(u8::replace_unencodable(before + c.text + before),
                      before + c.written + before)
                << before << c.text;
            EXPECT_EQ(u8::is_encodable(before + c.text + before), c.text == c.written)
                << before << c.text;
        }
    }
}

TEST(Utf8Text, AnUnfinishedCharacterAtTheEndIsToldFromABrokenOne) {
    const struct {
        std::string text;
        std::size_t tail;
    } cases[] = {
        {"", 0},
        {"ab", 0},
        {"ж", 0},
        {"a\xd0", 1},
        {"a\xe2\x82", 2},
        {"\xf0\x9f\x98", 3},
        {"\xf0\x9f\x98\x80", 0},
        {"\xff", 0},     // no lead at all
        {"\x80", 0},     // a continuation alone
        {"\xc1", 0},     // a lead that only overlong forms use
        {"\xe0\x80", 0}, // the start of an overlong form
        {"\xed\xa0", 0}, // the start of a surrogate
        {"\xf4\x90", 0}, // the start of something past U+10FFFF
        {"\xd0\x41", 0}, // its follower came and is no continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(u8::unfinished_tail(c.text), c.tail) << c.text;
}

TEST(Utf8Text, QuotesTheWayReprDoes) {
    const struct {
        std::string text;
        std::string settings; // Escape::controls
        std::string device;   // Escape::unprintable
    } cases[] = {
        {"", "''", "''"},
        {"studio", "'studio'", "'studio'"},
        {"it's", "\"it's\"", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'", "'it\\'s \"x\"'"},
        {"a\"b", "'a\"b'", "'a\"b'"},
        {"a\\b", "'a\\\\b'", "'a\\\\b'"},
        {"tab\there\n\r", "'tab\\there\\n\\r'", "'tab\\there\\n\\r'"},
        {"\x01\x7f\xc2\x85", "'\\x01\\x7f\\x85'", "'\\x01\\x7f\\x85'"},
        {"Микрофон", "'Микрофон'", "'Микрофон'"},
        {"nb\u00a0sp", "'nb\u00a0sp'", "'nb\\xa0sp'"},
        {"zw\u200bj", "'zw\u200bj'", "'zw\\u200bj'"},
        {"\u2028", "'\u2028'", "'\\u2028'"},
        {"\U000E0001", "'\U000E0001'", "'\\U000e0001'"},
        {" spaced ", "' spaced '", "' spaced '"},
        // Broken bytes: copied as they are, or read as U+FFFD.
        {"a\xff\x85", "'a\xff\x85'", "'a\xEF\xBF\xBD\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8::quoted(c.text), c.settings) << c.text;
        EXPECT_EQ(u8::quoted(c.text, u8::Escape::unprintable), c.device) << c.text;
    }
}

TEST(Utf8Text, PathsRoundTripTheirUtf8Names) {
    for (const std::string text : {"", "/tmp/запись 1.wav", "a/b/../c", "日本語/😀.txt"}) {
        const std::filesystem::path path = u8::to_path(text);
        EXPECT_EQ(u8::from_path(path), text);
        EXPECT_EQ(path.string(), text); // the native form on this system is UTF-8 as well
    }
    EXPECT_EQ(u8::from_path(u8::to_path("dir") / u8::to_path("файл")), "dir/файл");
}

TEST(Utf8Text, CaseMapsByTheFullRulesOfTheRootLocale) {
    const struct {
        std::string in, upper, lower;
    } cases[] = {
        {"Straße", "STRASSE", "straße"},
        {"ΣΑΣ", "ΣΑΣ", "σας"},
        {"İstanbul", "İSTANBUL", "i\u0307stanbul"},
        {"ﬃ", "FFI", "ﬃ"},
        // Grows by more than the room first given: mapped again at its measured length.
        {"ßßßßßßßßßßßßßßßßßßßß", std::string(40, 'S'), "ßßßßßßßßßßßßßßßßßßßß"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u8::upper(c.in), c.upper) << c.in;
        EXPECT_EQ(u8::lower(c.in), c.lower) << c.in;
    }
}

TEST(Utf8Text, CodePointsReadEachBrokenPartAsOneReplacement) {
    EXPECT_EQ(u8::code_points("a\xff\xc3z😀"),
              (std::u32string{U'a', 0xFFFD, 0xFFFD, U'z', 0x1F600}));
    EXPECT_EQ(u8::from_code_points(U"Жж😀"), "Жж😀");
    EXPECT_EQ(u8::from_code_points(u8::code_points("ünï")), "ünï");
}
