/*
 * Exercises the background tasks and job queues that report to a Qt window, from the base
 * mechanism up to model loading, model download and the update check. In most tests a receiver or
 * log is connected to a task's signals first, the task is then started on a pool thread, and its
 * emits come back as events on the main thread, where settle or drain lets them arrive. Connecting
 * has to come before the start, or the first reports could be missed. The life of the receiver
 * matters as much as the signals: once it is destroyed, nothing more may be delivered to it.
 * Gates, promises and direct connections fix the moment of a cancel or a destruction, so that the
 * outcomes do not depend on timing.
 */
#include "orthavel/core/tasks/qt_workers.h"

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"

#include "support/env.h"
#include "support/https_server.h"
#include "support/loudspeaker_loopback.h"
#include "support/recognition_fixture.h"
#include "support/sound_server.h"
#include "support/speech_model.h"
#include "support/thrown.h"
#include "support/workers_fixture.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace orthavel::qt_workers;
using testkit::ScopedEnv;
using testkit::thrown;
using namespace workers_fixture;

namespace {

// Always one decimal, so that whole seconds give a fixed text such as "1.0" that the load tests
// can compare as a string.
std::string number(double value) {
    std::string s = QString::number(value, 'f', 1).toStdString();
    return s;
}

// A task that only emits, so the base can be watched from outside.
class Probe : public Worker {
public:
    // Created with the task, so a test can connect to it before the start. It is handed to the
    // base through _adopt, and nothing in this class deletes it.
    MicTestSignals* const signals_ = _adopt(new MicTestSignals);

    bool say(const QString& text) { return _emit(&MicTestSignals::result, text); }
    // The returned function can be kept and called later, even after the receiver has gone; it
    // must then refuse just as a direct emit does.
    std::function<bool(const QString&)> guarded() { return _guarded(&MicTestSignals::result); }
    bool cancelled() const { return _cancelled.load(); }

    // Set it before the start: run() reads it on the pool thread without a lock. Left empty, the
    // run does nothing.
    std::function<void(Probe&)> body;
    void run() override {
        if (body)
            body(*this);
    }
};

} // namespace

// ---- Failure texts -----------------------------------------------------------------------

TEST(QtWorkersFailureText, KindAndMessage) {
    struct Case {
        std::function<void()> fn;
        std::string with_kind;
        std::string alone;
    };
    // The second text is what the call gives with its flag set to false. A StopRequest shows its
    // bare message in both forms, as it is worded for the user already. The thrown 7 is no
    // std::exception and so has no message: the kind is followed by nothing, and the text alone is
    // empty.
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
    // The wording of what() for a filesystem error depends on the standard library, so the
    // expected text is read from the same exception and only the "OSError: " in front is fixed.
    const std::exception_ptr fs_error = thrown([] {
        throw fs::filesystem_error("cannot open", fs::path("/x"),
                                   std::make_error_code(std::errc::permission_denied));
    });
    std::string what;
    try {
        std::rethrow_exception(fs_error);
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_EQ(u8(_failure_text(fs_error)), "OSError: " + what);
}

// ---- Serial jobs -------------------------------------------------------------------------

TEST_F(WorkerTasks, SerialJobsRunOneAtATimeInTheOrderPosted) {
    SerialQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // Posted from two threads, each in its own order, while earlier jobs run.
    const auto post = [&](int first) {
        // The two posting threads use the numbers 0 to 39 and 100 to 139, which makes 80 jobs in
        // all and lets the number alone tell who posted a job.
        for (int i = first; i < first + 40; ++i)
            queue.post([&, i] {
                // fetch_add gives the count before the addition, so anything but 0 means that
                // another job was still between its add and its subtract. The sleep below widens
                // that span, which makes an overlap likely to be seen.
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                {
                    // Not needed while jobs run one at a time, but if they ever overlapped, the
                    // vector would stay sound and the failure would show in the flag instead of as
                    // a data race.
                    const std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                running.fetch_sub(1);
                // Thrown only after the counter has gone down. Thrown earlier, it would leave the
                // count at 1 and make every later job look like an overlap.
                if (i % 7 == 0)
                    throw std::runtime_error("a job that fails keeps none of the others back");
            });
    };
    std::thread other([&] { post(100); });
    post(0);
    other.join();
    ASSERT_TRUE(settle([&] { return queue.idle(); }));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 80u);
    std::vector<int> mine, theirs;
    // How the jobs of the two threads interleave is left open; only each thread's own order is
    // promised. So the list is split at 100 and each half is checked for rising numbers.
    for (int i : order)
        (i < 100 ? mine : theirs).push_back(i);
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
}

TEST_F(WorkerTasks, AnAnswerComesOnTheMainThreadOnlyWhileItsReceiverLives) {
    SerialQueue queue;
    Receiver rx;
    std::vector<std::string> heard;
    bool off_main = false;
    // Both questions go to the same serial queue, so the answer 42 must be heard before the
    // failure. Exactly one of the two callbacks is expected for each question.
    ask<int>(
        queue, &rx, [] { return 42; },
        [&](int value) {
            off_main = off_main || QThread::currentThread() != qApp->thread();
            heard.push_back("done " + std::to_string(value));
        },
        [&](std::exception_ptr) { heard.push_back("failed"); });
    ask<int>(
        queue, &rx, []() -> int { throw std::runtime_error("the store is locked"); },
        [&](int) { heard.push_back("done"); },
        [&](std::exception_ptr error) {
            off_main = off_main || QThread::currentThread() != qApp->thread();
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                heard.push_back(std::string("failed ") + e.what());
            }
        });
    ASSERT_TRUE(settle([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"done 42", "failed the store is locked"}));
    EXPECT_FALSE(off_main);

    // A receiver gone before the answer: the work is still done, nobody is called.
    auto gone = std::make_unique<Receiver>();
    std::atomic<bool> worked{false};
    // The promise blocks the queue with a job of its own, so the question posted after it cannot
    // start until the receiver has been destroyed. Without it the answer might be on its way
    // before the receiver goes, and the test would show nothing.
    std::promise<void> hold;
    std::shared_future<void> gate = hold.get_future().share();
    queue.post([gate] { gate.wait(); });
    ask<int>(
        queue, gone.get(),
        [&] {
            worked = true;
            return 1;
        },
        [&](int) { heard.push_back("late"); },
        [&](std::exception_ptr) { heard.push_back("late"); });
    gone.reset();
    hold.set_value();
    ASSERT_TRUE(settle([&] { return queue.idle(); }));
    // An idle queue only says that the work has ended. A wrongly sent answer could still lie in
    // the main thread's event loop, so the loop is given some time to deliver it before the count
    // is checked.
    QTest::qWait(50);
    EXPECT_TRUE(worked);
    EXPECT_EQ(heard.size(), 2u);
}

// ---- The program's pool ------------------------------------------------------------------

namespace {

// A gate the work waits at until it opens; opened by its end, so that no test leaves work
// waiting.
struct Gate {
    // Shared with every function that wait() returns: a thread still polling when the gate is
    // destroyed reads a flag that is alive, and reads it as open.
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    ~Gate() { *open = true; }
    std::function<void()> wait() const {
        return [open = open] {
            while (!*open)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }
};

// The toolkit's pool sized as on a machine with one processor, while it lives.
struct OneProcessorPool {
    // Members are initialised before the constructor's body runs, so this holds the old limit and
    // not the 1 set there. The destructor needs it to give the other tests their pool back.
    const int before = QThreadPool::globalInstance()->maxThreadCount();
    OneProcessorPool() { QThreadPool::globalInstance()->setMaxThreadCount(1); }
    ~OneProcessorPool() { QThreadPool::globalInstance()->setMaxThreadCount(before); }
};

} // namespace

// The toolkit splits its painting into its own pool and waits for the parts on the window's
// thread: the program's tasks and history jobs, waiting however long, take none of its threads.
TEST_F(WorkerTasks, WaitingTasksAndHistoryJobsLeaveTheToolkitsPoolFree) {
    const OneProcessorPool one;
    Gate gate;
    // Three ways of occupying a thread are tried together: a started task, a plain job and a
    // history job. If even one of them used the toolkit's pool, its single thread would be taken
    // and the painting below could not run.
    auto take = std::make_shared<Probe>();
    take->body = [wait = gate.wait()](Probe&) { wait(); };
    start(take);
    run_job(gate.wait());
    history_jobs().post(gate.wait());
    std::atomic<bool> painted{false};
    QThreadPool::globalInstance()->start([&painted] { painted = true; });
    EXPECT_TRUE(settle([&] { return painted.load(); })) << "the toolkit's pool had no thread";
    // A bound of 0 only asks. The answer must be no, which shows that the painting got its thread
    // while work was still waiting, and not because the work had ended.
    EXPECT_FALSE(wait_for_tasks(0));
    *gate.open = true;
    EXPECT_TRUE(wait_for_tasks(20000));
    // The painting job writes to a local variable, so it must have finished before this function
    // returns, even when the check above failed.
    QThreadPool::globalInstance()->waitForDone();
}

// However many tasks wait (loads the engine still reads, a file, a download), the next one (a
// take) starts at once, whatever the number of processors.
TEST_F(WorkerTasks, ATaskStartsAtOnceBesideTasksThatWait) {
    Gate gate;
    // At least 8 tasks, more on a machine with more processors, but never more than TASK_THREADS -
    // 1, so that one thread is left for the take. With 4 processors the count is 8, and with 16 it
    // is 16, unless the cap is lower.
    const int waiting = std::min(TASK_THREADS - 1, std::max(QThread::idealThreadCount(), 8));
    std::atomic<int> started{0};
    for (int i = 0; i < waiting; ++i)
        run_job([&started, wait = gate.wait()] {
            ++started;
            wait();
        });
    // All the waiting tasks must really be running before the take is started. Otherwise it could
    // simply get ahead of them, and its quick start would prove nothing.
    ASSERT_TRUE(settle([&] { return started.load() == waiting; }))
        << started.load() << " of " << waiting << " tasks started";
    std::atomic<bool> ran{false};
    auto take = std::make_shared<Probe>();
    take->body = [&ran](Probe&) { ran = true; };
    start(take);
    EXPECT_TRUE(settle([&] { return ran.load(); })) << "the take waited for a thread";
    *gate.open = true;
}

// The end of the window waits for the tasks and the history queue up to its bound and no
// longer; once they end, the wait says so.
TEST_F(WorkerTasks, TheWaitForTasksEndsAtItsBound) {
    // Tasks and history jobs are held up in the same way, one kind at a time, since the wait has
    // to cover both and a single case would not show which of them it missed.
    const struct {
        const char* where;
        std::function<void(std::function<void()>)> post;
    } cases[] = {
        {"task", [](std::function<void()> job) { run_job(std::move(job)); }},
        {"history job", [](std::function<void()> job) { history_jobs().post(std::move(job)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Gate gate;
        c.post(gate.wait());
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(wait_for_tasks(300));
        const auto waited = std::chrono::steady_clock::now() - asked;
        // The lower limit lies a little under the 300 ms asked for, to allow for timer rounding.
        // The upper one is wide enough for a slow machine, yet still shows that the call did not
        // wait for the gate, which is closed all this time.
        EXPECT_GE(waited, std::chrono::milliseconds(250));
        EXPECT_LT(waited, std::chrono::seconds(10));
        *gate.open = true;
        EXPECT_TRUE(wait_for_tasks(20000));
    }
}

// An answer asked of the program's pool comes on the main thread, as one of a queue's does.
TEST_F(WorkerTasks, AnAnswerFromThePoolComesOnTheMainThread) {
    Receiver rx;
    bool off_main = false;
    std::optional<int> got;
    // This form of ask takes no queue: the question runs on a pool thread, as the check inside it
    // confirms, and only the answer is brought back to the receiver's side.
    ask<int>(
        &rx,
        [] {
            EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread());
            return 7;
        },
        [&](int value) {
            off_main = QThread::currentThread() != qApp->thread();
            got = value;
        },
        [](std::exception_ptr) {});
    ASSERT_TRUE(settle([&] { return got.has_value(); }));
    EXPECT_EQ(*got, 7);
    EXPECT_FALSE(off_main);
}

// ---- Task base ---------------------------------------------------------------------------

TEST_F(WorkerTasks, EmitsArriveOnTheMainThreadFromAnyThread) {
    Receiver rx;
    auto probe = std::make_shared<Probe>();
    log_results(rx, probe->signals_);
    probe->set_receiver(&rx);
    std::atomic<bool> other_ok{false};
    probe->body = [&](Probe& p) {
        EXPECT_TRUE(p.say("pool"));
        std::thread other([&] { other_ok = p.say("other"); });
        // Joining inside the body fixes the order of the events, "pool" before "other", and keeps
        // the second thread from using the probe after its run has ended.
        other.join();
    };
    start(probe, &rx);
    ASSERT_TRUE(settle([&] { return rx.events.size() == 2; }));
    EXPECT_TRUE(other_ok);
    EXPECT_EQ(rx.events, (std::vector<std::string>{"result pool", "result other"}));
    EXPECT_FALSE(rx.off_main_thread);
    EXPECT_FALSE(probe->cancelled());
}

TEST_F(WorkerTasks, ReceiverGoneSilencesForGood) {
    auto rx = std::make_unique<Receiver>();
    auto probe = std::make_shared<Probe>();
    log_results(*rx, probe->signals_);
    probe->set_receiver(rx.get());
    // Made while the receiver is still alive, so that its refusal further down comes from a check
    // at the time of the call and not at the time of creation.
    auto guarded = probe->guarded();
    EXPECT_TRUE(probe->say("before"));
    rx.reset();
    EXPECT_FALSE(probe->say("after"));
    EXPECT_TRUE(probe->cancelled());
    // Another receiver would have heard the next emits; none come.
    Receiver later;
    log_results(later, probe->signals_);
    EXPECT_FALSE(probe->say("again"));
    // Starts as true, so a false afterwards can only have come from the emit on the other thread.
    bool from_thread = true;
    std::thread([&] { from_thread = probe->say("thread"); }).join();
    EXPECT_FALSE(from_thread);
    EXPECT_FALSE(guarded("guarded"));
    drain();
    EXPECT_TRUE(later.events.empty());
}

TEST_F(WorkerTasks, TwoTasksHaveTheirOwnFlags) {
    Receiver rx;
    auto first = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    auto second = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    EXPECT_NE(static_cast<QObject*>(first->signals_), static_cast<QObject*>(second->signals_));
    // The flag that cancel() raises is the one is_set() reads. Were it shared between tasks,
    // giving up one load would stop the next one too.
    first->cancel();
    EXPECT_TRUE(first->is_set());
    EXPECT_FALSE(second->is_set());
}

TEST_F(WorkerTasks, TaskOutlivesItsRunAndItsPool) {
    Receiver rx;
    auto probe = std::make_shared<Probe>();
    log_results(rx, probe->signals_);
    // A weak handle shows when the task is destroyed without keeping it alive itself.
    std::weak_ptr<Probe> watch = probe;
    // QThreadPool deletes a runnable after its run when autoDelete is on. These tasks belong to
    // shared pointers, so that would delete the task a second time and leave the starter with a
    // dangling handle.
    EXPECT_FALSE(probe->autoDelete());
    probe->body = [](Probe& p) { p.say("once"); };
    start(probe, &rx);
    wait_for_tasks();
    // The run has ended; the starter's handle still works.
    EXPECT_FALSE(probe->cancelled());
    ASSERT_TRUE(settle([&] { return rx.events.size() == 1; }));
    probe.reset();
    drain();
    EXPECT_TRUE(watch.expired());
}

TEST_F(WorkerTasks, LastReportOfATaskLetGoOnThePoolStillArrives) {
    // Connected to the signal object itself, as a starter that keeps nothing of the task.
    std::vector<std::string> heard;
    {
        // Declared in an inner block so that the starter's handle ends right after the start. The
        // signal object is both sender and context of the connection, so the reports can be heard
        // only as long as that object lives.
        auto probe = std::make_shared<Probe>();
        QObject::connect(probe->signals_, &MicTestSignals::result, probe->signals_,
                         [&heard](const QString& t) { heard.push_back(u8(t)); });
        probe->body = [](Probe& p) {
            p.say("first");
            p.say("last");
        };
        start(probe);
    }
    // The pool thread held the last handle: the task is gone, its reports still queued.
    wait_for_tasks();
    // A test's wait deletes the deferred objects between two passes of the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The deferred deletions have been carried out by now, ahead of this pass. A signal object
    // deleted by them while reports were still queued would have taken those reports with it,
    // since Qt drops events posted to a destroyed object.
    drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "last"}));
}

// ---- Model load --------------------------------------------------------------------------

namespace {

// Writes the signals of a load into one ordered list of strings, so that a test can compare the
// whole course at once. The connections capture this object's address, so it must not be moved
// after watch(), and they end with the receiver inside it.
struct LoadLog {
    Receiver rx;
    engine::ModelPtr model;

    void watch(LoadTask& task) {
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
    // rfind with position 0 is a test for the beginning of the string, as the failure text varies.
    // A cancelled load reports neither ending, so the tests that cancel must wait with drain() and
    // not for this.
    bool ended() const {
        return !rx.events.empty() &&
               (rx.events.back() == "ready" || rx.events.back().rfind("failed", 0) == 0);
    }
};

using WorkerLoad = WorkerTasks;

// Cancels the load as it reports `phase`: on the task's thread, inside the loader.
void cancel_on_phase(const std::shared_ptr<LoadTask>& task, const QString& phase) {
    // The direct connection runs the slot inside the emit, before the loader takes its next step;
    // a queued one would cancel at some later moment. The task is captured as a plain pointer
    // because a shared one, stored in a connection on the task's own signals, could keep the task
    // alive through itself.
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
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    // The result is kept and asserted only after the capture of stdout has been closed. An
    // assertion failing before that would leave the function with the output still captured.
    const bool ended = settle([&] { return log.ended(); });
    std::cout.flush();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    const auto& ev = log.rx.events;
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0], "phase checking 0.0");
    EXPECT_EQ(ev[1], "phase loading 0.0");
    // Between the first two events and the last two come the reports of seconds gone by: event 2
    // must say 1.0, event 3 must say 2.0. With six events the loop checks 2 and 3, and a quick
    // load with only four has none to check. Adding 2 to i, rather than subtracting it from the
    // size, keeps the unsigned numbers from wrapping.
    for (size_t i = 2; i + 2 < ev.size(); ++i)
        EXPECT_EQ(ev[i], "phase loading " + std::to_string(i - 1) + ".0");
    // The time in this report depends on the machine, so only its beginning is compared.
    EXPECT_EQ(ev[ev.size() - 2].rfind("phase ready ", 0), 0u);
    EXPECT_EQ(ev.back(), "ready");
    EXPECT_FALSE(log.rx.off_main_thread);
    ASSERT_TRUE(log.model);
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
    // The expected text comes from the loader itself, called directly with the same arguments. The
    // test then checks that the task passes the message on unchanged, whatever its wording.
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
    // The failure has been heard already; this lets any surplus event arrive too, so that the
    // comparison of the whole list would notice it.
    drain();
    EXPECT_EQ(log.rx.events,
              (std::vector<std::string>{"phase checking 0.0", "failed " + expected}));
}

TEST_F(WorkerLoad, UnreadableModelFailsWithTheEngineError) {
    const testkit::SpeechModel copy = install_model(models::DOWNLOAD_MODEL_DIR());
    // The damage is done after the install, so the load gets as far as the engine, and the error
    // comes from there and not from the search. Unlike the loader's own stop message, it is shown
    // with its kind in front.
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

TEST_F(WorkerLoad, CancelBeforeStartDeliversNothing) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    // Raised before the task has run at all, the flag must suppress even the "checking" report and
    // the loader's line on stdout.
    task->cancel();
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.rx.events.empty());
    EXPECT_EQ(out, "");
}

TEST_F(WorkerLoad, CancelWhileSearchingNeverReadsTheModel) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    // The cancel falls inside the first emit, so that report is still delivered. The missing
    // loader line on stdout shows that the work stopped before the read began.
    cancel_on_phase(task, "checking");
    testing::internal::CaptureStdout();
    start(task, &log.rx);
    drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"phase checking 0.0"}));
    EXPECT_EQ(out.find("Загружаю модель"), std::string::npos) << out;
}

TEST_F(WorkerLoad, CancelDuringTheReadDropsTheModel) {
    install_model(models::DOWNLOAD_MODEL_DIR());
    LoadLog log;
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    log.watch(*task);
    // One phase later than in the test above: here the loader line is printed, so the read has
    // begun, and the model it yields must be dropped instead of delivered.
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
    auto rx = std::make_unique<Receiver>();
    auto task = std::make_shared<LoadTask>(std::nullopt, "ru", std::nullopt, false);
    QObject::connect(task->signals_, &LoadSignals::phase, rx.get(),
                     [r = rx.get()](const QString& p, double) { r->add(u8(p)); });
    // The window closes between the first phase and the next emit.
    QObject::connect(
        task->signals_, &LoadSignals::phase, task->signals_,
        [&rx](const QString& p, double) {
            // The blocking call holds the task's thread until the main thread has destroyed the
            // receiver, so the next emit is certain to find it gone. This works only because the
            // emit comes from a pool thread while drain() turns the main loop; made on the main
            // thread itself, such a call would deadlock.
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
    // Shows that the hook above really ran; otherwise the receiver would still be there.
    EXPECT_FALSE(rx);
    // The emit after the window went failed and silenced the task, which is its stop flag.
    EXPECT_TRUE(task->is_set());
}

// ---- Model download ----------------------------------------------------------------------

namespace {

// The environment variable in the fixture replaces only the host, so the path served must be
// exactly the one the downloader asks for when given "ru" and "small".
constexpr const char* kArchivePath = "/vosk/models/vosk-model-small-ru-0.22.zip";

// A ZIP of the directory's files below `top` (stored, so its size is what the files hold).
std::string zip_dir(const fs::path& dir, const std::string& top) {
    std::vector<testkit::ZipMember> members;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        // The name is made relative to the directory and put below `top`, with forward slashes as
        // the ZIP format demands. Directories get no entries of their own.
        members.push_back({top + "/" + fs::relative(e.path(), dir).generic_string(),
                           testkit::read_file(e.path()), false, true});
    }
    return testkit::read_file(
        testkit::make_zip(testkit::make_temp_dir("zip") / "model.zip", members));
}

// Keeps the byte counts apart from the list of events, where each report is just "progress". How
// many reports come depends on the chunks, so tests compare the list without them.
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
    // Whatever follows the progress reports is an ending: done, failed or cancelled. An empty list
    // means that nothing has been heard yet.
    bool ended() const { return !rx.events.empty() && rx.events.back() != "progress"; }
    std::vector<std::string> without_progress() const { return rx.without("progress"); }
};

// Points the model downloader at a local HTTPS server by means of two environment variables, one
// for the host and one for the certificate bundle to check it against. The server is a member, so
// it exists before SetUp asks for its address. TearDown runs the base's part while both variables
// are still set, then removes them in reverse order.
class WorkerDownload : public WorkerTasks {
protected:
    void SetUp() override {
        WorkerTasks::SetUp();
        _host = std::make_unique<ScopedEnv>(models::MODEL_HOST_ENV, server.url(""));
        _ca = std::make_unique<ScopedEnv>(curl_lib::CA_BUNDLE_ENV, server.ca_file().string());
    }
    void TearDown() override {
        WorkerTasks::TearDown();
        _ca.reset();
        _host.reset();
    }
    // The synthetic model with a large extra file, so the download takes several chunks.
    std::string archive(size_t padding = 3 * models::DOWNLOAD_CHUNK) {
        const fs::path src = testkit::make_temp_dir("src");
        testkit::copy_speech_model(testkit::shared_speech_model(), src,
                                   testkit::DEFAULT_MODEL_NAME);
        std::string noise(padding, '\0');
        // A fixed seed gives the same bytes in every run. The multiplication wraps at 32 bits, and
        // the top byte is used because the low bits of such a generator repeat quickly. The first
        // step turns 7 into 1025555898, whose top byte is 61.
        std::uint32_t x = 7;
        for (char& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        testkit::write_file(src / testkit::DEFAULT_MODEL_NAME / "padding.bin", noise);
        return zip_dir(src / testkit::DEFAULT_MODEL_NAME, testkit::DEFAULT_MODEL_NAME);
    }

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
    // Taken just before and just after the construction, these two times show that `started` is
    // wall-clock time in seconds since the epoch, set when the task is created and not when it
    // runs.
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
    EXPECT_EQ(log.without_progress(), (std::vector<std::string>{"done ru"}));
    // The padding alone fills three chunks and is stored uncompressed, so fewer than three reports
    // would mean that chunks went by unreported.
    ASSERT_GE(log.progress.size(), 3u);
    const auto size = static_cast<qint64>(zip.size());
    // The received count must grow strictly: a repeated or falling number would make a progress
    // bar stall or jump back. The last report has to reach the full size of the archive.
    for (size_t i = 1; i < log.progress.size(); ++i)
        EXPECT_GT(log.progress[i].first, log.progress[i - 1].first);
    EXPECT_EQ(log.progress.back(), std::make_pair(size, size));
    EXPECT_TRUE(models::validate_model_dir(target / testkit::DEFAULT_MODEL_NAME).empty());
    EXPECT_FALSE(log.rx.off_main_thread);
}

TEST_F(WorkerDownload, InstalledModelIsDoneWithoutProgress) {
    const fs::path target = testkit::make_temp_dir("models");
    testkit::copy_speech_model(testkit::shared_speech_model(), target, testkit::DEFAULT_MODEL_NAME);
    DownloadLog log;
    auto task = std::make_shared<ModelDownloadTask>(target, "ru", "small", new_event());
    run_quietly(log, task);
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"done ru"}));
    // Not only is no progress reported, the server is never contacted: the model already in the
    // target directory is enough.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WorkerDownload, StopEventEndsWithCancelled) {
    testkit::HttpResponse ok;
    ok.body = archive();
    server.route(kArchivePath, ok);
    const fs::path target = testkit::make_temp_dir("models");
    DownloadLog log;
    // The same event goes to the task and, by value, into the slot below. That slot is connected
    // directly, so the stop is set on the task's thread within a progress report, while the
    // archive of more than three chunks still has data to come.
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
    EXPECT_EQ(log.without_progress(), (std::vector<std::string>{"cancelled"}));
    // A stopped download must leave no model directory behind, as a later search could take it for
    // an installed model.
    EXPECT_FALSE(fs::exists(target / testkit::DEFAULT_MODEL_NAME));
}

TEST_F(WorkerDownload, FailuresAsStopMessageOrKindAndMessage) {
    testkit::HttpResponse missing;
    missing.status = 404;
    server.route(kArchivePath, missing);
    const fs::path target = testkit::make_temp_dir("models");
    std::string unknown;
    // An unknown language fails before any transfer, and its message is fetched by a direct call
    // so that the test does not repeat the wording.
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
        run_quietly(log, task);
        const auto ev = log.without_progress();
        ASSERT_EQ(ev.size(), 1u) << c.lang;
        EXPECT_EQ(ev[0].rfind(c.prefix, 0), 0u) << ev[0];
        // For "ru" the text goes on with the details of the failed transfer, so only its beginning
        // is compared. For "xx" the whole text is known and must match to the end.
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
    int heard = 0;
    QObject::connect(task->signals_, &ModelDownloadSignals::progress, dialog.get(),
                     [&](qint64, qint64) { ++heard; });
    QObject::connect(task->signals_, &ModelDownloadSignals::done, dialog.get(),
                     [&](const QString&) { ++heard; });
    start(task, dialog.get());
    // Destroyed before the main loop has turned, so even reports already queued cannot reach it.
    // The download carries on all the same: it stops on the event passed to it, which nothing sets
    // here, whereas a load treats the loss of its receiver as a cancel.
    dialog.reset();
    testing::internal::CaptureStdout();
    drain();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(models::validate_model_dir(target / testkit::DEFAULT_MODEL_NAME).empty());
}

// ---- Update check ------------------------------------------------------------------------

namespace {

// Records the answer of an update check. An answer without a release is logged as "done none",
// which keeps "nothing newer" apart from "no answer at all".
struct UpdateLog {
    Receiver rx;
    std::optional<updater::Release> release;
    // What failed, as it came beside the text.
    std::optional<errors::Failure> failure;

    void watch(UpdateCheckTask& task) {
        QObject::connect(task.signals_, &UpdateCheckSignals::done, &rx,
                         [this](const std::optional<updater::Release>& r) {
                             release = r;
                             rx.add(r ? "done " + r->version : "done none");
                         });
        QObject::connect(task.signals_, &UpdateCheckSignals::failed, &rx,
                         [this](const QString& t, const errors::Failure& f) {
                             failure = f;
                             rx.add("failed " + u8(t));
                         });
    }
};

// The tag is pasted in without escaping, so it must contain no quotes or backslashes, or the text
// would no longer be valid JSON.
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
    server.route("/forbidden", answer(403, "{}"));
    server.route("/limited", answer(429, "{}"));
    // The running version is 1.2.3, so the tag v9.1.0 gives "done 9.1.0", without its "v", and
    // v1.2.3 gives nothing newer. "/missing" has no route on the server, and that too must end as
    // "done none" and not as a failure.
    struct Case {
        std::string path;
        std::string expected;
        // What failed, beside the text; none for an answer.
        std::optional<errors::Cause> cause = std::nullopt;
    };
    const std::string limit = "failed GitHub временно не отвечает (лимит запросов)";
    for (const Case& c :
         {Case{"/newer", "done 9.1.0"}, Case{"/same", "done none"}, Case{"/missing", "done none"},
          Case{"/broken", "failed GitHub ответил кодом 500", errors::Cause::net_bad_answer},
          // One text for both, as the console says it; what failed tells them apart.
          Case{"/forbidden", limit, errors::Cause::net_refused},
          Case{"/limited", limit, errors::Cause::net_rate_limited}}) {
        const std::string url = server.url(c.path);
        const std::string ca = server.ca_file().string();
        UpdateLog log;
        // The getter takes the place of the real request: it ignores the address it is given and
        // asks the test server, but passes the timeout on. The address and the certificate path
        // are captured by value, so the pool thread works on its own copies.
        auto task = std::make_shared<UpdateCheckTask>(
            "1.2.3", 4.0, [url, ca](const std::string&, double timeout) {
                return updater::_get_json(url, timeout, ca);
            });
        EXPECT_EQ(task->timeout, 4.0);
        log.watch(*task);
        start(task, &log.rx);
        drain();
        EXPECT_EQ(log.rx.events, (std::vector<std::string>{c.expected})) << c.path;
        // An absent failure becomes an empty optional, so one comparison covers both outcomes: an
        // answer must bring no cause, and a failure must bring the right one.
        EXPECT_EQ(log.failure ? std::optional(log.failure->cause) : std::nullopt, c.cause)
            << c.path;
        if (log.failure) {
            // The record holds the message without a kind, as the text does.
            EXPECT_EQ("failed " + log.failure->message, c.expected);
            EXPECT_EQ(log.failure->kind, "UpdateError");
        }
    }
    EXPECT_EQ(UpdateCheckTask("1.0").timeout, 8.0);
}

TEST_F(WorkerTasks, UpdateCheckNetworkDownGivesTheCheckersMessage) {
    // Nothing listens on this port. The checker's message names the time it took, so the one
    // of this very attempt is kept.
    auto thrown_message = std::make_shared<std::string>();
    const auto getter = [thrown_message](const std::string&, double timeout) {
        try {
            return updater::_get_json("https://127.0.0.1:9/releases/latest", timeout);
        } catch (const updater::UpdateError& e) {
            *thrown_message = e.what();
            // Rethrows the very same exception, so the task sees what it would have seen without
            // this wrapper.
            throw;
        }
    };
    UpdateLog log;
    auto task = std::make_shared<UpdateCheckTask>("1.0.0", 2.0, getter);
    log.watch(*task);
    start(task, &log.rx);
    drain();
    // Makes sure that the getter was really called and failed; an empty text would make the
    // comparison below meaningless.
    ASSERT_FALSE(thrown_message->empty());
    EXPECT_EQ(log.rx.events, (std::vector<std::string>{"failed " + *thrown_message}));
}

TEST_F(WorkerTasks, UpdateCheckWindowGoneHearsNothing) {
    std::atomic<bool> go{false};
    auto window = std::make_unique<Receiver>();
    int heard = 0;
    auto task = std::make_shared<UpdateCheckTask>("1.0.0", 8.0, [&go](const std::string&, double) {
        // Holds the answer back until the window has been destroyed, so the task's emit always
        // comes after the window's end.
        while (!go)
            std::this_thread::yield();
        return std::optional<nlohmann::json>(nlohmann::json::parse(release_json("v2.0.0")));
    });
    QObject::connect(task->signals_, &UpdateCheckSignals::done, window.get(),
                     [&](const std::optional<updater::Release>&) { ++heard; });
    start(task, window.get());
    // The order matters: with the getter let go first, the answer might be sent while the window
    // still exists, and the case under test would not arise.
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
    // The peaks 0.125, 0.375 and 0.625 are exact in binary and stand for 12.5, 37.5 and 62.5
    // percent, true ties that go to the even neighbours 12, 38 and 62. Rounding halves up would
    // show 13 and 63 instead, and 1 for the peak 0.005. A peak of 0.999 already reads as 100%, so
    // that text does not prove a full-scale signal.
    for (const Case& c : {Case{0.0, "Уровень сигнала: 0%"}, Case{0.125, "Уровень сигнала: 12%"},
                          Case{0.375, "Уровень сигнала: 38%"}, Case{0.625, "Уровень сигнала: 62%"},
                          Case{0.4242, "Уровень сигнала: 42%"}, Case{0.005, "Уровень сигнала: 0%"},
                          Case{0.999, "Уровень сигнала: 100%"}, Case{1.0, "Уровень сигнала: 100%"}})
        EXPECT_EQ(u8(_level_text(c.peak)), c.text) << c.peak;
}
