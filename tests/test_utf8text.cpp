// UTF-8 text walked in place: code points, white space and stripping, broken bytes kept.
#include "orthavel/core/utf8text.h"

#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(u8::strip(c.text)), c.stripped) << c.text;
}
