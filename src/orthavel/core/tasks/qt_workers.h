// Background tasks: blocking work (loading a model, a recording, a microphone test, a file
// transcription, a model download, the update check, the start's recovery) run on the
// program's own pool, never on the toolkit's global one: the toolkit splits large fills of its
// painting into that pool and waits for them on the window's thread, so a task of ours holding
// its last thread (one on a one-processor machine) would hold the window. A recording's disk
// work runs on its writer's own thread (take_writer). Each task reports only through a signal
// object of its own that lives on the main thread, so every delivery is queued there. A
// failure comes as its text (what the console prints) and as the record of what failed (what
// the window reads), never to be read back from the text.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QThreadPool>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/devices.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_recovery.h"
#include "orthavel/core/history/take_writer.h"
#include "orthavel/core/net/updater.h"
#include "orthavel/core/speech/engine.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/errors.h"

namespace orthavel::qt_workers {

// A stop or pause event: set by one thread, tested by another without waiting. Shared
// between the starter and the task, so either may outlive the other.
using Flag = std::atomic<bool>;
using Event = std::shared_ptr<Flag>;
// A new event, cleared.
Event new_event();

// ---- Signal objects ----------------------------------------------------------------------

class LoadSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void phase(const QString& phase, double seconds);
    void ready(orthavel::engine::ModelPtr model);
    // `damaged`: the model is installed and the engine cannot read it.
    void failed(const QString& message, bool damaged, const orthavel::errors::Failure& failure);
};

class MicSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void recognized(const QString& kind, const QString& text);
    void recognized_source(const QString& kind, const QString& text, const QString& source);
    void level(double rms);
    void level_source(double rms, const QString& source);
    void finished(const orthavel::transcribe::Capture& capture);
    void failed(const QString& message, const orthavel::errors::Failure& failure);
    // The recording stopped at `seconds` for a file-system error (the system's code and
    // message); recognition goes on.
    void recording_failed(const QString& path, int code, const QString& detail, double seconds);
    // The journal of the take's text could not take a phrase; the text is still in memory.
    void journal_failed(const QString& path, int code, const QString& detail);
};

class MicTestSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void result(const QString& text);
    void failed(const QString& message, const orthavel::errors::Failure& failure);
};

class UpdateCheckSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void done(const std::optional<orthavel::updater::Release>& release);
    void failed(const QString& message, const orthavel::errors::Failure& failure);
};

class ModelDownloadSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void progress(qint64 received, qint64 total);
    void done(const QString& lang);
    void failed(const QString& message, const orthavel::errors::Failure& failure);
    void cancelled();
};

class FileTranscribeSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void progress(qint64 done, qint64 total);
    void finished(const orthavel::transcribe::Result& result);
    void failed(const QString& message, const orthavel::errors::Failure& failure);
    void cancelled();
};

// Registers every type the signals above carry across threads (idempotent; tasks call it).
void register_types();

class RecoverSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void done(const orthavel::take_recovery::Completed& completed);
};

// ---- Task base ---------------------------------------------------------------------------

// The text a task's `failed` reports for the exception in flight: a request stop's message
// alone; any other error as its kind's name, ": " and its message (with_kind), or its
// message alone.
QString _failure_text(std::exception_ptr error, bool with_kind = true);

// Deletes a signal object in its own thread: the last holder of a task may let go on a pool
// thread while deliveries are still queued on the main thread; those arrive first.
struct SignalsDeleter {
    void operator()(QObject* object) const;
};

class Worker : public QRunnable, public std::enable_shared_from_this<Worker> {
public:
    Worker();
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The object the starter connected the signals to. Once it is destroyed, the next emit
    // fails and the task falls silent. Set before the task starts.
    void set_receiver(QObject* receiver);

protected:
    // Emits a signal of this task's signal object; false once the task is cancelled or its
    // receiver is gone (the first such failure silences the task for good).
    template <typename S, typename... P, typename... A>
    bool _emit(void (S::*signal)(P...), A&&... args) {
        if (_cancelled.load())
            return false;
        if (_watching && _receiver.isNull()) {
            _cancelled.store(true);
            return false;
        }
        (static_cast<S*>(_signals.get())->*signal)(std::forward<A>(args)...);
        return true;
    }

    // A progress callback for another unit's loop: each call goes through _emit. It keeps
    // the task alive while it exists.
    template <typename S, typename... P>
    std::function<bool(P...)> _guarded(void (S::*signal)(P...)) {
        std::shared_ptr<Worker> keep = weak_from_this().lock();
        return [this, keep, signal](P... args) { return _emit(signal, std::forward<P>(args)...); };
    }

    // Emits `failed` with the failure's text and its record; nothing leaves it (the end of a
    // run).
    template <typename S>
    void _report_failure(void (S::*failed)(const QString&, const errors::Failure&),
                         std::exception_ptr error, bool with_kind = true) noexcept {
        try {
            _emit(failed, _failure_text(error, with_kind), errors::failure_of(error));
        } catch (...) {
        }
    }

    // Takes ownership of the task's signal object and gives it back for the public member.
    template <typename S> S* _adopt(S* signals) {
        _signals.reset(signals);
        return signals;
    }

    std::atomic<bool> _cancelled{false};

private:
    std::unique_ptr<QObject, SignalsDeleter> _signals;
    QPointer<QObject> _receiver;
    bool _watching = false;
};

// How many of the program's tasks run at once before one waits for a thread: more than a window
// ever starts together (a take, a load and the cancelled loads the engine still reads, a file,
// a download, a test, a release check, a recovery, clean-ups), so that none waits for another.
// Not the number of processors: the tasks mostly wait (on a device, the disk, the network).
inline constexpr int TASK_THREADS = 64;

// Hands a task to the program's pool, where it starts at once on a thread of its own; the
// pool's copy of the handle keeps the task alive until its run ends. `receiver`, when given,
// is what set_receiver takes.
void start(const std::shared_ptr<Worker>& task, QObject* receiver = nullptr);
// A job on the same pool; what it throws is dropped (a job reports its own failures).
void run_job(std::function<void()> job);

// ---- Serial jobs -------------------------------------------------------------------------

// Work that must neither hold up the window's thread nor overtake other work of its kind (a
// history row, then its repointing after the clean-up): jobs run one at a time, in the order
// posted, on a thread of the queue's own, which a job waiting for a busy database keeps from
// nothing else. A job once posted runs even when whoever posted it is gone; the queue's end
// waits for the jobs posted to it.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // What a job throws is dropped: a job reports its own failures.
    void post(std::function<void()> job);
    // Nothing queued and nothing running.
    bool idle() const;
    // Waits at most `ms` (-1: without end) for the jobs posted so far; whether they ended.
    bool wait(int ms = -1);

private:
    void _drain();

    mutable std::mutex _mutex;
    std::deque<std::function<void()>> _jobs;
    bool _running = false;
    QThreadPool _thread;
};

// The one queue of the process's history work: the main window's rows and repointings and
// the history window's reads, deletions and clearing, all on one database, in one order.
SerialQueue& history_jobs();

// Waits at most `ms` in all (-1: without end) for every task and job on the program's pool
// and for the history queue; whether all of them ended.
bool wait_for_tasks(int ms = -1);

// The job behind ask: `work`, then its answer queued to the thread of the receiver.
template <typename R>
std::function<void()> _answered(QObject* context, std::function<R()> work,
                                std::function<void(R)> done,
                                std::function<void(std::exception_ptr)> failed) {
    QPointer<QObject> receiver(context);
    return [receiver, work = std::move(work), done = std::move(done),
            failed = std::move(failed)]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // The receiver is only looked at on its own thread, where it may be destroyed.
        QMetaObject::invokeMethod(
            app,
            [receiver, value = std::move(value), error, done = std::move(done),
             failed = std::move(failed)]() mutable {
                if (!receiver)
                    return;
                if (error) {
                    if (failed)
                        failed(error);
                } else if (done) {
                    done(std::move(*value));
                }
            },
            Qt::QueuedConnection);
    };
}

// Runs `work` on `queue`; then, on the thread of `context` and only while `context` lives,
// `done` with what `work` gave, or `failed` with what it threw. Post from that thread.
template <typename R>
void ask(SerialQueue& queue, QObject* context, std::function<R()> work, std::function<void(R)> done,
         std::function<void(std::exception_ptr)> failed) {
    queue.post(_answered<R>(context, std::move(work), std::move(done), std::move(failed)));
}

// The same with `work` on the program's pool, at once and beside any other work.
template <typename R>
void ask(QObject* context, std::function<R()> work, std::function<void(R)> done,
         std::function<void(std::exception_ptr)> failed) {
    run_job(_answered<R>(context, std::move(work), std::move(done), std::move(failed)));
}

// ---- Tasks -------------------------------------------------------------------------------

// Opens a speech model. Its own cancelled flag is also the loader's stop flag.
class LoadTask : public Worker {
public:
    LoadTask(std::optional<std::filesystem::path> model_dir, std::string lang,
             std::optional<std::string> size, bool auto_download = true);

    LoadSignals* const signals_;

    bool is_set() const { return _cancelled.load(); }
    // Silences the task and stops the loader at its next check; any thread, any time.
    void cancel() { _cancelled.store(true); }
    void run() override;

private:
    void _report_load_failure(std::exception_ptr error, bool damaged) noexcept;

    std::optional<std::filesystem::path> _model_dir;
    std::string _lang;
    std::optional<std::string> _size;
    bool _auto_download;
};

// A few seconds from one microphone: the loudest sample and, with a model, what was heard.
class MicTestTask : public Worker {
public:
    explicit MicTestTask(std::optional<int> device, double seconds = 3.0,
                         engine::ModelPtr model = nullptr);

    MicTestSignals* const signals_;

    void run() override;

private:
    std::optional<int> _device;
    double _seconds;
    engine::ModelPtr _model;
};

// "Уровень сигнала: N%" for a peak from 0 to 1 (the percentage rounded half to even).
QString _level_text(double peak);

// The parts of the microphone test's reports, which a window reads to show them in its own
// language: the level (prefix, whole percent, "%"), the words heard (between the quotes),
// no audio at all, audio without speech.
inline constexpr char MIC_LEVEL_PREFIX[] = "Уровень сигнала: ";
inline constexpr char MIC_HEARD_OPEN[] = "Услышано: «";
inline constexpr char MIC_HEARD_CLOSE[] = "»";
inline constexpr char MIC_NO_DATA[] = "Нет данных с микрофона.";
inline constexpr char MIC_NO_SPEECH[] = "Звук есть, но речь не распознана.";

// Downloads and installs one model; stopped by the creator setting the stop event.
class ModelDownloadTask : public Worker {
public:
    // `replace`: the installed model of that language and size is fetched anew.
    ModelDownloadTask(std::optional<std::filesystem::path> model_dir, std::string lang,
                      std::string size, Event stop, bool replace = false);

    ModelDownloadSignals* const signals_;

    const std::optional<std::filesystem::path> model_dir;
    const std::string lang;
    const std::string size;
    const Event stop_event;
    const bool replace;
    // Wall-clock seconds at construction (a wait in the pool's queue counts).
    const double started;

    void run() override;
};

// Asks the release host for a newer release. `get_json` replaces the HTTPS query (tests
// point it at a local server); empty: the update checker's own.
class UpdateCheckTask : public Worker {
public:
    explicit UpdateCheckTask(std::string current_version, double timeout = updater::TIMEOUT,
                             updater::JsonGetter get_json = {});

    UpdateCheckSignals* const signals_;

    const std::string current_version;
    const double timeout;

    void run() override;

private:
    updater::JsonGetter _get_json;
};

// Recognises one audio file; stopped only through request_stop.
class FileTranscribeTask : public Worker {
public:
    FileTranscribeTask(std::filesystem::path source, std::string lang,
                       std::optional<std::string> size, Event stop,
                       engine::ModelPtr model = nullptr);

    FileTranscribeSignals* const signals_;

    const std::filesystem::path source;
    const std::string lang;
    const std::optional<std::string> size;
    const Event stop_event;
    const engine::ModelPtr model;

    void request_stop() { stop_event->store(true); }
    void run() override;
};

// One take of live dictation from the microphone ("mic", or any other text), the system
// audio ("system") or both ("both"). The recording's blocks and the journal's lines go to the
// take's writer (take_writer), whose thread alone waits on the disk; the recording file is
// closed on every way out.
class MicTask : public Worker {
public:
    // `journal`, when given, takes every closed phrase and the phrase being heard; it is
    // closed (and kept) on every way out unless the take's end removes it.
    MicTask(engine::ModelPtr model, std::optional<int> device, Event stop, Event pause = nullptr,
            std::unique_ptr<audio_sink::AudioSink> sink = nullptr, std::string source = "mic",
            devices::DeviceSpec system_device = {},
            std::unique_ptr<take_journal::Journal> journal = nullptr);

    MicSignals* const signals_;

    // How long the end of a run waits for the disk to close the recording before it reports
    // the take all the same (the writer closes it when the disk answers).
    static constexpr std::chrono::milliseconds CLOSE_WAIT{2000};

private:
    engine::ModelPtr _model;
    std::optional<int> _device;

public:
    const Event stop_event;
    const Event pause_event;

private:
    std::unique_ptr<audio_sink::AudioSink> _sink;

public:
    const std::string source;

private:
    devices::DeviceSpec _system_device;
    std::unique_ptr<take_journal::Journal> _journal;
    std::shared_ptr<take_writer::TakeWriter> _writer;

public:
    // A microphone setting (devices::resolve_device) the run resolves before it opens the
    // input, in place of the device given: resolving asks the sound library, which the
    // window's thread never waits for. One that names no input leaves the default device, as
    // a device list does. Set before the task starts.
    std::optional<std::string> device_setting;
    // Set when the run begins; the record the stream fills and `finished` carries.
    std::optional<transcribe::Capture> capture;
    // Settled before `finished` or `failed`: the ".part" file, or no value when nothing was
    // written, there was no writer or closing it failed (as far as the disk answered within
    // CLOSE_WAIT).
    std::optional<std::filesystem::path> part_path;

    // The take's writer once the run began: the window hands it the take's end.
    std::shared_ptr<take_writer::TakeWriter> writer() const { return _writer; }

    // The take ends after the block being read.
    void request_stop() { stop_event->store(true); }
    void run() override;

    void _level(double rms);
    void _level_source(double rms, const std::string& source);

private:
    transcribe::EventStreamPtr _open_stream();
    // The writer, made at the start of the run with the journal and the recording.
    void _start_writer();
    // A closed phrase and the phrase being heard into the journal, through the writer.
    void _keep(const transcribe::SpeechEvent& event);
    // No more sound: the recording closed, as far as the disk lets within CLOSE_WAIT.
    void _close_recording() noexcept;
};

// Finds what interrupted takes left in the folders (and the journals listed as open) and
// completes it (take_recovery::find_leftovers, complete), off the window's thread.
class RecoverTask : public Worker {
public:
    RecoverTask(std::vector<std::filesystem::path> places,
                std::optional<std::filesystem::path> history_db,
                std::optional<std::string> postprocess);

    RecoverSignals* const signals_;
    void run() override;

private:
    std::vector<std::filesystem::path> _places;
    std::optional<std::filesystem::path> _history_db;
    std::optional<std::string> _postprocess;
};

} // namespace orthavel::qt_workers

Q_DECLARE_METATYPE(orthavel::engine::ModelPtr)
Q_DECLARE_METATYPE(orthavel::errors::Failure)
Q_DECLARE_METATYPE(orthavel::transcribe::Capture)
Q_DECLARE_METATYPE(orthavel::transcribe::Result)
Q_DECLARE_METATYPE(std::optional<orthavel::updater::Release>)
Q_DECLARE_METATYPE(orthavel::take_recovery::Completed)
