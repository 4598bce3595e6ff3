/*
 * Pins down how a number of seconds becomes clock text and how the present local time is
 * formatted. Finite input to clock gives text, while NaN and the infinities raise
 * std::invalid_argument. The present time cannot be known beforehand, so that test reads the clock
 * before and after the call and accepts each second in between. It also depends on the
 * process-wide time zone, so tzset follows each change of TZ.
 */
#include "orthavel/core/text/timefmt.h"

#include "support/env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

using orthavel::timefmt::clock;

// Fractions are cut off, not rounded, so 3599.9 stays "59:59", and negative values give "00:00".
// Hours appear from 3600 on, unpadded: 11165 = 3*3600 + 6*60 + 5 gives "3:06:05".
TEST(Clock, Table) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},
        {0.999, "00:00"},
        {59.99, "00:59"},
        {60, "01:00"},
        {754.5, "12:34"},
        {3599.9, "59:59"},
        {3600, "1:00:00"},
        {3661, "1:01:01"},
        {11165, "3:06:05"},
        {36000, "10:00:00"},
        {360000, "100:00:00"},
        {-0.5, "00:00"},
        {-42, "00:00"},
        {-0.0, "00:00"},
        {5e-324, "00:00"},
        {-1e300, "00:00"},
        {9223372036854775807.0, "2562047788015215:30:08"},
        {1e19, "2777777777777777:46:40"},
        {18446744073709551616.0, "5124095576030431:00:16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clock(c.seconds), c.text) << c.seconds;
}

TEST(Clock, HugeValuesAreExact) {
    const std::string text = clock(1e300);
    EXPECT_EQ(text.substr(0, 40), "2777777777777777923624334042234500690845");
    // The hours have 297 digits and ":36:00" adds 6. They come from the double nearest to 1e300,
    // so the digits stop repeating 7 after the first sixteen.
    EXPECT_EQ(text.size(), 297u + 6u);
    EXPECT_EQ(text.substr(text.size() - 6), ":36:00");
    EXPECT_EQ(clock(std::numeric_limits<double>::max()).substr(0, 12), "499359204128");
}

TEST(Clock, NotFiniteFails) {
    auto message = [](double v) {
        try {
            clock(v);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(std::nan("")), "cannot convert float NaN to integer");
    EXPECT_EQ(message(std::numeric_limits<double>::infinity()),
              "cannot convert float infinity to integer");
    EXPECT_EQ(message(-std::numeric_limits<double>::infinity()),
              "cannot convert float infinity to integer");
}

TEST(LocalNow, FormatsThePresentLocalTime) {
    // TZ fixed so the test's own reading of the clock agrees with the formatter's.
    std::time_t before = 0;
    std::time_t after = 0;
    std::string text;
    {
        orthavel::testkit::ScopedEnv tz("TZ", "UTC");
        tzset();
        before = std::time(nullptr);
        text = orthavel::timefmt::local_now("%Y-%m-%d %H:%M:%S");
        after = std::time(nullptr);
    }
    tzset();
    std::set<std::string> possible;
    // Usually one or two seconds, both ends included, so a tick during the call does no harm.
    for (std::time_t t = before; t <= after; ++t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        possible.insert(buf);
    }
    EXPECT_TRUE(possible.count(text)) << text;
    // Eight date digits, the underscore and six time digits make 15 in whatever zone now applies.
    EXPECT_EQ(orthavel::timefmt::local_now("%Y%m%d_%H%M%S").size(), 15u);
}
