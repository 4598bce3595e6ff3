/*
 * Runs the worker tasks on the global thread pool and checks what reaches the main thread: which
 * reports arrive, in what order and with which text. A test connects a log built around a Receiver
 * to a task's signals, hands the task to start(), then either spins the event loop with settle()
 * until a condition holds or calls drain() to let the pool empty and deliver what is queued. Slots
 * whose context lives on the main thread run only while that loop is served, so expectations on a
 * log belong after one of those two calls. Direct connections run on the task's own thread instead
 * and serve to cancel or stop a task at an exact point. The fixtures drain in their teardown
 * before they withdraw the state that running tasks use.
 */
#include "orthavel/core/qt_workers.h"

#include "orthavel/core/audio_sink.h"
#include "orthavel/core/models.h"
#include "orthavel/core/system_capture.h"
#include "orthavel/core/transcribe.h"
#include "orthavel/core/updater.h"

#include "support/env.h"
#include "support/https_server.h"
#include "support/loudspeaker_loopback.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace orthavel::qt_workers;
using testkit::ScopedEnv;

namespace {

// The toolkit application of the whole program: deliveries are queued to its thread.
class Application : public ::testing::Environment {
public:
    void SetUp() override {
        // QCoreApplication keeps a reference to argc and the argv pointer for as long as it lives,
        // so these have static storage instead of dying with SetUp(). The array ends in a null
        // pointer, as a program's own argv does.
        static int argc = 1;
        static char name[] = "test_qt_workers";
        static char* argv[] = {name, nullptr};
        _app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override {
        // The pool is emptied first so that no task posts to an application that is being
        // destroyed. Objects waiting after deleteLater() are then deleted by hand, because no
        // event loop runs at this point to do it.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> _app;
};

// GoogleTest owns the environment and deletes it. Environments are set up in the order of
// registration and torn down in reverse, so the application exists before the sound server starts
// and goes after it has stopped.
const auto* const g_app = ::testing::AddGlobalTestEnvironment(new Application);
// The default microphone hears what the tests play into the virtual loudspeaker.
const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// What reached the main thread, in order of arrival.
class Receiver : public QObject {
public:
    // Runs on whichever thread the slot runs on. A call from another thread is only noted in the
    // flag, for the test to check at the end; the vector itself has no lock and relies on
    // deliveries being queued to the main thread.
    void add(std::string entry) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            off_main_thread = true;
        events.push_back(std::move(entry));
    }
    std::vector<std::string> events;
    bool off_main_thread = false;
};

// Spins the event loop until `done` holds (the limit only guards against a hang).
bool settle(const std::function<bool()>& done) {
    // qWaitFor() handles events between two checks of the condition, so queued signals can arrive
    // while it waits. It returns false after 60000 ms, and the caller has to check that.
    return QTest::qWaitFor(done, 60000);
}

// Waits for every task of the pool and delivers what they left queued.
void drain() {
    // The pool is polled with a zero timeout rather than waited for in one blocking call. That
    // keeps the main thread handling events, without which a task that waits for the main thread,
    // as in WindowGoneSilencesTheLoad, would hang together with it.
    EXPECT_TRUE(settle([] { return QThreadPool::globalInstance()->waitForDone(0); }));
    // The last task may have queued reports after the loop's final pass, so events are delivered
    // once more. Deferred deletions come last, because deleting an object drops the events still
    // posted to it.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string u8(const QString& text) {
    return text.toStdString();
}

// Fixed notation with one decimal, so 0 becomes "0.0" and 12.34 becomes "12.3". The expected phase
// entries are spelled to match.
std::string number(double value) {
    std::string s = QString::number(value, 'f', 1).toStdString();
    return s;
}

// Catches whatever is thrown, also types outside std::exception such as an int, and keeps the
// object alive in the returned pointer. The result is null when fn returns normally.
std::exception_ptr thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class WorkerTasks : public testkit::RecognitionTest {
protected:
    void SetUp() override { models::_reset_for_tests(); }
    void TearDown() override {
        // Tasks must have ended before the reset, or one still running from this test would work
        // on models state that is being cleared for the next.
        drain();
        models::_reset_for_tests();
    }
};

// A task that only emits, so the base can be watched from outside.
class Probe : public Worker {
public:
    // A QObject belongs to the thread that creates it, here the main thread that builds the Probe.
    // That is why a connection using the signal object as its own context is delivered on the main
    // thread too.
    MicTestSignals* const signals_ = _adopt(new MicTestSignals);

    // Passes on the verdict of _emit(): the tests expect true while the receiver lives and false
    // once it is gone or the task is silenced.
    bool say(const QString& text) { return _emit(&MicTestSignals::result, text); }
    // The same emit as a callable that a test can keep and call later, after the receiver has been
    // destroyed.
    std::function<bool(const QString&)> guarded() { return _guarded(&MicTestSignals::result); }
    bool cancelled() const { return _cancelled.load(); }

    // Has to be set before start(), since the pool thread reads it without a lock. Calling an
    // empty std::function would throw, hence the check in run().
    std::function<void(Probe&)> body;
    void run() override {
        if (body)
            body(*this);
    }
};

// The receiver is the context of both connections: the lambdas run on its thread, and the
// connections end with it, so the captured reference cannot outlive the object.
void log_results(Receiver& rx, MicTestSignals* s) {
    QObject::connect(s, &MicTestSignals::result, &rx,
                     [&rx](const QString& t) { rx.add("result " + u8(t)); });
    QObject::connect(s, &MicTestSignals::failed, &rx,
                     [&rx](const QString& t) { rx.add("failed " + u8(t)); });
}

} // namespace

// ---- Failure texts -----------------------------------------------------------------------

TEST(QtWorkersFailureText, KindAndMessage) {
    // `with_kind` is the text expected by default, `alone` the one expected when the second
    // argument of _failure_text() is false.
    struct Case {
        std::function<void()> fn;
        std::string with_kind;
        std::string alone;
    };
    // A StopRequest reads the same both ways, since its message is shown without a kind. The
    // project's other errors are prefixed with their class name, std::runtime_error appears as
    // RuntimeError, and a thrown int, which has no message, yields "Exception: " or an empty text.
    const std::vector<Case> cases = {
        {[] { throw errors::StopRequest("Нет ffmpeg"); }, "Нет ffmpeg", "Нет ffmpeg"},
        {[] { throw models::ModelNotAvailableError("нет такой модели"); },
         "ModelNotAvailableError: нет такой модели", "нет такой модели"},
        {[] { throw transcribe::TranscribeError("ffmpeg не смог прочитать a.mp3: x"); },
         "TranscribeError: ffmpeg не смог прочитать a.mp3: x", "ffmpeg не смог прочитать a.mp3: x"},
        {[] { throw updater::UpdateError("сеть недоступна"); }, "UpdateError: сеть недоступна",
         "сеть недоступна"},
        {[] { throw models::ModelLoadError("Failed to create a model"); },
         "ModelLoadError: Failed to create a model", "Failed to create a model"},
        {[] { throw std::runtime_error("plain"); }, "RuntimeError: plain", "plain"},
        {[] { throw 7; }, "Exception: ", ""},
    };
    for (const auto& c : cases) {
        const std::exception_ptr e = thrown(c.fn);
        EXPECT_EQ(u8(_failure_text(e)), c.with_kind);
        EXPECT_EQ(u8(_failure_text(e, false)), c.alone);
    }
    const std::exception_ptr fs_error = thrown([] {
        throw fs::filesystem_error("cannot open", fs::path("/x"),
                                   std::make_error_code(std::errc::permission_denied));
    });
    // The wording of what() is up to the standard library, so the expected text is read back from
    // the same exception instead of being written out.
    std::string what;
    try {
        std::rethrow_exception(fs_error);
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_EQ(u8(_failure_text(fs_error)), "OSError: " + what);
}

// ---- Task base ---------------------------------------------------------------------------

TEST_F(WorkerTasks, EmitsArriveOnTheMainThreadFromAnyThread) {
    Receiver rx;
    auto probe = std::make_shared<Probe>();
    log_results(rx, probe->signals_);
    // The receiver is set here as well as passed to start(), so the guard is in place before the
    // pool thread runs.
    probe->set_receiver(&rx);
    std::atomic<bool> other_ok{false};
    probe->body = [&](Probe& p) {
        EXPECT_TRUE(p.say("pool"));
        // Emits from a plain std::thread, one that the pool knows nothing about. Joining it before
        // the body returns also fixes the order: "pool" is queued before "other".
        std::thread other([&] { other_ok = p.say("other"); });
        other.join();
    };
    start(probe, &rx);
    // Both reports are queued, so they can only arrive while settle() spins the loop, not during
    // the run itself.
    ASSERT_TRUE(settle([&] { return rx.events.size() == 2; }));
    EXPECT_TRUE(other_ok);
    EXPECT_EQ(rx.events, (std::vector<std::string>{"result pool", "result other"}));
    EXPECT_FALSE(rx.off_main_thread);
    EXPECT_FALSE(probe->cancelled());
}

// The task never goes to the pool here. Emitting straight from the test lets the result of each
// single emit be checked just before and just after the receiver is destroyed.
TEST_F(WorkerTasks, ReceiverGoneSilencesForGood) {
    auto rx = std::make_unique<Receiver>();
    auto probe = std::make_shared<Probe>();
    log_results(*rx, probe->signals_);
    probe->set_receiver(rx.get());
    auto guarded = probe->guarded();
    EXPECT_TRUE(probe->say("before"));
    rx.reset();
    // The refused emit also raises the cancel flag, as the next check shows: losing the receiver
    // becomes a lasting stop of the task and not just one lost report.
    EXPECT_FALSE(probe->say("after"));
    EXPECT_TRUE(probe->cancelled());
    // Another receiver would have heard the next emits; none come.
    Receiver later;
    log_results(later, probe->signals_);
    EXPECT_FALSE(probe->say("again"));
    bool from_thread = true;
    std::thread([&] { from_thread = probe->say("thread"); }).join();
    EXPECT_FALSE(from_thread);
    EXPECT_FALSE(guarded("guarded"));
    drain();
    EXPECT_TRUE(later.events.empty());
}

// Neither task is started; only their signal objects and flags are compared. With a shared flag,
// cancelling one load would stop the other as well.
TEST_F(WorkerTasks, TwoTasksHaveTheirOwnFlags) {
    Receiver rx;
    auto first = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    auto second = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    EXPECT_NE(static_cast<QObject*>(first->signals_), static_cast<QObject*>(second->signals_));
    first->cancel();
    EXPECT_TRUE(first->is_set());
    EXPECT_FALSE(second->is_set());
}

TEST_F(WorkerTasks, TaskOutlivesItsRunAndItsPool) {
    Receiver rx;
    auto probe = std::make_shared<Probe>();
    log_results(rx, probe->signals_);
    std::weak_ptr<Probe> watch = probe;
    // The pool must not delete the task after run(): its lifetime belongs to the shared_ptr
    // handles, and a deletion by the pool would free it a second time.
    EXPECT_FALSE(probe->autoDelete());
    probe->body = [](Probe& p) { p.say("once"); };
    start(probe, &rx);
    // This blocks without handling events, so the report stays queued until settle() further down.
    // The run is over at this point while its result has not been heard yet.
    QThreadPool::globalInstance()->waitForDone();
    // The run has ended; the starter's handle still works.
    EXPECT_FALSE(probe->cancelled());
    ASSERT_TRUE(settle([&] { return rx.events.size() == 1; }));
    // With the starter's handle dropped and the queue emptied, nothing may hold the task any
    // longer. A handle left behind in the pool or in a connection would keep the weak pointer from
    // expiring.
    probe.reset();
    drain();
    EXPECT_TRUE(watch.expired());
}

TEST_F(WorkerTasks, LastReportOfATaskLetGoOnThePoolStillArrives) {
    // Connected to the signal object itself, as a starter that keeps nothing of the task.
    std::vector<std::string> heard;
    {
        auto probe = std::make_shared<Probe>();
        // The signal object is both sender and context, so its destruction cuts the connection and
        // drops the calls queued to it. Both reports arrive only if that object outlives the task
        // until they are delivered.
        QObject::connect(probe->signals_, &MicTestSignals::result, probe->signals_,
                         [&heard](const QString& t) { heard.push_back(u8(t)); });
        probe->body = [](Probe& p) {
            p.say("first");
            p.say("last");
        };
        // No receiver is given, and the end of the scope drops the test's handle while the task
        // may still be waiting or running, so from here on the pool side alone keeps it alive.
        start(probe);
    }
    // The pool thread held the last handle: the task is gone, its reports still queued.
    QThreadPool::globalInstance()->waitForDone();
    // A test's wait deletes the deferred objects between two passes of the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "last"}));
}

// ---- Model load --------------------------------------------------------------------------

namespace {

// Turns the signals of one load into text entries in order of arrival and keeps the model apart,
// so that a test can check the sequence and then use the model.
struct LoadLog {
    Receiver rx;
    engine::ModelPtr model;

    // The lambdas capture this log's address, so the log must not be moved or copied once it
    // watches a task. Connect before start(), or the first phases could be missed.
    void watch(LoadTask& task) {
        // A phase signal with "loading" and 1.0 is recorded as "phase loading 1.0".
        QObject::connect(
            task.signals_, &LoadSignals::phase, &rx,
            [this](const QString& p, double s) { rx.add("phase " + u8(p) + " " + number(s)); });
        QObject::connect(task.signals_, &LoadSignals::ready, &rx, [this](engine::ModelPtr m) {
            model = std::move(m);
            rx.add("ready");
        });
        QObject::connect(task.signals_, &LoadSignals::failed, &rx,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
    }
    // Looks at the last entry only: a load has ended once that entry is "ready" or begins with
    // "failed". rfind() with position 0 is a test for a prefix.
    bool ended() const {
        return !rx.events.empty() &&
               (rx.events.back() == "ready" || rx.events.back().rfind("failed", 0) == 0);
    }
};

using WorkerLoad = WorkerTasks;

// Cancels the load as it reports `phase`: on the task's thread, inside the loader.
void cancel_on_phase(const std::shared_ptr<LoadTask>& task, const QString& phase) {
    // The connection sits on the task's own signal object, so a captured shared_ptr would let the
    // task keep itself alive. The raw pointer avoids that cycle and is valid because the slot runs
    // inside the task's run.
    QObject::connect(
        task->signals_, &LoadSignals::phase, task->signals_,
        [t = task.get(), phase](const QString& p, double) {
            if (p == phase)
                t->cancel();
        },
        Qt::DirectConnection);
}

} // namespace

TEST_F(WorkerLoad, FoundModelReportsPhasesThenReady) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    // The loader prints from the pool thread, so the capture has to be open before start() and
    // closed only after the load has ended.
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    // The verdict is stored and asserted after the capture is closed. A fatal assertion in between
    // would return with standard output still captured, and GoogleTest allows only one such
    // capture at a time.
    const bool ended = settle([&] { return log.ended(); });
    // The capture works on the file descriptor, so text still held in the stream's buffer would be
    // missing without this flush.
    std::cout.flush();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    const auto& ev = log.rx.events;
    // The shortest good run has four entries: checking, loading at zero, the ready phase and the
    // ready signal. The index arithmetic below depends on this minimum.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0], "phase checking 0.0");
    EXPECT_EQ(ev[1], "phase loading 0.0");
    // Entries between the first two and the last two must count up by one. With six entries, i
    // takes the values 2 and 3, and the texts expected are "phase loading 1.0" and "phase loading
    // 2.0"; with four entries the loop does not run.
    for (size_t i = 2; i + 2 < ev.size(); ++i)
        EXPECT_EQ(ev[i], "phase loading " + std::to_string(i - 1) + ".0");
    // The ready phase carries a number too, which is left open here; only the beginning of the
    // entry is compared.
    EXPECT_EQ(ev[ev.size() - 2].rfind("phase ready ", 0), 0u);
    EXPECT_EQ(ev.back(), "ready");
    EXPECT_FALSE(log.rx.off_main_thread);
    ASSERT_TRUE(log.model);
    // A non-null handle alone would not prove much, so the delivered model has to yield a
    // recognizer as well.
    EXPECT_TRUE(engine::new_recognizer(log.model, 16000.0f, true));
    EXPECT_EQ(
        out.rfind("Загружаю модель: " + std::string(testkit::DEFAULT_MODEL_NAME) + "  [small/ru]\n",
                  0),
        0u)
        << out;
    // Cancelling a load that has ended changes nothing.
    task->cancel();
    task->cancel();
    EXPECT_TRUE(task->is_set());
}

TEST_F(WorkerLoad, MissingModelFailsWithTheLoadersMessage) {
    // The same load is first made directly on this thread to learn the message. The task is then
    // expected to pass it on unchanged and without a kind, since it is a StopRequest.
    std::string expected;
    try {
        models::load_model(std::nullopt, "de", "small", false);
    } catch (const errors::StopRequest& stop) {
        expected = stop.message();
    }
    ASSERT_FALSE(expected.empty());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "de", "small", false);
    log.watch(*task);
    start(task, &log.rx);
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    // settle() returned at the first ending entry. Draining before the comparison also catches
    // anything reported after it.
    drain();
    EXPECT_EQ(log.rx.events,
              (std::vector<std::string>{"phase checking 0.0", "failed " + expected}));
}

TEST_F(WorkerLoad, UnreadableModelFailsWithTheEngineError) {
    const testkit::SpeechModel copy = install_model(models::DOWNLOAD_MODEL_DIR());
    // The files are damaged after installation, so the error is expected from the engine reading
    // them and not from the search for a model. It therefore carries its kind, unlike the message
    // in the test above.
    testkit::damage_model(copy.dir, testkit::ModelDamage::truncated_graph);
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", "small", false);
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    const bool ended = settle([&] { return log.ended(); });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(log.rx.events.back(), "failed ModelLoadError: Failed to create a model");
    EXPECT_FALSE(log.model);
}

// Nothing will ever arrive here, so there is no condition for settle() to wait on. drain() shows
// that the task has left the pool, and the empty output shows that the loader did not get as far
// as announcing a model.
TEST_F(WorkerLoad, CancelBeforeStartDeliversNothing) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    task->cancel();
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.rx.events.empty());
    EXPECT_EQ(out, "");
}

// The cancel comes on the task's thread in the middle of the "checking" emit. That emit still goes
// out, the next one does not, and the missing console line shows that the loader stopped before it
// began to read.
TEST_F(WorkerLoad, CancelWhileSearchingNeverReadsTheModel) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    cancel_on_phase(task, "checking");
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"phase checking 0.0"}));
    EXPECT_EQ(out.find("Загружаю модель"), std::string::npos) << out;
}

// The cancel comes one phase later than in the test above, so the loader has announced the model
// on the console. Whatever was read by then must not be handed out through the ready signal.
TEST_F(WorkerLoad, CancelDuringTheReadDropsTheModel) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    cancel_on_phase(task, "loading");
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    // The "loading" emit under way when the cancel came still goes out; nothing after it.
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"phase checking 0.0", "phase loading 0.0"}));
    EXPECT_NE(out.find("Загружаю модель"), std::string::npos) << out;
    EXPECT_FALSE(log.model);
}

TEST_F(WorkerLoad, WindowGoneSilencesTheLoad) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    // Held by pointer so that the "window" can be destroyed in the middle of the load; the slot
    // below resets this very variable.
    auto rx = std::make_unique<Receiver>();
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    QObject::connect(task->signals_, &LoadSignals::phase, rx.get(),
                     [r = rx.get()](const QString& p, double) { r->add(u8(p)); });
    // The window closes between the first phase and the next emit.
    QObject::connect(
        task->signals_, &LoadSignals::phase, task->signals_,
        [&rx](const QString& p, double) {
            // This slot runs on the pool thread, but the receiver belongs to the main thread and
            // has to be destroyed there, so the reset is sent to the application object. The
            // blocking connection holds the task until that is done, which makes sure its next
            // emit finds the receiver gone. It relies on drain() handling events while it waits.
            if (p == "checking")
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [&rx] { rx.reset(); },
                    Qt::BlockingQueuedConnection);
        },
        Qt::DirectConnection);
    testing::internal::CaptureStdout();
    start(task, rx.get());
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(rx);
    // The emit after the window went failed and silenced the task, which is its stop flag.
    EXPECT_TRUE(task->is_set());
}

// ---- Model download ----------------------------------------------------------------------

namespace {

// Must equal the path the downloader requests for "ru" and "small", or the response routed here is
// not the one it gets.
constexpr const char* kArchivePath = "/vosk/models/vosk-model-small-ru-0.22.zip";

// A ZIP of the directory's files below `top` (stored, so its size is what the files hold).
std::string zip_dir(const fs::path& dir, const std::string& top) {
    // Builds one member per regular file, named by its path relative to `dir`: a file sub/x below
    // it becomes top/sub/x. generic_string() gives the forward slashes that ZIP names use, and
    // directories get no entry of their own.
    std::vector<testkit::ZipMember> members;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        members.push_back({top + "/" + fs::relative(e.path(), dir).generic_string(),
                           testkit::read_file(e.path()), false, true});
    }
    // Hands back the bytes of the archive rather than its path, since they become the body of a
    // server response.
    return testkit::read_file(
        testkit::make_zip(testkit::make_temp_dir("zip") / "model.zip", members));
}

// Byte counts go to a list of their own while the receiver gets a plain "progress" entry, so that
// the order of events and the numbers can be checked separately.
struct DownloadLog {
    Receiver rx;
    std::vector<std::pair<qint64, qint64>> progress;

    void watch(ModelDownloadTask& task) {
        QObject::connect(task.signals_, &ModelDownloadSignals::progress, &rx,
                         [this](qint64 got, qint64 total) {
                             progress.emplace_back(got, total);
                             rx.add("progress");
                         });
        QObject::connect(task.signals_, &ModelDownloadSignals::done, &rx,
                         [this](const QString& l) { rx.add("done " + u8(l)); });
        QObject::connect(task.signals_, &ModelDownloadSignals::failed, &rx,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
        QObject::connect(task.signals_, &ModelDownloadSignals::cancelled, &rx,
                         [this] { rx.add("cancelled"); });
    }
    // Whatever is not progress ends a download: done, failed and cancelled need no further test.
    bool ended() const { return !rx.events.empty() && rx.events.back() != "progress"; }
    // The number of progress reports depends on how the data is split, so tests compare the
    // remaining entries exactly and look at the counts on their own.
    std::vector<std::string> without_progress() const {
        std::vector<std::string> out;
        for (const auto& e : rx.events)
            if (e != "progress")
                out.push_back(e);
        return out;
    }
};

class WorkerDownload : public WorkerTasks {
protected:
    void SetUp() override {
        WorkerTasks::SetUp();
        // Both variables are set before a test creates its task: one points the downloader at the
        // local server, the other names the certificate file to trust for it.
        _host = std::make_unique<ScopedEnv>(models::MODEL_HOST_ENV, server.url(""));
        _ca = std::make_unique<ScopedEnv>(models::CA_BUNDLE_ENV, server.ca_file().string());
    }
    void TearDown() override {
        // The base class drains the pool first, so a download still under way keeps its host and
        // certificate settings to the end. The variables are given up only after that, in reverse
        // order.
        WorkerTasks::TearDown();
        _ca.reset();
        _host.reset();
    }
    // The synthetic model with a large extra file, so the download takes several chunks.
    std::string archive(size_t padding = 3 * models::DOWNLOAD_CHUNK) {
        const fs::path src = testkit::make_temp_dir("src");
        testkit::copy_speech_model(testkit::shared_speech_model(), src,
                                   testkit::DEFAULT_MODEL_NAME);
        // The bytes come from a generator with a fixed start value, so each run builds the same
        // padding. The 32-bit product wraps around by definition, and the top byte is taken
        // because the low bits of such a generator repeat quickly. The first step gives 7 *
        // 1664525 + 1013904223 = 1025555898, whose top byte is 61.
        std::string noise(padding, '\0');
        std::uint32_t x = 7;
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        testkit::write_file(src / testkit::DEFAULT_MODEL_NAME / "padding.bin", noise);
        return zip_dir(src / testkit::DEFAULT_MODEL_NAME, testkit::DEFAULT_MODEL_NAME);
    }

    // Constructed with the fixture, before SetUp() asks for its address, and destroyed after
    // TearDown() has drained the pool, so a download never outlasts its server.
    testkit::HttpsServer server;

private:
    std::unique_ptr<ScopedEnv> _host, _ca;
};

} // namespace

TEST_F(WorkerDownload, DownloadsWithProgressThenDone) {
    const std::string zip = archive();
    testkit::HttpResponse ok;
    ok.body = zip;
    server.route(kArchivePath, ok);
    const fs::path target = testkit::make_temp_dir("models");
    DownloadLog log;
    // `started` is wall-clock time in seconds since the epoch, stamped by the constructor. Two
    // readings taken around the construction give the bounds it has to lie between.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto task = std::make_shared<ModelDownloadTask>(target, "ru", "small", new_event());
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(task->started, before);
    EXPECT_LE(task->started, after);
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    const bool ended = settle([&] { return log.ended(); });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    drain();
    // Exactly one end is expected, and the signal carries the language code the task was given.
    EXPECT_EQ(log.without_progress(), (std::vector<std::string>{"done ru"}));
    // The archive holds three chunks of padding besides the model's own files, so at least three
    // reports are expected.
    ASSERT_GE(log.progress.size(), 3u);
    const auto size = static_cast<qint64>(zip.size());
    // Strictly increasing byte counts also rule out the same position being reported twice.
    for (size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_GT(log.progress[i].first, log.progress[i - 1].first);
    // The last report has to say that everything arrived: bytes received and total both equal the
    // size of the archive.
    EXPECT_EQ(log.progress.back(), std::make_pair(size, size));
    // An empty answer stands for a complete model, so this checks that the archive was really
    // unpacked into the target.
    EXPECT_TRUE(models::validate_model_dir(target / testkit::DEFAULT_MODEL_NAME).empty());
    EXPECT_FALSE(log.rx.off_main_thread);
}

// No route is set on the server. The empty list of requests proves that a model already in place
// is accepted without any access to the network.
TEST_F(WorkerDownload, InstalledModelIsDoneWithoutProgress) {
    const fs::path target = testkit::make_temp_dir("models");
    testkit::copy_speech_model(testkit::shared_speech_model(), target, testkit::DEFAULT_MODEL_NAME);
    DownloadLog log;
    auto task = std::make_shared<ModelDownloadTask>(target, "ru", "small", new_event());
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"done ru"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkerDownload, StopEventEndsWithCancelled) {
    testkit::HttpResponse ok;
    ok.body = archive();
    server.route(kArchivePath, ok);
    const fs::path target = testkit::make_temp_dir("models");
    DownloadLog log;
    // An Event is a shared handle: the copy in the slot below and the one inside the task refer to
    // the same flag, so storing true through either of them stops the download.
    const Event stop = new_event();
    auto task = std::make_shared<ModelDownloadTask>(target, "ru", "small", stop);
    log.watch(*task);
    // The dialog's stop, set while the first chunk is being reported.
    QObject::connect(
        task->signals_, &ModelDownloadSignals::progress, task->signals_,
        [stop](qint64, qint64) { stop->store(true); }, Qt::DirectConnection);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    testing::internal::GetCapturedStdout();
    // A stop asked for by the user has a signal of its own and must show up neither as done nor as
    // failed. The target is also left without a model directory.
    EXPECT_EQ(log.without_progress(), (std::vector<std::string>{"cancelled"}));
    EXPECT_FALSE(fs::exists(target / testkit::DEFAULT_MODEL_NAME));
}

TEST_F(WorkerDownload, FailuresAsStopMessageOrKindAndMessage) {
    // Two kinds of failure are compared: the server's 404 for a known model, shown as a bare
    // message, and a language without a model, shown with the kind of its exception.
    testkit::HttpResponse missing;
    missing.status = 404;
    server.route(kArchivePath, missing);
    const fs::path target = testkit::make_temp_dir("models");
    // The exact wording is taken from a direct call that fails in the same way, so the test does
    // not repeat the text.
    std::string unknown;
    try {
        models::download_model("xx", "small", std::vector<fs::path>{target});
    } catch (const models::ModelNotAvailableError& e) {
        unknown = e.what();
    }
    ASSERT_FALSE(unknown.empty());
    struct Case {
        std::string lang;
        std::string prefix;
    };
    for (const Case& c : {Case{"ru", "failed Не удалось скачать модель: "},
                          Case{"xx", "failed ModelNotAvailableError: " + unknown}}) {
        DownloadLog log;
        auto task = std::make_shared<ModelDownloadTask>(target, c.lang, "small", new_event());
        log.watch(*task);
        testing::internal::CaptureStdout();
        start(task, &log.rx);
        drain();
        testing::internal::GetCapturedStdout();
        const auto ev = log.without_progress();
        ASSERT_EQ(ev.size(), 1u) << c.lang;
        // For "ru" only the beginning is fixed, as the reason that follows is left open. For "xx"
        // the prefix already holds the whole message, and the check below therefore compares it in
        // full.
        EXPECT_EQ(ev[0].rfind(c.prefix, 0), 0u) << ev[0];
        if (c.lang == "xx") {
            EXPECT_EQ(ev[0], c.prefix);
        }
    }
}

TEST_F(WorkerDownload, DialogGoneDownloadGoesOnSilently) {
    testkit::HttpResponse ok;
    ok.body = archive(models::DOWNLOAD_CHUNK);
    server.route(kArchivePath, ok);
    const fs::path target = testkit::make_temp_dir("models");
    auto dialog = std::make_unique<Receiver>();
    auto task = std::make_shared<ModelDownloadTask>(target, "ru", "small", new_event());
    // A plain int is enough: its slots have the dialog as context and so could run only on the
    // main thread.
    int heard = 0;
    QObject::connect(task->signals_, &ModelDownloadSignals::progress, dialog.get(),
                     [&](qint64, qint64) { ++heard; });
    QObject::connect(task->signals_, &ModelDownloadSignals::done, dialog.get(),
                     [&](const QString&) { ++heard; });
    start(task, dialog.get());
    // The main thread handles no events between start() and this line, so reports already queued
    // for the dialog are dropped with it, which is why the count stays at zero. The stop flag is
    // not set, and the complete model at the end shows that a lost dialog does not abort the
    // download.
    dialog.reset();
    testing::internal::CaptureStdout();
    drain();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(models::validate_model_dir(target / testkit::DEFAULT_MODEL_NAME).empty());
}

// ---- Update check ------------------------------------------------------------------------

namespace {

struct UpdateLog {
    Receiver rx;
    std::optional<updater::Release> release;

    void watch(UpdateCheckTask& task) {
        // A check ends in one of three entries: "done" with the newer version, "done none" when
        // there is nothing newer, or "failed" with the message.
        QObject::connect(task.signals_, &UpdateCheckSignals::done, &rx,
                         [this](const std::optional<updater::Release>& r) {
                             release = r;
                             rx.add(r ? "done " + r->version : "done none");
                         });
        QObject::connect(task.signals_, &UpdateCheckSignals::failed, &rx,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
    }
};

// Puts the tag into the JSON as it is, without escaping, so it must not contain quotes or
// backslashes. The tag "v9.1.0" gives {"tag_name": "v9.1.0", ...}.
std::string release_json(const std::string& tag) {
    return R"({"tag_name": ")" + tag +
           R"(", "html_url": "https://example.org/r", "body": "- one"})";
}

} // namespace

TEST_F(WorkerTasks, UpdateCheckAnswers) {
    testkit::HttpsServer server;
    const auto answer = [](int status, std::string body) {
        testkit::HttpResponse r;
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = std::move(body);
        return r;
    };
    server.route("/newer", answer(200, release_json("v9.1.0")));
    server.route("/same", answer(200, release_json("v1.2.3")));
    server.route("/broken", answer(500, "oops"));
    struct Case {
        std::string path;
        std::string expected;
    };
    // The running version is 1.2.3. The tag v9.1.0 is newer and is reported without its "v",
    // v1.2.3 is the same and gives none, and a path without a route also counts as no update. Only
    // the 500 is a failure, and its message comes without the "UpdateError: " that _failure_text()
    // adds by default.
    for (const Case& c :
         {Case{"/newer", "done 9.1.0"}, Case{"/same", "done none"}, Case{"/missing", "done none"},
          Case{"/broken", "failed GitHub ответил кодом 500"}}) {
        // Both strings are captured by value, because the getter runs on the pool thread. It
        // ignores the address it is called with and asks the test server instead, while the
        // timeout it receives is the task's own.
        const std::string url = server.url(c.path);
        const std::string ca = server.ca_file().string();
        UpdateLog log;
        auto task = std::make_shared<UpdateCheckTask>(
            "1.2.3", 4.0, [url, ca](const std::string&, double timeout) {
                return updater::_get_json(url, timeout, ca);
            });
        EXPECT_EQ(task->timeout, 4.0);
        log.watch(*task);
        start(task, &log.rx);
        drain();
        EXPECT_EQ(log.rx.events, (std::vector<std::string>{c.expected})) << c.path;
    }
    // Left out, the timeout falls back to 8 seconds. This task is only constructed and not
    // started.
    EXPECT_EQ(UpdateCheckTask("1.0").timeout, 8.0);
}

TEST_F(WorkerTasks, UpdateCheckNetworkDownGivesTheCheckersMessage) {
    // Nothing listens on this port. The checker's message names the time it took, so the one
    // of this very attempt is kept.
    auto thrown_message = std::make_shared<std::string>();
    // Notes the message and rethrows the same exception, so the task sees the failure just as it
    // would without the wrapper. The string is written on the pool thread and read only after
    // drain(), when the run is over.
    const auto getter = [thrown_message](const std::string&, double timeout) {
        try {
            return updater::_get_json("https://127.0.0.1:9/releases/latest", timeout);
        } catch (const updater::UpdateError& e) {
            *thrown_message = e.what();
            throw;
        }
    };
    UpdateLog log;
    auto task = std::make_shared<UpdateCheckTask>("1.0.0", 2.0, getter);
    log.watch(*task);
    start(task, &log.rx);
    drain();
    ASSERT_FALSE(thrown_message->empty());
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed " + *thrown_message}));
}

TEST_F(WorkerTasks, UpdateCheckWindowGoneHearsNothing) {
    std::atomic<bool> go{false};
    auto window = std::make_unique<Receiver>();
    int heard = 0;
    auto task = std::make_shared<UpdateCheckTask>("1.0.0", 8.0, [&go](const std::string&, double) {
        // Holds the answer back until the window is gone, so the task cannot finish too early. The
        // flag has to be set before drain(), which would otherwise wait for a task that never
        // ends.
        while (!go)
            std::this_thread::yield();
        return std::optional<nlohmann::json>(nlohmann::json::parse(release_json("v2.0.0")));
    });
    QObject::connect(task->signals_, &UpdateCheckSignals::done, window.get(),
                     [&](const std::optional<updater::Release>&) { ++heard; });
    start(task, window.get());
    window.reset();
    go = true;
    drain();
    EXPECT_EQ(heard, 0);
}

// ---- Microphone test: the level text -----------------------------------------------------

TEST(QtWorkersLevel, PercentRoundsHalfToEven) {
    struct Case {
        double peak;
        const char* text;
    };
    // The values 0.125, 0.375 and 0.625 are exact in binary and fall halfway: 12.5 goes down to
    // 12, 37.5 up to 38 and 62.5 down to 62, to the even neighbour each time. In the same way
    // 0.005 gives 0.5 and thus 0, while 0.999 gives 99.9 and is shown as 100.
    for (const Case& c : {Case{0.0, "Уровень сигнала: 0%"}, Case{0.125, "Уровень сигнала: 12%"},
                          Case{0.375, "Уровень сигнала: 38%"}, Case{0.625, "Уровень сигнала: 62%"},
                          Case{0.4242, "Уровень сигнала: 42%"}, Case{0.005, "Уровень сигнала: 0%"},
                          Case{0.999, "Уровень сигнала: 100%"}, Case{1.0, "Уровень сигнала: 100%"}})
        EXPECT_EQ(u8(_level_text(c.peak)), c.text) << c.peak;
}

// ---- File transcription ------------------------------------------------------------------

namespace {

// Keeps the sample counts and the result apart from the list of entries, in the same way as the
// download log.
struct FileLog {
    Receiver rx;
    std::vector<std::pair<qint64, qint64>> progress;
    std::optional<transcribe::Result> result;

    void watch(FileTranscribeTask& task) {
        QObject::connect(task.signals_, &FileTranscribeSignals::progress, &rx,
                         [this](qint64 done, qint64 total) {
                             progress.emplace_back(done, total);
                             rx.add("progress");
                         });
        QObject::connect(task.signals_, &FileTranscribeSignals::finished, &rx,
                         [this](const transcribe::Result& r) {
                             result = r;
                             rx.add("finished");
                         });
        QObject::connect(task.signals_, &FileTranscribeSignals::failed, &rx,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
        QObject::connect(task.signals_, &FileTranscribeSignals::cancelled, &rx,
                         [this] { rx.add("cancelled"); });
    }
    // What remains without the progress entries; a proper run leaves exactly one.
    std::vector<std::string> ends() const {
        std::vector<std::string> out;
        for (const auto& e : rx.events)
            if (e != "progress")
                out.push_back(e);
        return out;
    }
    // Progress only before the end.
    bool progress_first() const {
        // Finds the first entry that is not progress and requires that none follows it: progress,
        // finished, progress would fail. Without any ending entry the remaining range is empty and
        // the answer is true, so tests check ends() as well.
        const auto first_end = std::find_if(rx.events.begin(), rx.events.end(),
                                            [](auto& e) { return e != "progress"; });
        return std::all_of(first_end, rx.events.end(), [](auto& e) { return e != "progress"; });
    }
};

// Runs a file task to its end, its console output swallowed.
void run_file_task(FileLog& log, const std::shared_ptr<FileTranscribeTask>& task) {
    // Connects before starting, and drain() returns only after the task has left the pool and its
    // reports are delivered, so the caller may inspect the log at once.
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    testing::internal::GetCapturedStdout();
}

} // namespace

TEST_F(WorkerTasks, FileTranscriptionReportsProgressThenTheResult) {
    // The fixture's method needs its class name here: the local variable of the same name is
    // already in scope in its own initializer and would hide it.
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"привет", "мир", "да"}));
    // The expected result comes from calling the core directly on the same file and model. Word
    // timings are switched on because the task's result is expected to contain them, and the two
    // results are compared as a whole.
    transcribe::TranscribeOptions direct;
    direct.lang = "ru";
    direct.model = loaded_model();
    direct.words = true;
    testing::internal::CaptureStdout();
    const transcribe::Result expected = transcribe::transcribe(wav, direct);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(expected.text.empty());

    FileLog log;
    run_file_task(log, std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, new_event(),
                                                            loaded_model()));
    EXPECT_EQ(log.ends(), (std::vector<std::string>{"finished"}));
    EXPECT_TRUE(log.progress_first());
    ASSERT_TRUE(log.result);
    EXPECT_EQ(*log.result, expected);
    EXPECT_FALSE(log.result->timed.empty());
    ASSERT_GE(log.progress.size(), 2u);
    const qint64 total = log.progress.back().second;
    EXPECT_EQ(log.progress.back().first, total);
    // Progress is counted in samples at 16 kHz, so a file of 2.5 seconds has a total of 40000. The
    // cast cuts off any fraction.
    EXPECT_EQ(total, static_cast<qint64>(transcribe::wav_duration_s(wav) * 16000));
    for (size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_GT(log.progress[i].first, log.progress[i - 1].first);
    EXPECT_FALSE(log.rx.off_main_thread);
}

TEST_F(WorkerTasks, FileTranscriptionStops) {
    const fs::path wav =
        WorkerTasks::wav("long.wav", say({"привет", "мир", "да", "нет", "привет", "мир"}));
    // Before the first chunk, and from inside the chunk loop after the first chunk.
    for (const bool early : {true, false}) {
        FileLog log;
        const Event stop = new_event();
        auto task =
            std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, stop, loaded_model());
        // In the early case the flag is up before the task starts. Otherwise the direct slot
        // raises it on the task's thread during the first report, before the loop can take the
        // next chunk.
        if (early)
            task->request_stop();
        else
            QObject::connect(
                task->signals_, &FileTranscribeSignals::progress, task->signals_,
                [t = task.get()](qint64, qint64) { t->request_stop(); }, Qt::DirectConnection);
        run_file_task(log, task);
        EXPECT_TRUE(stop->load());
        EXPECT_EQ(log.ends(), (std::vector<std::string>{"cancelled"})) << early;
        // The report under way when the stop came still arrives, hence exactly one; a stop before
        // the start leaves none.
        EXPECT_EQ(log.progress.size(), early ? 0u : 1u);
    }
}

TEST_F(WorkerTasks, FileTranscriptionFailures) {
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"да"}));
    const fs::path mp3 = testkit::home() / "speech.mp3";
    testkit::to_mp3(wav, mp3);
    const fs::path broken = testkit::home() / "broken.mp3";
    testkit::write_file(broken, "this is no audio at all");

    // No ffmpeg on the search path: the core's own message, without a kind.
    {
        const fs::path empty_bin = testkit::make_temp_dir("bin");
        // Replaces the search path for this block only. The next block needs ffmpeg again, since
        // there it has to run and refuse the file.
        ScopedEnv path("PATH", empty_bin.string());
        std::string expected;
        try {
            transcribe::TranscribeOptions o;
            o.model = loaded_model();
            transcribe::transcribe(mp3, o);
        } catch (const errors::StopRequest& stop) {
            expected = stop.message();
        }
        ASSERT_FALSE(expected.empty());
        FileLog log;
        run_file_task(log, std::make_shared<FileTranscribeTask>(mp3, "ru", std::nullopt,
                                                                new_event(), loaded_model()));
        EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed " + expected}));
    }
    // ffmpeg refuses the file: the kind, then the decoder's reason.
    {
        FileLog log;
        run_file_task(log, std::make_shared<FileTranscribeTask>(broken, "ru", std::nullopt,
                                                                new_event(), loaded_model()));
        ASSERT_EQ(log.rx.events.size(), 1u);
        // Only the beginning is fixed, because the reason after it is ffmpeg's own wording. The
        // message names the file without its directory.
        EXPECT_EQ(log.rx.events[0].rfind(
                      "failed TranscribeError: ffmpeg не смог прочитать broken.mp3: ", 0),
                  0u)
            << log.rx.events[0];
    }
    // A missing file.
    {
        FileLog log;
        run_file_task(log, std::make_shared<FileTranscribeTask>(testkit::home() / "none.wav", "ru",
                                                                std::nullopt, new_event(),
                                                                loaded_model()));
        // Just one failure with some kind in front of its text is required; which kind that is and
        // what it says are left open.
        ASSERT_EQ(log.ends().size(), 1u);
        EXPECT_EQ(log.ends()[0].rfind("failed ", 0), 0u);
        EXPECT_NE(log.ends()[0].find(": "), std::string::npos);
    }
}

TEST_F(WorkerTasks, FileTranscriptionAutoTriesEveryInstalledLanguage) {
    install_model(models::DOWNLOAD_MODEL_DIR(), "vosk-model-small-ru-0.22");
    install_model(models::DOWNLOAD_MODEL_DIR(), "vosk-model-small-en-us-0.15");
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"hello", "world"}));
    FileLog log;
    // The given model is left aside: each language loads its own.
    run_file_task(log, std::make_shared<FileTranscribeTask>(wav, "auto", std::nullopt, new_event(),
                                                            loaded_model()));
    EXPECT_EQ(log.ends(), (std::vector<std::string>{"finished"}));
    // Each language goes through the file from the start, so the sample count drops when a new
    // pass begins. Counts of 100, 200, 100, 200 contain one drop and therefore mean two passes,
    // one for each installed model.
    int passes = 1;
    for (size_t i = 1; i < log.progress.size(); ++i)
        if (log.progress[i].first < log.progress[i - 1].first)
            ++passes;
    EXPECT_EQ(passes, 2);
    ASSERT_TRUE(log.result);
    ASSERT_TRUE(log.result->lang);
}

TEST_F(WorkerTasks, FileTranscriptionWindowGoneRunsToItsEnd) {
    const fs::path wav = WorkerTasks::wav("speech.wav", say({"привет", "мир"}));
    auto window = std::make_unique<Receiver>();
    int heard = 0;
    auto task =
        std::make_shared<FileTranscribeTask>(wav, "ru", std::nullopt, new_event(), loaded_model());
    QObject::connect(task->signals_, &FileTranscribeSignals::progress, window.get(),
                     [&](qint64, qint64) { ++heard; });
    QObject::connect(task->signals_, &FileTranscribeSignals::finished, window.get(),
                     [&](const transcribe::Result&) { ++heard; });
    // Counts the emits on the task's own thread, whether or not a window listens. It is atomic
    // because the pool thread raises it while the test owns it.
    std::atomic<int> chunks{0};
    QObject::connect(
        task->signals_, &FileTranscribeSignals::progress, task->signals_,
        [&chunks](qint64, qint64) { ++chunks; }, Qt::DirectConnection);
    // The window is closed before the first chunk is reported.
    task->set_receiver(window.get());
    // The receiver was registered just before, so the task can tell that it has gone; start()
    // below is therefore called without one. This order makes sure that the very first report
    // already finds no window.
    window.reset();
    testing::internal::CaptureStdout();
    start(task);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    // Zero for `heard` only shows that the window's slots did not run. Zero for `chunks` goes
    // further: the signal was not emitted at all.
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(chunks.load(), 0);
    // The recognition still ran to its end: the core printed the whole text.
    EXPECT_NE(out.find("ривет"), std::string::npos) << out;
    EXPECT_NE(out.find("мир"), std::string::npos) << out;
}

// ---- Microphone test ---------------------------------------------------------------------

namespace {

// The receiver is local, which is fine because drain() returns only once the task is done and its
// reports are delivered. The entries are copied out before it goes.
std::vector<std::string> run_mic_test(const std::shared_ptr<MicTestTask>& task) {
    Receiver rx;
    log_results(rx, task->signals_);
    start(task, &rx);
    drain();
    EXPECT_FALSE(rx.off_main_thread);
    return rx.events;
}

} // namespace

TEST_F(WorkerTasks, MicTestOfASilentMicrophone) {
    // Nothing plays: the microphone delivers zero samples.
    EXPECT_EQ(run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 1.0)),
              (std::vector<std::string>{"result Уровень сигнала: 0%"}));
    // With a model the test reports twice: first the level, then what was understood. Silence
    // still counts as sound that was received, only without speech in it.
    EXPECT_EQ(run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 1.0, loaded_model())),
              (std::vector<std::string>{"result Уровень сигнала: 0%",
                                        "result Звук есть, но речь не распознана."}));
    // A stream left open would keep the microphone busy after the test, so none may remain.
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

TEST_F(WorkerTasks, MicTestHearsAWord) {
    // Playback is set up before the microphone test starts, so the word falls into its three
    // seconds of listening.
    testkit::Player player(say({"привет"}, 0.3));
    const auto events =
        run_mic_test(std::make_shared<MicTestTask>(std::nullopt, 3.0, loaded_model()));
    EXPECT_TRUE(player.wait());
    // The level comes first and the recognised text second. The peak gives 3000 / 32768 = 0.0916,
    // which is rounded to 9 percent.
    ASSERT_EQ(events.size(), 2u);
    // A tone of peak 3000 out of 32768.
    EXPECT_EQ(events[0], "result Уровень сигнала: 9%");
    EXPECT_EQ(events[1], "result Услышано: «привет»");
}

TEST_F(WorkerTasks, MicTestWithoutAudioOrDevice) {
    // A duration of zero or less records nothing. That is answered with an ordinary result, not a
    // failure, and although a model is given no second line about speech follows.
    for (const double seconds : {0.0, -1.0})
        EXPECT_EQ(
            run_mic_test(std::make_shared<MicTestTask>(std::nullopt, seconds, loaded_model())),
            (std::vector<std::string>{"result Нет данных с микрофона."}));
    // No device has this index, so opening the stream fails; the error's kind is put in front of
    // PortAudio's own text and code.
    const auto events = run_mic_test(std::make_shared<MicTestTask>(4242, 1.0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "failed PortAudioError: Invalid device [PaErrorCode -9996]");
}

// ---- Recording ---------------------------------------------------------------------------

namespace {

struct TakeLog {
    Receiver rx;
    std::optional<transcribe::Capture> capture;
    std::vector<std::string> levels; // sources of the level readings
    std::vector<std::string> texts;  // "kind text[ source]" of the events

    // `to` is the context of the connections and so decides on which thread they run and when they
    // end, while the entries always go to this log's own list.
    void watch(MicTask& task, Receiver& to) {
        QObject::connect(task.signals_, &MicSignals::recognized, &to,
                         [this](const QString& k, const QString& t) {
                             texts.push_back(u8(k) + " " + u8(t));
                             rx.add("recognized");
                         });
        QObject::connect(task.signals_, &MicSignals::recognized_source, &to,
                         [this](const QString& k, const QString& t, const QString& s) {
                             texts.push_back(u8(k) + " " + u8(t) + " " + u8(s));
                             rx.add("recognized_source");
                         });
        // The signal without a source is logged under a name that main() does not filter out. A
        // take that used it would therefore fail the tests that allow only recognised phrases
        // before the end.
        QObject::connect(task.signals_, &MicSignals::level, &to,
                         [this](double) { rx.add("level"); });
        QObject::connect(task.signals_, &MicSignals::level_source, &to,
                         [this](double rms, const QString& s) {
                             // A level is a share of full scale, so each reading has to lie
                             // between 0 and 1, whichever source it comes from.
                             EXPECT_GE(rms, 0.0);
                             EXPECT_LE(rms, 1.0);
                             levels.push_back(u8(s));
                             rx.add("level_source");
                         });
        QObject::connect(task.signals_, &MicSignals::finished, &to,
                         [this](const transcribe::Capture& c) {
                             capture = c;
                             rx.add("finished");
                         });
        QObject::connect(task.signals_, &MicSignals::failed, &to,
                         [this](const QString& t) { rx.add("failed " + u8(t)); });
    }
    void watch(MicTask& task) { watch(task, rx); }
    // Judged by the last entry alone: "finished" or anything that begins with "failed".
    bool ended() const {
        return !rx.events.empty() &&
               (rx.events.back() == "finished" || rx.events.back().rfind("failed", 0) == 0);
    }
    // Searches the whole entry, which also holds the kind and perhaps the source, so the word
    // looked for must not be part of those.
    bool heard(const std::string& word) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](auto& t) { return t.find(word) != std::string::npos; });
    }
    // The events without the level readings.
    std::vector<std::string> main() const {
        // Level readings come in at their own pace, in numbers no test can predict. Without them
        // the sequence of phrases and the end can be compared exactly.
        std::vector<std::string> out;
        for (const auto& e : rx.events)
            if (e != "level_source")
                out.push_back(e);
        return out;
    }
};

std::unique_ptr<audio_sink::AudioSink> new_sink(const std::string& name) {
    return std::make_unique<audio_sink::AudioSink>(testkit::home() / name, 16000);
}

// Gives the text of the error raised when the loopback library cannot be used, or an empty string
// if it can. Tests assert that it is not empty before they rely on the failure.
std::string loopback_missing() {
    try {
        system_capture::_loopback_lib();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST_F(WorkerTasks, MicrophoneTakeFromStartToFinished) {
    testkit::Player player(say({"привет", "мир"}, 0.3));
    TakeLog log;
    auto sink = new_sink("mic_20260101_120000.wav");
    // The path is copied now, because the sink is moved into the task below and can no longer be
    // asked.
    const fs::path part = sink->part_path;
    const Event stop = new_event();
    auto task =
        std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, new_event(), std::move(sink));
    log.watch(*task);
    start(task, &log.rx);
    // Stopped like the window does, once the last word was heard.
    ASSERT_TRUE(settle([&] { return log.heard("мир"); }));
    EXPECT_TRUE(player.wait());
    // Ends the take through the task, and the next check shows that this raises the very flag
    // handed in, so whoever holds the event sees the stop as well.
    task->request_stop();
    EXPECT_TRUE(stop->load());
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(main.back(), "finished");
    // Before the end only phrases without a source may appear; a take from a single source does
    // not name it.
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized");
    EXPECT_FALSE(log.levels.empty());
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "mic");
    EXPECT_EQ(log.rx.events.back(), "finished");
    EXPECT_FALSE(log.rx.off_main_thread);
    // The phrases closed, with word timings; the last final came before finished.
    ASSERT_TRUE(log.capture);
    // The last phrase must be closed as final before "finished" is sent, otherwise its text would
    // be missing from the events.
    EXPECT_EQ(log.texts.back().rfind("final ", 0), 0u);
    EXPECT_FALSE(log.capture->segments.empty());
    EXPECT_FALSE(log.capture->timed.empty());
    EXPECT_GT(log.capture->audio_s, 0.0);
    ASSERT_TRUE(task->capture);
    EXPECT_EQ(*task->capture, *log.capture);
    // The recording is complete in its ".part" file, which the take left where it was.
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    const testkit::WavData wav = testkit::read_wav(part);
    EXPECT_EQ(wav.rate, 16000);
    // One second of 16-bit mono at 16000 samples is 32000 bytes, so 64000 bytes would be 2.0
    // seconds. The file must hold exactly as much audio as the capture claims.
    EXPECT_DOUBLE_EQ(static_cast<double>(wav.pcm.size()) / 32000.0, log.capture->audio_s);
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

TEST_F(WorkerTasks, OtherSourceTextRecordsTheMicrophoneUnderThatName) {
    TakeLog log;
    // A source text other than "system" and "both" still records the microphone, and the level
    // readings carry the text as given. The second event and the sink may be null; without a sink
    // there is no recording and no path.
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          nullptr, "dictation");
    log.watch(*task);
    start(task, &log.rx);
    // Nothing is played, so no phrase can be waited for. Two level readings show that the take is
    // running.
    ASSERT_TRUE(settle([&] { return log.levels.size() >= 2; }));
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    EXPECT_EQ(log.rx.events.back(), "finished");
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "dictation");
    EXPECT_EQ(task->part_path, std::nullopt);
    EXPECT_GT(log.capture->audio_s, 0.0);
}

TEST_F(WorkerTasks, TakeStoppedBeforeItBeganReadsNothing) {
    TakeLog log;
    const Event stop = new_event();
    // The flag is raised before the task exists. The take still has to end with "finished" and an
    // empty capture, so that the window gets an answer in any case.
    stop->store(true);
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, nullptr,
                                          new_sink("mic_a.wav"));
    log.watch(*task);
    start(task, &log.rx);
    drain();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"finished"}));
    ASSERT_TRUE(log.capture);
    EXPECT_EQ(log.capture->audio_s, 0.0);
    // Nothing was written, so there is no recording.
    EXPECT_EQ(task->part_path, std::nullopt);
    EXPECT_FALSE(fs::exists(testkit::home() / "mic_a.wav.part"));
}

TEST_F(WorkerTasks, SystemAudioTakeWithoutLoopbackFails) {
    // The test needs a system without a working loopback library and stops here if there is one.
    // The message the task has to report is fetched in the same step.
    const std::string missing = loopback_missing();
    ASSERT_FALSE(missing.empty());
    TakeLog log;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          new_sink("system_a.wav"), "system");
    log.watch(*task);
    start(task, &log.rx);
    drain();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed SystemCaptureError: " + missing}));
    EXPECT_EQ(task->part_path, std::nullopt);
}

TEST_F(WorkerTasks, CombinedTakeGoesOnWithTheMicrophoneWhenSystemAudioFails) {
    testkit::Player player(say({"да"}, 0.3));
    TakeLog log;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), new_event(),
                                          new_sink("system_b.wav"), "both");
    log.watch(*task);
    start(task, &log.rx);
    ASSERT_TRUE(settle([&] { return log.heard("да"); }));
    EXPECT_TRUE(player.wait());
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_GE(main.size(), 2u);
    // With two sources in play, each phrase names the one it came from, unlike in a take from the
    // microphone alone.
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized_source");
    // Entries read "kind text source", so the last four characters have to be a space and "mic".
    for (const auto& t : log.texts)
        EXPECT_EQ(t.substr(t.size() - 4), " mic") << t;
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "mic");
    // The failed system side does not cut the microphone short. Its error is the last entry, after
    // all the phrases, and takes the place of "finished".
    EXPECT_EQ(main.back().rfind("failed SystemCaptureError: ", 0), 0u) << main.back();
    EXPECT_NE(main.back().find(loopback_missing()), std::string::npos) << main.back();
    // Only the system side writes the recording.
    EXPECT_EQ(task->part_path, std::nullopt);
}

TEST_F(WorkerTasks, WindowGoneDuringATakeKeepsTheRecording) {
    testkit::Player player(say({"нет", "да", "нет"}, 0.3));
    auto window = new Receiver;
    // The witness listens with a receiver of its own, which stays alive. It would hear a
    // "finished" or "failed" that was sent after the window had gone.
    TakeLog witness;
    auto sink = new_sink("mic_b.wav");
    const fs::path part = sink->part_path;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), nullptr,
                                          std::move(sink));
    witness.watch(*task);
    // The window disappears with the first level reading. It is deleted from within its own slot,
    // so the deletion is deferred to the event loop; further readings before that may ask for it
    // again without harm.
    QObject::connect(task->signals_, &MicSignals::level_source, window,
                     [window](double, const QString&) { window->deleteLater(); });
    start(task, window);
    // No stop: the take ends by itself at the next event's failed emit.
    const bool ended = settle([] { return QThreadPool::globalInstance()->waitForDone(0); });
    // If the take did not end by itself it is stopped here, so that drain() can return. The test
    // still fails, because the verdict was stored before.
    if (!ended)
        task->request_stop();
    drain();
    player.wait();
    EXPECT_TRUE(ended);
    for (const auto& e : witness.rx.events)
        EXPECT_TRUE(e != "finished" && e.rfind("failed", 0) != 0) << e;
    // Losing the window ends the take but not the recording: the file stays, and it is closed well
    // enough to be read back as a WAV.
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    EXPECT_FALSE(testkit::read_wav(part).pcm.empty());
    EXPECT_EQ(testkit::SoundServer::open_recordings(), 0);
}

TEST_F(WorkerTasks, RecordingThatCannotBeClosedStillFinishes) {
    // The ".part" file is a pipe: blocks go through, but the header cannot be rewritten.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto sink = new_sink("mic_c.wav");
    const fs::path part = sink->part_path;
    // Opening this link opens the pipe's writing end again through /proc, so the sink takes it for
    // an ordinary file. This works on Linux only.
    fs::create_symlink("/proc/self/fd/" + std::to_string(fds[1]), part);
    const std::string block(100, '\x01');
    // The blocks are small enough for the pipe's buffer, so nobody has to read from it. The first
    // goes through and the second is expected to throw; a pipe has no start to return to for
    // rewriting a header.
    sink->write(block);
    EXPECT_THROW(sink->write(block), std::system_error);
    // With the stop already raised, the take reads nothing from the microphone, and what remains
    // for it is to close the broken recording.
    const Event stop = new_event();
    stop->store(true);
    TakeLog log;
    auto task =
        std::make_shared<MicTask>(loaded_model(), std::nullopt, stop, nullptr, std::move(sink));
    log.watch(*task);
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    // The descriptors stay open until the task has left the pool, because the recording still
    // refers to the pipe while it is being closed.
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"finished"}));
    // A recording that could not be closed is not offered to the window: the path stays empty and
    // the take itself still counts as finished.
    EXPECT_EQ(task->part_path, std::nullopt);
    EXPECT_EQ(out.rfind("[запись] не удалось закрыть " + part.string() + ": ", 0), 0u) << out;
    // One line break means that the failure is reported once and that the take printed nothing
    // else.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// ---- System audio through a loopback stand-in --------------------------------------------

namespace {

using orthavel::testkit::LoudspeakerLoopback;

class WorkerLoopback : public WorkerTasks {
protected:
    void SetUp() override {
        WorkerTasks::SetUp();
        // Passes the address of a member, so it has to be withdrawn before the fixture is
        // destroyed.
        transcribe::_set_loopback_for_tests(&_variant);
    }
    void TearDown() override {
        // Draining comes first, so no take is still reading from the variant when the pointer is
        // taken back.
        WorkerTasks::TearDown();
        transcribe::_set_loopback_for_tests(nullptr);
    }
    LoudspeakerLoopback _variant;
};

} // namespace

TEST_F(WorkerLoopback, SystemAudioTakeReportsWithoutSourceButTagsItsLevels) {
    testkit::Player player(say({"hello", "world"}, 0.3));
    TakeLog log;
    auto sink = new_sink("system_20260101_120000.wav");
    const fs::path part = sink->part_path;
    auto task = std::make_shared<MicTask>(loaded_model(), std::nullopt, new_event(), new_event(),
                                          std::move(sink), "system");
    log.watch(*task);
    start(task, &log.rx);
    ASSERT_TRUE(settle([&] { return log.heard("world"); }));
    EXPECT_TRUE(player.wait());
    task->request_stop();
    ASSERT_TRUE(settle([&] { return log.ended(); }));
    drain();
    const auto main = log.main();
    ASSERT_GE(main.size(), 2u);
    EXPECT_EQ(main.back(), "finished");
    // As with the microphone alone, phrases from a single source do not name it, while the level
    // readings below are tagged "system".
    for (size_t i = 0; i + 1 < main.size(); ++i)
        EXPECT_EQ(main[i], "recognized");
    EXPECT_FALSE(log.levels.empty());
    for (const auto& s : log.levels)
        EXPECT_EQ(s, "system");
    ASSERT_TRUE(log.capture);
    EXPECT_GT(log.capture->audio_s, 0.0);
    // In a system take the recording is written from the loopback audio and has to be there
    // afterwards, at the path the sink was created with.
    EXPECT_EQ(task->part_path, std::optional<fs::path>(part));
    EXPECT_FALSE(testkit::read_wav(part).pcm.empty());
}
