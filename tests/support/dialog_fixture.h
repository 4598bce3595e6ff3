// What the settings, language and model download dialogs' test files share: the light style,
// readers of lists and boxes, and a models directory of the test's own.
#pragma once

#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"

#include "support/env.h"
#include "support/light_style.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QString>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace dialog_fixture {

namespace fs = std::filesystem;

inline std::string u8(const QString& text) {
    return text.toStdString();
}

inline std::vector<std::string> texts_of(const QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i)
        out.push_back(u8(list->item(i)->text()));
    return out;
}

inline std::vector<std::string> data_items(const QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(u8(box->itemData(i).toString()));
    return out;
}

// A download left behind something unfinished.
inline bool has_part_file(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".part")
            return true;
    return false;
}

// A fresh models state and directory; a test ends only after the dialog's background work.
class ModelsDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        orthavel::models::_reset_for_tests();
        models_dir = orthavel::testkit::make_temp_dir("models");
    }
    void TearDown() override {
        orthavel::qt_workers::wait_for_tasks();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        orthavel::models::_reset_for_tests();
    }

    fs::path models_dir;
};

} // namespace dialog_fixture
