// The window's light style on the run's application, as the program installs it, made before
// the first test of a program that includes this.
#pragma once

#include "orthavel/window/widgets/qt_style.h"

#include "support/gui.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace orthavel::testkit {

class LightApplication : public ::testing::Environment {
public:
    void SetUp() override {
        ensure_application<QApplication>();
        qt_style::apply_light(*qApp);
    }
};

const auto* const g_light_app = ::testing::AddGlobalTestEnvironment(new LightApplication);

} // namespace orthavel::testkit
