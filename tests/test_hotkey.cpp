// Hotkey combinations: parsing written texts, the canonical text form and the key table.
#include "orthavel/core/hotkey.h"
#include "support/case_names.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace hk = orthavel::hotkey;

namespace {

// Feeds written hotkey texts to hk::parse and compares the modifiers and key that come back, then
// looks at the value type and the key table on their own. Rows of accepted texts run through
// Parses, refused ones through Refuses, and each text becomes part of its test's name. The single
// tests cover null input, printing, equality with hashing, the default combinations and the
// numeric codes. They share no state, so they can run in any order.
struct ParseCase {
    std::string input;
    std::vector<std::string> mods;
    std::string key;
};

class Parses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parses, GivesTheCanonicalCombination) {
    const auto& c = GetParam();
    const auto parsed = hk::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->mods, c.mods) << c.input;
    EXPECT_EQ(parsed->key, c.key) << c.input;
}

// Modifiers come back in the order Ctrl, Alt, Shift, Win, however they were written. Empty pieces
// between plus signs are dropped, and synonyms count once, so "Super+Meta+Win+1" has the single
// modifier Win. The last row is a dotless i, whose Unicode capital is the plain I.
INSTANTIATE_TEST_SUITE_P(
    Texts, Parses,
    ::testing::Values(ParseCase{"ctrl+alt+d", {"Ctrl", "Alt"}, "D"},
                      ParseCase{"  Shift + ctrl + f9  ", {"Ctrl", "Shift"}, "F9"},
                      ParseCase{"Ctrl++D", {"Ctrl"}, "D"}, ParseCase{"+Ctrl+D+", {"Ctrl"}, "D"},
                      ParseCase{"Ctrl+Control+D", {"Ctrl"}, "D"},
                      ParseCase{"Super+Meta+Win+1", {"Win"}, "1"},
                      ParseCase{"Ctrl+f12", {"Ctrl"}, "F12"}, ParseCase{"Ctrl+;", {"Ctrl"}, ";"},
                      ParseCase{"Alt+\\", {"Alt"}, "\\"},
                      ParseCase{"win+shift+alt+control+'", {"Ctrl", "Alt", "Shift", "Win"}, "'"},
                      ParseCase{"CTRL\t+\u00a0x", {"Ctrl"}, "X"},
                      ParseCase{"Ctrl+\u0131", {"Ctrl"}, "I"}),
    orthavel::testkit::named_by([](const ParseCase& c) { return c.input; }));

class Refuses : public ::testing::TestWithParam<std::string> {};

TEST_P(Refuses, GivesNoValue) {
    EXPECT_FALSE(hk::parse(GetParam()).has_value()) << GetParam();
}

// A modifier and one known key are both needed, with the key last: "D+Ctrl" has both and still
// fails. The space is refused as a key here although the table below has a code for it.
INSTANTIATE_TEST_SUITE_P(Texts, Refuses,
                         ::testing::Values("", "   ", "D", "F9", "Ctrl", "Ctrl+", "+", "Ctrl+Alt",
                                           "Cmd+D", "Hyper+D", "Ctrl+Shift+Alt+Foo", "Ctrl+Space",
                                           "Ctrl+ ", "Ctrl+Enter", "Alt+Left", "Ctrl+F13",
                                           "Ctrl+F0", "Ctrl+AB", "Ctrl+\xff", "D+Ctrl"),
                         orthavel::testkit::named_by_text());

TEST(HotkeyParse, NoTextGivesNoValue) {
    EXPECT_FALSE(hk::parse(std::optional<std::string>()).has_value());
    EXPECT_FALSE(hk::parse(static_cast<const char*>(nullptr)).has_value());
    EXPECT_TRUE(hk::parse(std::optional<std::string>("Ctrl+Alt+D")).has_value());
}

TEST(HotkeyParse, TextFormIsCanonical) {
    EXPECT_EQ(hk::parse("ctrl+alt+d")->text(), "Ctrl+Alt+D");
    EXPECT_EQ(hk::parse("shift + ctrl + f9")->text(), "Ctrl+Shift+F9");
    // A value built by hand prints the same form, without having gone through parse.
    EXPECT_EQ((hk::Hotkey{{"Ctrl", "Shift"}, "F9"}).text(), "Ctrl+Shift+F9");
}

TEST(HotkeyParse, SameCombinationInAnyOrderIsEqualAndHashesAlike) {
    const auto a = hk::parse("ctrl+alt+d"), b = hk::parse("Alt+Ctrl+D");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Equal values must hash alike, or the set below would keep both spellings and hold three
    // elements, not two.
    EXPECT_EQ(std::hash<hk::Hotkey>{}(*a), std::hash<hk::Hotkey>{}(*b));
    std::unordered_set<hk::Hotkey> set{*a, *b, *hk::parse("Ctrl+Alt+S")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(*a, *hk::parse("Ctrl+Shift+D"));
}

TEST(HotkeyParse, DefaultsAreCombinations) {
    EXPECT_EQ(hk::DEFAULT_RECORD, "Ctrl+Alt+D");
    EXPECT_EQ(hk::DEFAULT_STOP, "Ctrl+Alt+S");
    // Printing the parsed default gives the constant back, so the constants are already in
    // canonical form.
    EXPECT_EQ(hk::parse(hk::DEFAULT_RECORD)->text(), hk::DEFAULT_RECORD);
    EXPECT_EQ(hk::parse(hk::DEFAULT_STOP)->text(), hk::DEFAULT_STOP);
}

TEST(HotkeyTable, HoldsSixtyNamesWithTheirCodes) {
    const auto& vk = hk::_VK();
    ASSERT_EQ(vk.size(), 60u);
    std::set<std::string> names;
    for (const auto& [name, code] : vk)
        names.insert(name);
    // A repeated name would make the set smaller than the table. The sixty are 26 letters, 10
    // digits, 12 function keys, the space and 11 punctuation marks.
    EXPECT_EQ(names.size(), 60u);
    EXPECT_EQ(vk.front(), (std::pair<std::string, unsigned>{"A", 0x41}));
    EXPECT_EQ(hk::vk_code("Z"), 0x5Au);
    EXPECT_EQ(hk::vk_code("0"), 0x30u);
    EXPECT_EQ(hk::vk_code("9"), 0x39u);
    EXPECT_EQ(hk::vk_code("F1"), 0x70u);
    EXPECT_EQ(hk::vk_code("F12"), 0x7Bu);
    EXPECT_EQ(hk::vk_code(" "), 0x20u);
    const std::vector<std::pair<std::string, unsigned>> punctuation{
        {";", 186}, {"=", 187}, {",", 188},  {"-", 189}, {".", 190}, {"/", 191},
        {"`", 192}, {"[", 219}, {"\\", 220}, {"]", 221}, {"'", 222}};
    for (const auto& [name, code] : punctuation)
        EXPECT_EQ(hk::vk_code(name), code) << name;
    EXPECT_FALSE(hk::vk_code("+").has_value());
    // The lookup is exact: a lower-case letter has no code, so the key must be in the upper-case
    // form that parse gives.
    EXPECT_FALSE(hk::vk_code("a").has_value());
    EXPECT_FALSE(hk::vk_code("F13").has_value());
}

TEST(HotkeyTable, ModifierMasks) {
    // Each mask is a bit of its own, so masks can be combined with a bitwise or: Ctrl with Alt is
    // 3.
    EXPECT_EQ(hk::_MOD_ALT, 1u);
    EXPECT_EQ(hk::_MOD_CONTROL, 2u);
    EXPECT_EQ(hk::_MOD_SHIFT, 4u);
    EXPECT_EQ(hk::_MOD_WIN, 8u);
    EXPECT_EQ(hk::_MOD_NOREPEAT, 0x4000u);
}

} // namespace
