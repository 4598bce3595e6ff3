// Names of parameterised cases: readable, and always a valid, distinct test name.
#include "support/case_names.h"

#include <gtest/gtest.h>

#include <regex>

namespace kit = orthavel::testkit;

// A run of characters that give no letter or digit becomes one underscore, and none is left at
// either end: index 3 with "  Shift + ctrl + f9  " gives 3_Shift_ctrl_f9.
TEST(CaseNames, KeepTheTextReadable) {
    const struct {
        std::size_t index;
        std::string text;
        std::string name;
    } cases[] = {
        {0, "ctrl+alt+d", "0_ctrl_alt_d"},
        {3, "  Shift + ctrl + f9  ", "3_Shift_ctrl_f9"},
        {1, "lang=\"Привет\"", "1_lang_Privet"},
        {2, "Съешь щей, ёж", "2_Sesh_shchey_yozh"},
        {4, "", "4_blank"},
        {5, " \t\u3000", "5_blank"},
        {6, "Ctrl+\xff", "6_Ctrl"},
        {7, "ßtraße", "7_tra_e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kit::case_name(c.index, c.text), c.name) << c.text;
}

TEST(CaseNames, AreValidTestNamesOfBoundedLength) {
    // 502 characters go in, far more than the 64 allowed, so the name has to be cut.
    const std::string name = kit::case_name(12, std::string(500, 'a') + "+b");
    EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z0-9_]+"))) << name;
    EXPECT_LE(name.size(), 64u);
    // Searching back from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(name.rfind("12_aaaa", 0), 0u);
}
