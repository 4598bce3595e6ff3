#include "orthavel/qt_workers.h"

#include <gtest/gtest.h>

TEST(QtWorkersLevel, Placeholder) {
    EXPECT_EQ(orthavel::qt_workers::_level_text(0.125), QStringLiteral("Уровень сигнала: 12%"));
}
