// Window tests: the toolkit's application object, and pixels and colours compared with the
// tolerance of one rounding step of the rasteriser.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace orthavel::testkit {

// Widgets and pixmaps need the application object: made at the first call (unless one exists)
// and kept for the rest of the run.
template <typename Application> void ensure_application() {
    static int argc = 1;
    static char name[] = "orthavel_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new Application(argc, argv);
}

// Makes the application object before the first test of the program.
template <typename Application> class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ensure_application<Application>(); }
};

// How many pixels differ by more than `tolerance` in any channel; -1 when the sizes differ.
inline int differing_pixels(QImage a, QImage b, int tolerance = 2) {
    if (a.size() != b.size())
        return -1;
    a = a.convertToFormat(QImage::Format_ARGB32);
    b = b.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            if (d > tolerance)
                ++count;
        }
    }
    return count;
}

// Each channel, alpha included, within `tolerance` of the wanted colour.
inline void expect_near_colour(const QColor& got, const QColor& want, int tolerance,
                               const std::string& where) {
    EXPECT_NEAR(got.red(), want.red(), tolerance) << where;
    EXPECT_NEAR(got.green(), want.green(), tolerance) << where;
    EXPECT_NEAR(got.blue(), want.blue(), tolerance) << where;
    EXPECT_NEAR(got.alpha(), want.alpha(), tolerance) << where;
}

} // namespace orthavel::testkit
