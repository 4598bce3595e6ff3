// One case of this very test program run again in a child on a private X display, for what
// only a real screen shows (a window manager-free xcb window's size, its scroll bars).
#pragma once

#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <utility>
#include <vector>

namespace orthavel::testkit {

struct OwnCase {
    bool finished = false;
    bool crashed = false;
    int exit_code = -1;
    QString out;
    // Whether the child ran the one case and it passed.
    bool passed() const {
        return finished && !crashed && exit_code == 0 &&
               out.contains(QStringLiteral("[  PASSED  ] 1 test"));
    }
};

// Runs the case `name` ("Suite.Case") of this program on `display` with `extra` set in its
// environment; the child sees no session bus, so none is started that would outlive it.
inline OwnCase run_own_case(const Xvfb& display, const QString& name,
                            const std::vector<std::pair<QString, QString>>& extra = {},
                            int limit_ms = 120000) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display.display()));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + QDir::homePath() + QStringLiteral("/no-bus"));
    for (const auto& [key, value] : extra)
        env.insert(key, value);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + name});
    OwnCase run;
    run.finished = child.waitForFinished(limit_ms);
    if (!run.finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    run.crashed = child.exitStatus() != QProcess::NormalExit;
    run.exit_code = child.exitCode();
    run.out = QString::fromUtf8(child.readAll());
    return run;
}

} // namespace orthavel::testkit
