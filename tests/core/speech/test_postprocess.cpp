/*
 * Checks how raw recognised text is turned into sentences with capitals and closing marks. The
 * heuristic takes a whole text with optional segments, while live() joins segments with an
 * unfinished partial and drops the final mark; a mode name decides whether punctuation is added at
 * all. Both are driven by tables of cases whose test names are built from the case's own words.
 * The backend test replaces an object shared by the whole process and has to put it back, or later
 * tests in the same run would see the replacement.
 */
#include "orthavel/core/speech/postprocess.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orthavel/core/settings/config.h"
#include "support/case_names.h"

namespace pp = orthavel::postprocess;
using pp::Segments;

namespace {

// Segments take precedence over text as soon as one of them is not blank; rows with the text x
// show that it is then ignored. An empty text gives an empty result even when segments are
// present.
struct HeuristicCase {
    std::string text;
    Segments segments;
    std::string expected;
};

// The case's words for its name.
std::string joined(const Segments& segments) {
    std::string out;
    for (const auto& s : segments)
        out += s + " ";
    return out;
}

class Heuristic : public ::testing::TestWithParam<HeuristicCase> {};

TEST_P(Heuristic, Punctuates) {
    const auto& c = GetParam();
    EXPECT_EQ(pp::heuristic(c.text, c.segments), c.expected);
}

// Without segments, two spaces mark a sentence break. In a gap of three, the third space stays
// with the next piece, hence the double space in the result. Trailing commas, dashes and the like
// are cut before the period is added, so a text of nothing else comes out empty, while one of
// spaces only is returned as it is. The capital goes to the first letter, not the first character:
// 2 дня becomes 2 Дня.
INSTANTIATE_TEST_SUITE_P(
    Table, Heuristic,
    ::testing::Values(
        HeuristicCase{"", {}, ""}, HeuristicCase{"   ", {}, "   "},
        HeuristicCase{"", {"привет"}, ""}, HeuristicCase{"привет как дела", {}, "Привет как дела."},
        HeuristicCase{"как дела?", {}, "Как дела?"}, HeuristicCase{"подожди…", {}, "Подожди…"},
        HeuristicCase{"ура!", {}, "Ура!"},
        HeuristicCase{"x", {"привет", "как дела"}, "Привет. Как дела."},
        HeuristicCase{"привет  мир", {}, "Привет. Мир."},
        HeuristicCase{"привет мир", {}, "Привет мир."},
        HeuristicCase{"привет   мир", {}, "Привет.  Мир."},
        HeuristicCase{"x", {"ну, ", "хорошо -"}, "Ну. Хорошо."},
        HeuristicCase{"x", {"", "  ", "да"}, "Да."},
        HeuristicCase{"x", {"", "  "}, "X."}, // blank segments only: the text is cut instead
        HeuristicCase{"x", {"как дела?", "хорошо"}, "Как дела?. Хорошо."},
        HeuristicCase{" , ", {}, ""}, HeuristicCase{"a  ;:  b", {}, "A. B."},
        HeuristicCase{"2 дня прошло", {}, "2 Дня прошло."}, HeuristicCase{"ßtraße", {}, "SStraße."},
        HeuristicCase{"123", {}, "123."}, HeuristicCase{"x", {"  привет  "}, "Привет."}),
    orthavel::testkit::named_by([](const HeuristicCase& c) {
        return c.text + " " + joined(c.segments);
    }));

} // namespace

TEST(Capitalize, FirstLetterOnly) {
    EXPECT_EQ(pp::_capitalize("привет Мир"), "Привет Мир");
    // Leading quotes are skipped to reach the first letter. The rest keeps its case, so a word in
    // capitals stays that way, and a text without letters is unchanged.
    EXPECT_EQ(pp::_capitalize("«ёлка»"), "«Ёлка»");
    EXPECT_EQ(pp::_capitalize("ÉCOLE"), "ÉCOLE");
    EXPECT_EQ(pp::_capitalize("42 - 7"), "42 - 7");
    EXPECT_EQ(pp::_capitalize(""), "");
    EXPECT_EQ(pp::_capitalize("ﬁx"), "FIx"); // the ligature's full mapping is two letters
}

TEST(WithoutFinalPeriod, RemovesOneMark) {
    // Exactly one character goes: three dots lose one, while the single ellipsis character below
    // disappears whole.
    EXPECT_EQ(pp::_without_final_period("Да..."), "Да..");
    EXPECT_EQ(pp::_without_final_period("Да?"), "Да");
    EXPECT_EQ(pp::_without_final_period("Да!"), "Да");
    EXPECT_EQ(pp::_without_final_period("Ну…"), "Ну");
    EXPECT_EQ(pp::_without_final_period("Да"), "Да");
    EXPECT_EQ(pp::_without_final_period(""), "");
}

TEST(GetMode, NamesAreMatchedInLowerCase) {
    const auto heuristic = pp::MODES().at("heuristic");
    const auto off = pp::MODES().at("off");
    // Compares pointers: an empty or absent name yields the very object stored in MODES, not an
    // equal copy.
    EXPECT_EQ(pp::get_mode(""), heuristic);
    EXPECT_EQ(pp::get_mode(std::nullopt), heuristic);
    EXPECT_EQ(pp::get_mode("HEURISTIC"), heuristic);
    EXPECT_EQ(pp::get_mode("Off"), off);
    EXPECT_EQ(pp::get_mode("heuristic")->apply("привет"), "Привет.");
    // The off mode returns the text untouched and ignores the segments.
    EXPECT_EQ(off->apply("привет", {"a"}), "привет");
}

TEST(GetMode, UnknownNameIsConfigError) {
    try {
        pp::get_mode("fancy");
        FAIL() << "no error";
    } catch (const orthavel::config::ConfigError& e) {
        EXPECT_STREQ(e.what(),
                     "Неизвестный режим постобработки: 'fancy'. Допустимо: heuristic, off");
    }
    // Names are lowered but not trimmed, so a leading space makes a known name unknown.
    EXPECT_THROW(pp::get_mode(" off"), orthavel::config::ConfigError);
}

TEST(Modes, HoldsBothModesInOrder) {
    std::string names;
    for (const auto& [name, processor] : pp::MODES())
        names += name + ";";
    // Joining the names during iteration checks their order and also that there is no third mode.
    EXPECT_EQ(names, "heuristic;off;");
    auto* fn = dynamic_cast<const pp::FunctionPostProcessor*>(pp::MODES().at("heuristic").get());
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->repr(), "FunctionPostProcessor(heuristic)");
    EXPECT_NE(dynamic_cast<const pp::IdentityPostProcessor*>(pp::MODES().at("off").get()), nullptr);
}

TEST(FunctionPostProcessor, PassesArgumentsAndErrorsThrough) {
    Segments seen;
    pp::FunctionPostProcessor p([&](const std::string& t, const Segments& s) {
        seen = s;
        if (t == "boom")
            throw std::logic_error("boom");
        // The function's result is passed back as it is, and its exception leaves apply() with its
        // own type instead of being wrapped.
        return t + "!";
    });
    EXPECT_EQ(p.apply("a", {"x", "y"}), "a!");
    EXPECT_EQ(seen, (Segments{"x", "y"}));
    EXPECT_THROW(p.apply("boom"), std::logic_error);
    // Without a name given at construction, a placeholder is shown in its place.
    EXPECT_EQ(p.repr(), "FunctionPostProcessor(<function>)");
}

namespace {

struct LiveCase {
    Segments segments;
    std::string partial;
    std::string mode;
    std::string expected;
};

class Live : public ::testing::TestWithParam<LiveCase> {};

TEST_P(Live, OneLineWithoutFinalMark) {
    const auto& c = GetParam();
    EXPECT_EQ(pp::live(c.segments, c.partial, c.mode), c.expected);
}

// Blank parts are dropped and the others trimmed, with the partial as the last one: да and ну
// become Да. Ну. and then lose the final period. In off mode the parts are joined by one space,
// yet a final mark is still removed. With no parts left the result is empty before the mode is
// looked up, so even an unknown mode passes.
INSTANTIATE_TEST_SUITE_P(
    Table, Live,
    ::testing::Values(LiveCase{{}, "", "heuristic", ""}, LiveCase{{" "}, "  ", "heuristic", ""},
                      LiveCase{{"привет"}, "как", "heuristic", "Привет. Как"},
                      LiveCase{{"привет", "как дела"}, "", "heuristic", "Привет. Как дела"},
                      LiveCase{{"привет"}, "как", "off", "привет как"},
                      LiveCase{{"привет."}, "", "off", "привет"},
                      LiveCase{{" да "}, " ну ", "heuristic", "Да. Ну"},
                      LiveCase{{}, "", "fancy", ""}),
    orthavel::testkit::named_by([](const LiveCase& c) {
        return c.mode + " " + joined(c.segments) + " " + c.partial;
    }));

} // namespace

TEST(LiveMode, UnknownModeWithPartsIsConfigError) {
    // One non-blank part is enough for the mode to be looked up, and the unknown name then throws.
    EXPECT_THROW(pp::live({"да"}, "", "fancy"), orthavel::config::ConfigError);
    EXPECT_EQ(pp::live({"да"}), "Да");
}

TEST(Backend, UnitApplyUsesTheReplaceableBackend) {
    // Kept so that it can be restored at the end; the backend outlives this test.
    const auto original = pp::get_backend();
    EXPECT_NE(original, pp::MODES().at("heuristic")); // a separate object
    // A false third argument turns processing off for this call, whatever the backend.
    EXPECT_EQ(pp::apply("привет", {"привет"}, false), "привет");
    EXPECT_EQ(pp::apply("привет", {"привет"}), "Привет.");
    pp::set_backend(std::make_shared<pp::IdentityPostProcessor>());
    EXPECT_EQ(pp::apply("привет", {"привет"}), "привет");
    // Replacing the backend affects only pp::apply; the modes table still hands out the real
    // heuristic.
    EXPECT_EQ(pp::get_mode("heuristic")->apply("привет", {"привет"}), "Привет.");
    pp::set_backend(original);
    EXPECT_EQ(pp::get_backend(), original);
    EXPECT_EQ(pp::apply("привет"), "Привет.");
}

TEST(TextHelpers, InvalidBytesDecodeToTheReplacementCharacter) {
    // The byte ff cannot occur in UTF-8 and becomes U+FFFD, encoded as EF BF BD. The literals are
    // split because b is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(pp::_encode(pp::_decode("a\xff"
                                      "b")),
              "a\xEF\xBF\xBD"
              "b");
    // The decoded length counts code points: these two characters take 2 + 4 = 6 bytes in UTF-8
    // and would be 3 units in UTF-16.
    EXPECT_EQ(pp::_decode("ё😀").size(), 2u);
}
