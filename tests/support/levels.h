// Levels on the loudness scale, for the tests of the widgets that show them.
#pragma once

#include "orthavel/window/widgets/qt_meter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orthavel::testkit {

// An RMS that the loudness scale maps onto exactly `level` (found by walking the neighbouring
// doubles of the inverse), so that a test can aim at a level such as 0.57 or a rounding tie.
inline double rms_for_level(double level) {
    double rms = std::pow(10.0, (level * 38.0 - 50.0) / 20.0);
    for (int i = 0; i < 4000; ++i)
        rms = std::nextafter(rms, 0.0);
    for (int i = 0; i < 8000; ++i) {
        if (qt_meter::level_of(rms) == level)
            return rms;
        rms = std::nextafter(rms, 1.0);
    }
    ADD_FAILURE() << "no RMS gives the level " << level;
    return 0.0;
}

} // namespace orthavel::testkit
