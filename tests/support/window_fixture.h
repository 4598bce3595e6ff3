// Tests of the main window in-process: the window-state store, the settings file and the
// history database in the test's own directory, English texts to compare against, event
// loop helpers and screenshots beside the other window pictures of the run.
#pragma once

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/i18n.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSettings>
#include <QString>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace orthavel::testkit {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = make_temp_dir("window");
        QCoreApplication::setOrganizationName(QStringLiteral("orthavel"));
        QCoreApplication::setApplicationName(QString::fromStdString(brand::NAME()));
        // The store's location is read once per process: point it at this test's directory.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((_dir / "state").string()));
        _config_env = std::make_unique<ScopedEnv>("ORTHAVEL_CONFIG", config_path().string());
        _db_env = std::make_unique<ScopedEnv>("ORTHAVEL_DB", db_path().string());
    }
    void TearDown() override {
        _db_env.reset();
        _config_env.reset();
    }

    const std::filesystem::path& dir() const { return _dir; }
    std::filesystem::path config_path() const { return _dir / "config.json"; }
    std::filesystem::path db_path() const { return _dir / "history.db"; }

    // The English text of a key, as the window's translator gives it.
    static QString en(const std::string& key, const i18n::Values& values = {}) {
        static const i18n::I18n tr("en");
        return QString::fromStdString(tr.t(key, values));
    }
    static QString ru(const std::string& key, const i18n::Values& values = {}) {
        static const i18n::I18n tr("ru");
        return QString::fromStdString(tr.t(key, values));
    }

    // Runs the event loop until `done` holds or `timeout_ms` passed; whether it holds.
    static bool settle(const std::function<bool()>& done, int timeout_ms = 10000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > timeout_ms)
                return false;
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        return true;
    }
    // Runs the event loop for `ms`.
    static void pump(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
    }

    // Saves a picture of the widget beside the other screenshots of the run; its path.
    static QString screenshot(QWidget& widget, const QString& name) {
        const QString path = QDir(QStringLiteral(ORTHAVEL_TEST_BIN_DIR)).filePath(name);
        const QImage shot = widget.grab().toImage();
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
        std::printf("screenshot: %s\n", qPrintable(path));
        return path;
    }

private:
    std::filesystem::path _dir;
    std::unique_ptr<ScopedEnv> _config_env;
    std::unique_ptr<ScopedEnv> _db_env;
};

} // namespace orthavel::testkit
