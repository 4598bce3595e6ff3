/*
 * Runs the program's blocking speech work on pool threads and reports each outcome through Qt
 * signals. A task is built and given its receiver, then start() hands a shared handle to one
 * private pool, whose thread calls run(). Each run() calls the speech, audio, update or recovery
 * units, turns what they throw into a signal or silence, and sends its reports through _emit,
 * which goes quiet once the task is cancelled or its receiver is gone. Live dictation also feeds a
 * take writer, which must exist before the stream opens and close its recording after the stream
 * is released. History work goes through a separate one-thread queue that keeps the order of
 * posting.
 */
#include "orthavel/core/tasks/qt_workers.h"

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/text/errors.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMetaType>
#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace orthavel::qt_workers {

namespace fs = std::filesystem;

namespace {

// Takes the length from the view, so the text needs no terminating zero, and copies it, so a view
// of a temporary string is fine.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// No folder stays "no value" rather than becoming an empty list, which would say something else to
// the model functions; one folder becomes a list of one.
models::ModelDirs as_dirs(const std::optional<fs::path>& dir) {
    if (!dir)
        return std::nullopt;
    return std::vector<fs::path>{*dir};
}

// Seconds with their fraction, from the system clock: comparable with other readings of that
// clock, not with a steady clock's.
double wall_clock_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Also the stand-by for tasks started without a stop event: their constructors call it for a null
// handle, so stop_event can be dereferenced without a test.
Event new_event() {
    return std::make_shared<Flag>(false);
}

void register_types() {
    static std::once_flag once;
    // Tasks may be built on several threads at once: call_once makes the later ones wait until the
    // first has registered everything.
    std::call_once(once, [] {
        // The names are spelled in full, as in the signal declarations, because Qt can look a
        // queued argument up by its name. A new type carried by a signal needs a line here and a
        // Q_DECLARE_METATYPE in the header.
        qRegisterMetaType<engine::ModelPtr>("orthavel::engine::ModelPtr");
        qRegisterMetaType<errors::Failure>("orthavel::errors::Failure");
        qRegisterMetaType<transcribe::Capture>("orthavel::transcribe::Capture");
        qRegisterMetaType<transcribe::Result>("orthavel::transcribe::Result");
        qRegisterMetaType<std::optional<updater::Release>>(
            "std::optional<orthavel::updater::Release>");
        qRegisterMetaType<take_recovery::Completed>("orthavel::take_recovery::Completed");
    });
}

// ---- Errors ------------------------------------------------------------------------------

QString _failure_text(std::exception_ptr error, bool with_kind) {
    // Rethrowing a null exception_ptr is undefined, so no error gives a null string first.
    if (!error)
        return {};
    try {
        // The type behind an exception_ptr can only be told by throwing it again and letting the
        // handlers choose.
        std::rethrow_exception(error);
    } catch (const errors::StopRequest& stop) {
        // Handled ahead of std::exception, so a stop's message stands alone even when with_kind is
        // true.
        return qs(stop.message());
    } catch (const std::exception& e) {
        return qs(with_kind ? errors::kind_and_message(e) : std::string(e.what()));
    } catch (...) {
    }
    // Something thrown that is no exception at all: it has no message.
    return qs(with_kind ? "Exception: " : "");
}

// ---- Task base ---------------------------------------------------------------------------

void SignalsDeleter::operator()(QObject* object) const {
    if (!object)
        return;
    // On the object's own thread it can go at once, with no event loop needed. From another thread
    // it must not be deleted directly, since its own thread may be delivering to it.
    if (object->thread() == QThread::currentThread()) {
        delete object;
        return;
    }
    // Queued behind the reports already posted to it: a deferred deletion alone can be sent
    // out of turn (a test's wait sends those first) and would drop them.
    QMetaObject::invokeMethod(
        object, [object] { object->deleteLater(); }, Qt::QueuedConnection);
}

Worker::Worker() {
    // Tasks are held by shared handles; a pool that deleted one would leave them dangling.
    setAutoDelete(false);
    // The base constructor runs before a derived task creates its signal object, so the types are
    // known before anything can be connected to it.
    register_types();
}

Worker::~Worker() = default;

// A QPointer is null both when no receiver was given and when the receiver has died; _watching
// tells the two apart, so a task without a receiver still emits. Both are plain members that the
// pool thread reads, hence the need to set them before the start.
void Worker::set_receiver(QObject* receiver) {
    _receiver = receiver;
    _watching = receiver != nullptr;
}

namespace {

// The local static is built once even when two threads make the first call together.
QThreadPool& tasks() {
    // Never destroyed: a task that cannot be stopped (a model the engine is reading) may still
    // run while the process ends, and a pool's end waits for its tasks.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("talvoria-tasks"));
        made->setMaxThreadCount(TASK_THREADS);
        return made;
    }();
    return *pool;
}

} // namespace

// A null task is ignored. A null receiver leaves in place one that set_receiver gave earlier.
void start(const std::shared_ptr<Worker>& task, QObject* receiver) {
    if (!task)
        return;
    if (receiver)
        task->set_receiver(receiver);
    // The pool is given this lambda, not the task itself, so its copy of the handle lasts for the
    // whole run. That shared ownership is also what lets weak_from_this() find the task inside
    // run().
    tasks().start([task] {
        try {
            task->run();
        } catch (...) {
            // Every run reports its own failures; this only keeps the pool thread alive.
        }
    });
}

void run_job(std::function<void()> job) {
    // An empty function would throw when called, and the handler below would swallow that
    // unnoticed; it is turned away here instead.
    if (!job)
        return;
    tasks().start([job = std::move(job)] {
        try {
            job();
        } catch (...) {
        }
    });
}

// One deadline serves both waits: with ms = 500 and a pool that takes 300, the history queue gets
// the remaining 200 or so. If the pool runs out of time the queue is not waited for at all and the
// answer is false. Calling this from a task or job would make it wait for itself.
bool wait_for_tasks(int ms) {
    const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(ms));
    const auto left = [&deadline] {
        return deadline.isForever() ? -1 : static_cast<int>(deadline.remainingTime());
    };
    // The history last: a clean-up that ends posts its row's repointing there.
    return tasks().waitForDone(left()) && history_jobs().wait(left());
}

// ---- Serial jobs -------------------------------------------------------------------------

SerialQueue::SerialQueue() {
    _thread.setObjectName(QStringLiteral("talvoria-serial"));
    // A drain that has just cleared _running may not have left its thread when the next one is
    // started; with a single thread the second has to wait, so two jobs never overlap.
    _thread.setMaxThreadCount(1);
}

SerialQueue::~SerialQueue() {
    // The jobs run on the queue's own thread and reach the queue itself.
    _thread.waitForDone();
}

// Whoever finds _running false starts the drain; later posts only append, as the drain under way
// will reach them. Adding the job and testing the flag under one lock keeps a job from being left
// without a drain. A job may itself post here, because jobs run with the mutex free.
void SerialQueue::post(std::function<void()> job) {
    {
        const std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        if (_running)
            return;
        _running = true;
    }
    // Started with the lock released, since _drain takes the same mutex first thing.
    _thread.start([this] { _drain(); });
}

bool SerialQueue::idle() const {
    const std::lock_guard lock(_mutex);
    // The last job is already off the deque while it runs, so an empty deque alone does not mean
    // idle.
    return !_running && _jobs.empty();
}

// Waits for the drain itself, so jobs added while it is still going are waited for too. A job must
// not call this: it would wait for its own end.
bool SerialQueue::wait(int ms) {
    return _thread.waitForDone(ms);
}

void SerialQueue::_drain() {
    for (;;) {
        // Declared inside the loop, so a job and whatever it captured are destroyed before the
        // next one is taken, and outside the lock.
        std::function<void()> job;
        {
            const std::lock_guard lock(_mutex);
            // Finding the deque empty and clearing _running must be one step under the lock.
            // Otherwise a post in between would see a running drain, start none, and its job would
            // sit there until another post.
            if (_jobs.empty()) {
                _running = false;
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
        }
    }
}

SerialQueue& history_jobs() {
    // Never destroyed: a job may still run while the process ends.
    static SerialQueue* const queue = new SerialQueue;
    return *queue;
}

// ---- Model load --------------------------------------------------------------------------

LoadTask::LoadTask(std::optional<fs::path> model_dir, std::string lang,
                   std::optional<std::string> size, bool auto_download)
    : signals_(_adopt(new LoadSignals)), _model_dir(std::move(model_dir)), _lang(std::move(lang)),
      _size(std::move(size)), _auto_download(auto_download) {}

void LoadTask::run() {
    // Cancelled while it waited for a thread: ends without a signal.
    if (_cancelled.load())
        return;
    try {
        // If the receiver dies, the next phase report makes _emit set _cancelled, which is the
        // very flag given to the loader below. So a vanished window stops the load as well as
        // silencing it.
        const auto phase = _guarded(&LoadSignals::phase);
        const models::LoadProgress progress = [phase](std::string_view name, double seconds) {
            phase(qs(name), seconds);
        };
        engine::ModelPtr model = models::load_model(as_dirs(_model_dir), _lang, _size,
                                                    _auto_download, progress, &_cancelled);
        _emit(&LoadSignals::ready, model);
    } catch (const models::DownloadCancelled&) {
        // Only this task's own flag stops the loader, and a cancelled task says nothing.
    } catch (const models::ModelLoadError&) {
        // Installed, and the engine cannot read it: damaged, not missing.
        _report_load_failure(std::current_exception(), true);
    } catch (...) {
        _report_load_failure(std::current_exception(), false);
    }
}

// Kept apart from _report_failure because this `failed` signal has the extra `damaged` argument
// between the text and the record.
void LoadTask::_report_load_failure(std::exception_ptr error, bool damaged) noexcept {
    try {
        _emit(&LoadSignals::failed, _failure_text(error), damaged, errors::failure_of(error));
    } catch (...) {
    }
}

// ---- Microphone test ---------------------------------------------------------------------

QString _level_text(double peak) {
    // Under the default rounding mode a half goes to the even neighbour: 0.125 gives 12.5 and
    // shows 12, 0.375 gives 37.5 and shows 38.
    const double percent = std::nearbyint(peak * 100.0);
    return QString::fromUtf8(MIC_LEVEL_PREFIX) + QString::number(static_cast<long long>(percent)) +
           QStringLiteral("%");
}

MicTestTask::MicTestTask(std::optional<int> device, double seconds, engine::ModelPtr model)
    : signals_(_adopt(new MicTestSignals)), _device(device), _seconds(seconds),
      _model(std::move(model)) {}

void MicTestTask::run() {
    try {
        const portaudio_lib::Api* api = nullptr;
        try {
            // A DeviceError from obtaining the sound library is reported with its bare message;
            // errors from opening or reading the input reach the outer handler, which puts the
            // kind in front.
            api = &devices::_sd();
        } catch (const devices::DeviceError& missing) {
            _emit(&MicTestSignals::failed, qs(missing.what()),
                  errors::failure_of(std::current_exception()));
            return;
        }
        const double wanted = static_cast<double>(transcribe::SAMPLE_RATE) * _seconds;
        // Zero or negative seconds ask for no samples: the loop is skipped and the run ends with
        // the "no data" text.
        const long long needed = wanted > 0 ? static_cast<long long>(wanted) : 0;
        std::string buffer;
        {
            portaudio_lib::BlockingInput input(*api, _device, 1, transcribe::SAMPLE_RATE,
                                               transcribe::BLOCK_SAMPLES);
            long long count = 0;
            while (count < needed) {
                const std::string block = input.read(transcribe::BLOCK_SAMPLES);
                buffer += block;
                // Counts samples, not bytes: one channel at two bytes a sample, so a block of 3200
                // bytes adds 1600. Blocks are added whole, so the buffer may run past `needed`.
                count += static_cast<long long>(block.size() / 2);
            }
            // The input is released before recognition begins, so the device is not held while the
            // model works.
            input.close();
        }
        if (buffer.empty()) {
            _emit(&MicTestSignals::result, QString::fromUtf8(MIC_NO_DATA));
            return;
        }
        // The level goes out first and does not wait for recognition; with a model a second
        // `result` follows.
        _emit(&MicTestSignals::result, _level_text(transcribe::pcm_peak(buffer)));
        if (!_model)
            return;
        const std::string text = transcribe::recognize_pcm(_model, buffer, transcribe::SAMPLE_RATE);
        if (!text.empty())
            _emit(&MicTestSignals::result, QString::fromUtf8(MIC_HEARD_OPEN) + qs(text) +
                                               QString::fromUtf8(MIC_HEARD_CLOSE));
        else
            _emit(&MicTestSignals::result, QString::fromUtf8(MIC_NO_SPEECH));
    } catch (...) {
        _report_failure(&MicTestSignals::failed, std::current_exception());
    }
}

// ---- Model download ----------------------------------------------------------------------

ModelDownloadTask::ModelDownloadTask(std::optional<fs::path> model_dir_, std::string lang_,
                                     std::string size_, Event stop, bool replace_)
    : signals_(_adopt(new ModelDownloadSignals)), model_dir(std::move(model_dir_)),
      lang(std::move(lang_)), size(std::move(size_)),
      stop_event(stop ? std::move(stop) : new_event()), replace(replace_), started(wall_clock_s()) {
}

void ModelDownloadTask::run() {
    try {
        // Unlike a model load, the stop flag here is not the task's own _cancelled: a receiver
        // that dies only silences the reports, while the download goes on until it ends or
        // stop_event is set.
        const auto progress = _guarded(&ModelDownloadSignals::progress);
        const models::DownloadProgress callback = [progress](std::int64_t got, std::int64_t total) {
            progress(static_cast<qint64>(got), static_cast<qint64>(total));
        };
        models::download_model(lang, size, as_dirs(model_dir), callback, stop_event.get(), replace);
        _emit(&ModelDownloadSignals::done, qs(lang));
    } catch (const models::DownloadCancelled&) {
        _emit(&ModelDownloadSignals::cancelled);
    } catch (...) {
        _report_failure(&ModelDownloadSignals::failed, std::current_exception());
    }
}

// ---- Update check ------------------------------------------------------------------------

UpdateCheckTask::UpdateCheckTask(std::string current_version_, double timeout_,
                                 updater::JsonGetter get_json)
    : signals_(_adopt(new UpdateCheckSignals)), current_version(std::move(current_version_)),
      timeout(timeout_), _get_json(std::move(get_json)) {}

void UpdateCheckTask::run() {
    try {
        const std::optional<updater::Release> latest =
            updater::fetch_latest(current_version, timeout, _get_json);
        // An empty optional is a successful answer too and goes out through `done`, not `failed`.
        _emit(&UpdateCheckSignals::done, latest);
    } catch (...) {
        // Without the kind: this failure's text is the message alone.
        _report_failure(&UpdateCheckSignals::failed, std::current_exception(), false);
    }
}

// ---- File transcription ------------------------------------------------------------------

FileTranscribeTask::FileTranscribeTask(fs::path source_, std::string lang_,
                                       std::optional<std::string> size_, Event stop,
                                       engine::ModelPtr model_)
    : signals_(_adopt(new FileTranscribeSignals)), source(std::move(source_)),
      lang(std::move(lang_)), size(std::move(size_)),
      stop_event(stop ? std::move(stop) : new_event()), model(std::move(model_)) {}

void FileTranscribeTask::run() {
    try {
        const auto progress = _guarded(&FileTranscribeSignals::progress);
        transcribe::TranscribeOptions options;
        options.lang = lang;
        options.size = size;
        options.output = std::nullopt;
        options.model = model;
        // A bare pointer is enough, as the task holds the event and outlives its own run.
        options.stop_event = stop_event.get();
        // The answer of the guarded call is dropped, so a lost receiver does not end the
        // transcription; only stop_event does.
        options.on_progress = [progress](std::int64_t done, std::int64_t total) {
            progress(static_cast<qint64>(done), static_cast<qint64>(total));
        };
        options.words = true;
        const transcribe::Result result = transcribe::transcribe(source, options);
        _emit(&FileTranscribeSignals::finished, result);
    } catch (const transcribe::TranscribeCancelled&) {
        _emit(&FileTranscribeSignals::cancelled);
    } catch (...) {
        _report_failure(&FileTranscribeSignals::failed, std::current_exception());
    }
}

// ---- Recording ---------------------------------------------------------------------------

MicTask::MicTask(engine::ModelPtr model, std::optional<int> device, Event stop, Event pause,
                 std::unique_ptr<audio_sink::AudioSink> sink, std::string source_,
                 devices::DeviceSpec system_device, std::unique_ptr<take_journal::Journal> journal)
    : signals_(_adopt(new MicSignals)), _model(std::move(model)), _device(device),
      stop_event(stop ? std::move(stop) : new_event()), pause_event(std::move(pause)),
      _sink(std::move(sink)), source(std::move(source_)), _system_device(std::move(system_device)),
      _journal(std::move(journal)) {}

// Moves the journal and the recording sink into the writer, leaving both members empty. The early
// return keeps a second call from replacing the writer with one that has neither.
void MicTask::_start_writer() {
    if (_writer)
        return;
    take_writer::Listener listener;
    // The writer may outlive the task: it reaches the task only while the task is there.
    const std::weak_ptr<Worker> weak = weak_from_this();
    // A strong handle here would form a ring, as the task holds the writer and the writer holds
    // this listener; neither would ever be freed.
    listener.recording_failed = [weak](const fs::path& part, const std::error_code& error,
                                       double seconds) {
        if (const auto self = std::static_pointer_cast<MicTask>(weak.lock()))
            self->_emit(&MicSignals::recording_failed, qs(part.string()), error.value(),
                        qs(error.message()), seconds);
    };
    listener.journal_failed = [weak](const fs::path& journal, const std::error_code& error) {
        if (const auto self = std::static_pointer_cast<MicTask>(weak.lock()))
            self->_emit(&MicSignals::journal_failed, qs(journal.string()), error.value(),
                        qs(error.message()));
    };
    _writer = std::make_shared<take_writer::TakeWriter>(std::move(_journal), std::move(_sink),
                                                        std::move(listener));
}

void MicTask::_keep(const transcribe::SpeechEvent& event) {
    if (!_writer)
        return;
    // Only a FINAL event closes a phrase; an event of any other kind is taken as the current state
    // of the phrase still being heard.
    if (event.kind == transcribe::FINAL)
        _writer->phrase(event.text);
    else
        _writer->hearing(event.text);
}

// A single-source stream gives no source name with its level, so the task's own is added; both
// forms thus report through the same level_source signal.
void MicTask::_level(double rms) {
    _emit(&MicSignals::level_source, rms, qs(source));
}

void MicTask::_level_source(double rms, const std::string& from) {
    _emit(&MicSignals::level_source, rms, qs(from));
}

// Called before the closing signal, so part_path is settled when a listener reads it. Nothing may
// escape: run() also calls this inside its catch block, where a throw would lose the failure still
// to be reported.
void MicTask::_close_recording() noexcept {
    try {
        if (_writer)
            part_path = _writer->close_recording(CLOSE_WAIT);
    } catch (...) {
        part_path.reset();
    }
}

// Needs _start_writer and a filled `capture` beforehand. Any source text other than "system" and
// "both" opens the microphone.
transcribe::EventStreamPtr MicTask::_open_stream() {
    // What every source's stream is given alike.
    const auto common = [this](auto& options) {
        options.stop_event = stop_event.get();
        // Null when the starter gave no pause event; unlike the stop event, it gets no
        // replacement.
        options.pause_event = pause_event.get();
        options.words = true;
        // Points into the optional, so `capture` must not be reset or filled again while the
        // stream lives.
        options.capture = &*capture;
        // The callback holds its own handle, so the writer stays alive for as long as the stream
        // can deliver sound.
        if (const std::shared_ptr<take_writer::TakeWriter> writer = _writer)
            options.record = [writer](std::string_view pcm) { writer->sound(pcm); };
    };
    if (source == "system") {
        transcribe::SystemOptions options;
        options.device = _system_device;
        options.on_level = [this](double rms) { _level(rms); };
        common(options);
        return transcribe::iter_system(_model, std::move(options));
    }
    if (source == "both") {
        transcribe::BothOptions options;
        options.mic_device = _device;
        options.system_device = _system_device;
        options.on_level = [this](double rms, const std::string& from) {
            _level_source(rms, from);
        };
        common(options);
        return transcribe::iter_both(_model, std::move(options));
    }
    transcribe::MicOptions options;
    options.device = _device;
    options.on_level = [this](double rms) { _level(rms); };
    common(options);
    return transcribe::iter_mic(_model, std::move(options));
}

void MicTask::run() {
    // Declared outside the try so that the handler can release the input too.
    transcribe::EventStreamPtr stream;
    try {
        capture.emplace();
        _start_writer();
        if (device_setting) {
            try {
                _device = devices::resolve_device(*device_setting);
            } catch (const devices::DeviceError&) {
                // A setting that cannot be resolved also drops the device given to the
                // constructor; the default input is used instead of failing the take.
                _device.reset();
            }
        }
        stream = _open_stream();
        const bool both = source == "both";
        while (std::optional<transcribe::SpeechEvent> event = stream->next()) {
            // Kept before it is reported, so the phrase reaches the writer even when the emit
            // below finds nobody listening.
            _keep(*event);
            const bool heard =
                both ? _emit(&MicSignals::recognized_source, qs(event->kind), qs(event->text),
                             qs(event->source))
                     : _emit(&MicSignals::recognized, qs(event->kind), qs(event->text));
            if (!heard) {
                // Nobody listens: release the input, keep the audio and the text, say nothing
                // more.
                stream.reset();
                _close_recording();
                return;
            }
        }
        // The stream goes first: it feeds the writer and fills `capture`, so both must be finished
        // with before the recording is closed and the capture is sent.
        stream.reset();
        _close_recording();
        _emit(&MicSignals::finished, *capture);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        stream.reset();
        _close_recording();
        _report_failure(&MicSignals::failed, failure);
    }
}

// ---- Completing interrupted takes -----------------------------------------------------------

RecoverTask::RecoverTask(std::vector<fs::path> places, std::optional<fs::path> history_db,
                         std::optional<std::string> postprocess)
    : signals_(_adopt(new RecoverSignals)), _places(std::move(places)),
      _history_db(std::move(history_db)), _postprocess(std::move(postprocess)) {}

void RecoverTask::run() {
    // A file job of an earlier run that was killed left its converted copy behind.
    transcribe::_remove_orphaned_copies();
    try {
        const take_recovery::Found found = take_recovery::find_leftovers(_places);
        // Nothing left behind means no signal at all, so a listener cannot count on `done` after
        // every run.
        if (found.takes.empty() && found.unfinished_saves.empty() && found.strays.empty())
            return;
        _emit(&RecoverSignals::done, take_recovery::complete(found, _history_db, _postprocess));
    } catch (...) {
        // complete() reports its own failures in what it answers; this keeps the run quiet.
    }
}

} // namespace orthavel::qt_workers
