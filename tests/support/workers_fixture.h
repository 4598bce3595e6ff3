// What the background tasks' test files share: the toolkit application and the private sound
// server of the whole run, a receiver of what reached the main thread, and the task fixture.
#pragma once

#include "orthavel/core/speech/models.h"
#include "orthavel/core/tasks/qt_workers.h"

#include "support/recognition_fixture.h"
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace workers_fixture {

using namespace orthavel;
using namespace orthavel::qt_workers;

// The toolkit application of the whole program: deliveries are queued to its thread.
class Application : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_qt_workers";
        static char* argv[] = {name, nullptr};
        _app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override {
        orthavel::qt_workers::wait_for_tasks();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> _app;
};

const auto* const g_app = ::testing::AddGlobalTestEnvironment(new Application);
// The default microphone hears what the tests play into the virtual loudspeaker.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// What reached the main thread, in order of arrival.
class Receiver : public QObject {
public:
    void add(std::string entry) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            off_main_thread = true;
        events.push_back(std::move(entry));
    }
    // What arrived but the reports of one kind (the frequent progress and level readings).
    std::vector<std::string> without(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e != kind)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> events;
    bool off_main_thread = false;
};

// Spins the event loop until `done` holds (the limit only guards against a hang).
inline bool settle(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 60000);
}

// Waits for every task of the pool and delivers what they left queued.
inline void drain() {
    EXPECT_TRUE(settle([] { return orthavel::qt_workers::wait_for_tasks(0); }));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

inline std::string u8(const QString& text) {
    return text.toStdString();
}

// Runs a task to its end with `log` watching it, its console output swallowed.
template <typename Log, typename Task>
void run_quietly(Log& log, const std::shared_ptr<Task>& task) {
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    testing::internal::GetCapturedStdout();
}

class WorkerTasks : public testkit::RecognitionTest {
protected:
    void SetUp() override { models::_reset_for_tests(); }
    void TearDown() override {
        drain();
        models::_reset_for_tests();
    }
};

inline void log_results(Receiver& rx, MicTestSignals* s) {
    QObject::connect(s, &MicTestSignals::result, &rx,
                     [&rx](const QString& t) { rx.add("result " + u8(t)); });
    QObject::connect(s, &MicTestSignals::failed, &rx,
                     [&rx](const QString& t) { rx.add("failed " + u8(t)); });
}

} // namespace workers_fixture
