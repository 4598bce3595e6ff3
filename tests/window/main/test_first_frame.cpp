// The benchmark's end of a window's start (first_frame), in a window of the tests' own under a
// private X display: the X server's damage reports tell what reached the window before the
// process ended.
#include "support/frame_watch.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <string>
#include <vector>

using namespace orthavel;

namespace {

class FirstFrameStart : public ::testing::Test {
protected:
    // Starts the window, watched from before its mapping, and waits for its process to end.
    void run(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        window.setProcessEnvironment(env);
        window.start(QString(ORTHAVEL_TEST_BIN_DIR "/first_frame_window"), args);
        ASSERT_TRUE(window.waitForStarted(10000));
        ASSERT_TRUE(window.waitForReadyRead(30000)) << window.readAllStandardError().toStdString();
        ASSERT_EQ(window.readLine().trimmed().toStdString(), "made");
        // The watch of the window made meanwhile is in place.
        watch.settle();
        window.write("\n");
        window.closeWriteChannel();
        ASSERT_TRUE(window.waitForFinished(60000)) << "the start never ended";
        EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(window.exitCode(), 0) << window.readAllStandardError().toStdString();
        watch.settle();
    }

    ~FirstFrameStart() override {
        if (window.state() != QProcess::NotRunning) {
            window.kill();
            window.waitForFinished(5000);
        }
    }

    testkit::Xvfb xvfb;
    testkit::FrameWatch watch{xvfb.display()};
    QProcess window;
};

// The expose alone is no frame: a window may be exposed before it paints.
TEST_F(FirstFrameStart, EndsOnlyOnceTheServerHasDrawingOnAWindowExposedBeforeItPaints) {
    run({"--late"});
    const std::vector<testkit::FrameWatch::Window> mapped = watch.mapped();
    ASSERT_EQ(mapped.size(), 1u);
    const testkit::FrameWatch::Window& window = mapped.front();
    ASSERT_TRUE(window.seen) << "the watch began after the mapping";
    EXPECT_TRUE(window.drawn) << "the process ended before its window had any drawing";
}

} // namespace
