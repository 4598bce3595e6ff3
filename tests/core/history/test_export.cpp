/*
 * Fixes the exact text that timed segments turn into, as numbered subtitles and as plain lines
 * with a clock in front, and how stored rows become such segments. The two formats treat time
 * differently: the subtitle stamp rounds to milliseconds, while the clock cuts to whole seconds,
 * so the same start can read differently in each. Negative times become zero, and times that are
 * not finite end in std::invalid_argument.
 */
#include "orthavel/core/history/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orthavel;
using export_::CueRow;
using transcribe::TimedSegment;
using transcribe::Word;

namespace {

TimedSegment seg(double start, double end, std::string text) {
    TimedSegment s;
    s.start_s = start;
    s.end_s = end;
    s.text = std::move(text);
    return s;
}

} // namespace

TEST(ExportClock, IsTheProgramsClock) {
    // 3725 s is 1 h, 2 min and 5 s. The hour is written without padding and only when there is
    // one, and 59.9 is cut to 59, not rounded up.
    EXPECT_EQ(export_::clock(3725), "1:02:05");
    EXPECT_EQ(export_::clock(59.9), "00:59");
    EXPECT_EQ(export_::clock(-3), "00:00");
    EXPECT_THROW(export_::clock(std::nan("")), std::invalid_argument);
}

TEST(ExportStamp, RoundsOnceOnTheTotal) {
    // Rounding happens on the total milliseconds, before the split into fields: 59.9996 s becomes
    // 60000 ms and carries into the minute. Rounding the fraction alone would give 59 s and 1000
    // ms. 3599.9994 s gives 3599999 ms and stays below the hour.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "00:00:00,000"},     {1.5, "00:00:01,500"},       {59.9996, "00:01:00,000"},
        {-2.0, "00:00:00,000"},    {-0.0004, "00:00:00,000"},   {3725, "01:02:05,000"},
        {360000, "100:00:00,000"}, {3599.9994, "00:59:59,999"}, {86399.9995, "24:00:00,000"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(export_::_stamp(in), out) << in;
    EXPECT_THROW(export_::_stamp(std::nan("")), std::invalid_argument);
    EXPECT_THROW(export_::_stamp(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(ExportStamp, TiesGoToTheEvenMillisecond) {
    // Each product is an exact half: the even neighbour wins, whether above or below.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0005, "00:00:01,000"}, {0.0015, "00:00:00,002"},  {0.0025, "00:00:00,002"},
        {0.0005, "00:00:00,000"}, {0.0035, "00:00:00,004"},  {0.0045, "00:00:00,004"},
        {0.0625, "00:00:00,062"}, {0.1875, "00:00:00,188"},  {1.0625, "00:00:01,062"},
        {2.5005, "00:00:02,500"}, {59.9995, "00:01:00,000"}, {3599.9995, "01:00:00,000"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(export_::_stamp(in), out) << in;
}

TEST(ExportSrt, EmptyAndOneCue) {
    EXPECT_EQ(export_::to_srt({}), "");
    EXPECT_EQ(export_::to_plain_with_times({}), "");
    EXPECT_EQ(export_::to_srt({seg(0, 1.5, "Привет")}),
              "1\n00:00:00,000 --> 00:00:01,500\nПривет\n");
    EXPECT_EQ(export_::to_plain_with_times({seg(0, 1.5, "Привет")}), "[00:00] Привет\n");
}

TEST(ExportSrt, BlocksAreNumberedAndSeparatedByOneEmptyLine) {
    // The second cue ends before it starts and has no text. It is neither dropped, reordered nor
    // corrected, and its empty text line adds one more line break before the next number.
    const std::vector<TimedSegment> cues = {seg(0, 1.5, "one"), seg(62.25, 61, ""),
                                            seg(3725, 3726.0004, "three\nlines")};
    EXPECT_EQ(export_::to_srt(cues), "1\n00:00:00,000 --> 00:00:01,500\none\n\n"
                                     "2\n00:01:02,250 --> 00:01:01,000\n\n\n"
                                     "3\n01:02:05,000 --> 01:02:06,000\nthree\nlines\n");
    EXPECT_EQ(export_::to_plain_with_times(cues),
              "[00:00] one\n[01:02] \n[1:02:05] three\nlines\n");
}

TEST(ExportSrt, EdgeTimesInBothFormats) {
    EXPECT_EQ(export_::to_srt({seg(-4, 0, "a")}), "1\n00:00:00,000 --> 00:00:00,000\na\n");
    EXPECT_EQ(export_::to_plain_with_times({seg(-4, 0, "a")}), "[00:00] a\n");
    // The same start of 59.9996 s reads 00:01:00,000 here and 00:59 in the plain format.
    EXPECT_EQ(export_::to_srt({seg(59.9996, 60, "a")}), "1\n00:01:00,000 --> 00:01:00,000\na\n");
    EXPECT_EQ(export_::to_plain_with_times({seg(59.9996, 60, "a")}), "[00:59] a\n");
    EXPECT_EQ(export_::to_plain_with_times({seg(360000, 0, "a")}), "[100:00:00] a\n");
    // One bad time makes the whole call throw, even after a good cue.
    EXPECT_THROW(export_::to_srt({seg(0, 1, "a"), seg(std::nan(""), 1, "b")}),
                 std::invalid_argument);
    EXPECT_THROW(
        export_::to_plain_with_times({seg(std::numeric_limits<double>::infinity(), 1, "b")}),
        std::invalid_argument);
}

TEST(ExportRows, RowsBecomeSegmentsInOrder) {
    // The seq values run 2, 0, 1 to show that rows keep the order they are given in. A time that
    // is missing, null or empty text becomes 0, and "3.5" is read as a number. Text loses its
    // outer white space, including U+3000 and U+00A0, but keeps line breaks inside.
    const std::vector<CueRow> rows = {
        {{"seq", 2}, {"start_s", 1.25}, {"end_s", 2.5}, {"text", "  second line\n"}},
        {{"seq", 0}, {"end_s", 1.0}, {"text", "\u3000inner\nbreak\u00a0"}},
        {{"seq", 1}, {"start_s", nullptr}, {"end_s", 0}},
        {{"start_s", ""}, {"end_s", "3.5"}, {"text", nullptr}},
        {{"start_s", 4}, {"end_s", 5}, {"text", ""}},
    };
    const auto segs = export_::segments_from_rows(rows);
    ASSERT_EQ(segs.size(), 5u);
    EXPECT_EQ(segs[0], seg(1.25, 2.5, "second line"));
    EXPECT_EQ(segs[1], seg(0.0, 1.0, "inner\nbreak"));
    EXPECT_EQ(segs[2], seg(0.0, 0.0, ""));
    EXPECT_EQ(segs[3], seg(0.0, 3.5, ""));
    EXPECT_EQ(segs[4], seg(4.0, 5.0, ""));
    for (const auto& s : segs)
        EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(export_::segments_from_rows({}).empty());
    // A line break inside the text reaches both formats unchanged.
    EXPECT_EQ(export_::to_plain_with_times({segs[1]}), "[00:00] inner\nbreak\n");
    EXPECT_EQ(export_::to_srt({segs[1]}), "1\n00:00:00,000 --> 00:00:01,000\ninner\nbreak\n");
}

TEST(ExportRows, ValueThatIsNoNumberIsAnInvalidValue) {
    // The number must fill the whole text, so "1.5x" is refused instead of being read as 1.5.
    // Spaces around it and a leading plus are accepted below, and true counts as 1.
    EXPECT_THROW(export_::segments_from_rows({{{"start_s", "soon"}}}), std::invalid_argument);
    EXPECT_THROW(export_::segments_from_rows({{{"end_s", "1.5x"}}}), std::invalid_argument);
    EXPECT_THROW(export_::segments_from_rows({{{"end_s", nlohmann::json::array({1})}}}),
                 std::invalid_argument);
    EXPECT_EQ(export_::segments_from_rows({{{"start_s", " +2.5 "}}})[0].start_s, 2.5);
    EXPECT_EQ(export_::segments_from_rows({{{"start_s", true}}})[0].start_s, 1.0);
}
