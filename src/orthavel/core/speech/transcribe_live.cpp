// Live recognition: the one loop over blocks of PCM, the microphone and system-audio
// streams, the combined recording on two threads, and the console wrappers.
#include "orthavel/core/speech/transcribe.h"

#include "orthavel/core/platform/bench_probe.h"
#include "orthavel/core/platform/brand.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/audio/system_capture.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/speech/postprocess.h"
#include "orthavel/core/text/errors.h"
#include "orthavel/core/text/utf8text.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orthavel::transcribe {

// A null flag gives an empty test, which the loops check before they call it, so no flag means the
// condition never holds. Otherwise the test keeps the bare pointer, and the flag must outlive the
// stream.
FlagTest flag_of(const StopFlag* flag) {
    if (!flag)
        return {};
    return [flag] { return flag->load(); };
}

// ---- The live loop ---------------------------------------------------------------------

namespace {

// Works only when pulled: each next() reads blocks on the caller's thread until one event is
// ready. The recognizer is made at the first pull, so a failure to make it comes out of next(),
// not out of the constructor.
class RecognizeStream final : public EventStream {
public:
    RecognizeStream(engine::ModelPtr model, BlockReader read, LoopOptions options)
        : _model(std::move(model)), _read(std::move(read)), _o(std::move(options)),
          _renewal(_o.sample_rate) {}

    std::optional<SpeechEvent> next() override {
        // This test stands before the one for the ended state because a failed source leaves both
        // set: the flushed phrase went out last time and the failure is due now. The exchange
        // empties it, so the call after that gives nullopt.
        if (_failure)
            std::rethrow_exception(std::exchange(_failure, nullptr));
        if (_state == State::ended)
            return std::nullopt;
        try {
            return step();
        } catch (...) {
            // A throw is final: the recognizer is released and a later next() gives nullopt
            // instead of going on with a half-fed engine.
            end();
            throw;
        }
    }

private:
    enum class State { created, running, ended };

    std::optional<SpeechEvent> step() {
        if (_state == State::created) {
            _rec = engine::new_recognizer(_model, static_cast<float>(_o.sample_rate), _o.words);
            if (!_rec)
                throw errors::RuntimeError("Failed to create a recognizer",
                                           errors::Cause::model_cannot_load);
            _last_partial.clear();
            _state = State::running;
        }
        // The stop is tested between blocks, so it takes effect once the running read returns.
        // Leaving the loop leads to the flush below, and the words spoken just before the stop are
        // kept.
        while (!(_o.stop_event && _o.stop_event())) {
            std::string block;
            try {
                block = _read();
            } catch (...) {
                if (_o.interrupted && _o.interrupted())
                    break; // Ctrl+C while waiting for audio: a stop with the flush
                // A source that failed: the phrase heard so far still comes, the failure next.
                _failure = std::current_exception();
                break;
            }
            // An empty block is not the end of the input. The loop goes round and tests the stop
            // again, so only a stop or a throwing reader ends the take.
            if (block.empty())
                continue;
            // Blocks are still read during a pause and then dropped, so the source does not pile
            // up old sound. Paused time reaches neither the level display, the recording, the
            // engine nor audio_s.
            if (_o.pause_event && _o.pause_event())
                continue;
            if (_o.on_level) {
                try {
                    _o.on_level(pcm_rms(block));
                } catch (const std::exception&) {
                    // A level display never ends a take.
                }
            }
            // Samples are 16-bit mono, two bytes each: a block of 8000 bytes at 16000 Hz is 4000
            // samples and adds 0.25 s.
            if (_o.capture)
                _o.capture->audio_s +=
                    static_cast<double>(block.size() / 2) / static_cast<double>(_o.sample_rate);
            if (_o.sink) {
                try {
                    // The recording gets the block before the engine does, so it holds the sound
                    // even when recognition fails on it. Only a system_error is absorbed here;
                    // another exception ends the stream.
                    _o.sink(block);
                } catch (const std::system_error& e) {
                    // The sink is emptied before the report, so later blocks skip this branch and
                    // the error is told once.
                    _o.sink = {}; // the recording ends here; recognition goes on
                    if (_o.on_sink_error) {
                        try {
                            _o.on_sink_error(e);
                        } catch (const std::exception&) {
                            // Telling of it never ends a take.
                        }
                    }
                }
            }
            const int answer =
                engine::accept(_rec.get(), block.data(), static_cast<int>(block.size()));
            if (answer < 0)
                throw std::runtime_error("Failed to process waveform");
            if (answer == 1) {
                _renewal.accepted(block);
            } else {
                // Renewal is considered only while a phrase is still open. Text it hands back
                // closes that phrase and goes out as a FINAL; an empty text falls through to the
                // partial below.
                if (auto text = _renewal.renew_if_due(_rec.get(), _o.capture, block);
                    text && !text->empty()) {
                    _last_partial.clear();
                    if (_o.capture)
                        _o.capture->add_segment(*text);
                    return event(FINAL, std::move(*text));
                }
            }
            if (answer == 1) {
                std::string text = _take_result(_rec.get(), _o.capture);
                // Cleared even when the result is empty. Otherwise a next phrase starting with the
                // same words, such as "yes" after "yes", would look like a repeated partial and
                // not be shown.
                _last_partial.clear();
                if (!text.empty()) {
                    if (_o.capture)
                        _o.capture->add_segment(text);
                    return event(FINAL, std::move(text));
                }
                continue;
            }
            std::string hypothesis = _read_partial(engine::partial_result(_rec.get()));
            // The engine is asked after every block, but an unchanged hypothesis is not sent
            // again: three blocks that all give "hello" make one event.
            if (!hypothesis.empty() && hypothesis != _last_partial) {
                _last_partial = hypothesis;
                bench_probe::partial_returned(hypothesis);
                return event(PARTIAL, std::move(hypothesis));
            }
        }
        // Reached after a stop, an interrupted read or a failed source. The last argument asks for
        // the flush of what the engine still holds.
        std::string text = _take_result(_rec.get(), _o.capture, true);
        end();
        // With no text left there is nothing to deliver first, so a source failure is thrown at
        // once. With text, the FINAL goes out now and the failure waits in _failure for the next
        // call.
        if (text.empty()) {
            if (_failure)
                std::rethrow_exception(std::exchange(_failure, nullptr));
            return std::nullopt;
        }
        if (_o.capture)
            _o.capture->add_segment(text);
        return event(FINAL, std::move(text));
    }

    SpeechEvent event(std::string_view kind, std::string text) const {
        return SpeechEvent{std::string(kind), std::move(text), _o.source};
    }

    // May run twice, as when the rethrow above passes through next(); the second run changes
    // nothing.
    void end() {
        _state = State::ended;
        _rec.reset();
    }

    engine::ModelPtr _model;
    BlockReader _read;
    LoopOptions _o;
    State _state = State::created;
    engine::RecognizerPtr _rec;
    std::string _last_partial;
    // Built from _o.sample_rate, so it must stay declared after _o.
    EngineRenewal _renewal;
    // The source's failure, given after the phrase it cut short.
    std::exception_ptr _failure;
};

template <typename Device>
LoopOptions loop_options(const LiveOptions<Device>& o, const char* source) {
    LoopOptions loop;
    loop.sample_rate = o.sample_rate;
    const StopFlag* stop = o.stop_event;
    const StopFlag* interrupt = o.interrupt;
    // Either flag ends the take in the same way, with the flush. With neither given the test stays
    // empty and the loop runs until its source fails.
    if (stop || interrupt)
        loop.stop_event = [stop, interrupt] {
            return (stop && stop->load()) || (interrupt && interrupt->load());
        };
    loop.pause_event = flag_of(o.pause_event);
    loop.on_level = o.on_level;
    loop.words = o.words;
    loop.capture = o.capture;
    // A record function wins over a sink when both are given. The sink is held by bare pointer and
    // must outlive the stream.
    if (o.record)
        loop.sink = o.record;
    else if (audio_sink::AudioSink* sink = o.sink)
        loop.sink = [sink](std::string_view pcm) { sink->write(pcm); };
    loop.on_sink_error = o.on_sink_error;
    loop.source = source;
    // Only the interrupt counts here, not the ordinary stop: a read that throws after stop_event
    // was set is still reported as a failure.
    loop.interrupted = flag_of(interrupt);
    return loop;
}

const char* const PORTAUDIO_MISSING =
    "Для записи с микрофона нужен компонент захвата звука PortAudio. "
    "Установите его: sudo apt install libportaudio2";

// Turns a missing library into a StopRequest that carries the text for the user, with the loader's
// own exception nested inside it.
const portaudio_lib::Api& audio_library() {
    try {
        return portaudio_lib::api();
    } catch (const dynlib::LibraryMissing&) {
        std::throw_with_nested(
            errors::StopRequest(PORTAUDIO_MISSING, errors::Cause::library_missing));
    }
}

// Not owned. It is read when a system source opens, at the first next(), so changing it later does
// not affect a stream already running.
std::atomic<const system_capture::LoopbackVariant*> g_loopback{nullptr};

std::unique_ptr<system_capture::SystemStream> open_system(const devices::DeviceSpec& device,
                                                          int sample_rate, int block) {
    if (const system_capture::LoopbackVariant* variant = g_loopback.load())
        return std::make_unique<system_capture::SystemStream>(*variant, device, sample_rate, block);
    return std::make_unique<system_capture::SystemStream>(device, sample_rate, block);
}

// A live audio source, opened when its stream is first pulled: one read per block, and a
// close that never fails.
class LiveSource {
public:
    virtual ~LiveSource() = default;
    virtual std::string read() = 0;
    virtual void close() noexcept = 0;
    // Seconds of sound the source had to drop because it was not read in time.
    virtual double lost_seconds() const { return 0.0; }
};

class MicSource final : public LiveSource {
public:
    // One channel, which the loop's count of two bytes per sample relies on.
    MicSource(const portaudio_lib::Api& api, std::optional<int> device, int sample_rate, int block)
        : _input(api, device, 1, static_cast<double>(sample_rate),
                 static_cast<unsigned long>(block)),
          _frames(static_cast<unsigned long>(block)) {}
    std::string read() override { return _input.read(_frames); }
    void close() noexcept override { _input.close(); }
    double lost_seconds() const override { return _input.lost_seconds(); }

private:
    portaudio_lib::BlockingInput _input;
    unsigned long _frames;
};

class SystemSource final : public LiveSource {
public:
    SystemSource(const devices::DeviceSpec& device, int sample_rate, int block)
        : _input(open_system(device, sample_rate, block)), _block(block) {}
    std::string read() override { return _input->read(_block); }
    void close() noexcept override { _input->close(); }
    double lost_seconds() const override { return _input->lost_seconds(); }

private:
    std::unique_ptr<system_capture::SystemStream> _input;
    int _block;
};

using SourceOpener = std::function<std::unique_ptr<LiveSource>()>;

// Opens the source at the first next(), runs the loop over it, and closes the source as
// soon as the loop has ended, failed or been dropped.
class SourceStream final : public EventStream {
public:
    // The capture pointer is kept apart because next() moves _options into the loop, while
    // finish() still needs it afterwards. It must stay declared after _options, from which it is
    // read.
    SourceStream(engine::ModelPtr model, SourceOpener open, LoopOptions loop)
        : _model(std::move(model)), _open(std::move(open)), _options(std::move(loop)),
          _capture(_options.capture) {}
    ~SourceStream() override { finish(); }

    std::optional<SpeechEvent> next() override {
        if (_done)
            return std::nullopt;
        try {
            if (!_loop) {
                // If opening throws, finish() marks the stream done, so a later next() gives
                // nullopt and does not try the device again.
                _source = _open();
                LiveSource* source = _source.get();
                _loop = _recognize_stream(
                    _model, [source] { return source->read(); }, std::move(_options));
            }
            std::optional<SpeechEvent> e = _loop->next();
            if (!e)
                finish();
            return e;
        } catch (...) {
            finish();
            throw;
        }
    }

private:
    // Runs at the end, on a failure and again in the destructor. The source is gone after the
    // first run, so its lost seconds are added once; they are in the capture only when the stream
    // has finished or been dropped.
    void finish() noexcept {
        _done = true;
        _loop.reset(); // its reader points at the source
        if (_source) {
            _source->close();
            if (_capture)
                _capture->lost_s += _source->lost_seconds();
        }
        _source.reset();
    }

    engine::ModelPtr _model;
    SourceOpener _open;
    LoopOptions _options;
    Capture* _capture;
    bool _done = false;
    std::unique_ptr<LiveSource> _source;
    EventStreamPtr _loop;
};

} // namespace

EventStreamPtr _recognize_stream(engine::ModelPtr model, BlockReader read, LoopOptions options) {
    return std::make_unique<RecognizeStream>(std::move(model), std::move(read), std::move(options));
}

// Opens nothing yet: the library and the device are first touched in the first next(), and their
// failures come from there. The opener copies its three values and does not refer to the options.
EventStreamPtr iter_mic(engine::ModelPtr model, MicOptions options) {
    auto open = [device = options.device, rate = options.sample_rate,
                 block = options.block]() -> std::unique_ptr<LiveSource> {
        return std::make_unique<MicSource>(audio_library(), device, rate, block);
    };
    return std::make_unique<SourceStream>(std::move(model), std::move(open),
                                          loop_options(options, "mic"));
}

// Null brings back the ordinary loopback. The variant is not copied here, so it must stay alive
// while streams may still open with it.
void _set_loopback_for_tests(const system_capture::LoopbackVariant* variant) {
    g_loopback.store(variant);
}

EventStreamPtr iter_system(engine::ModelPtr model, SystemOptions options) {
    auto open = [device = options.device, rate = options.sample_rate,
                 block = options.block]() -> std::unique_ptr<LiveSource> {
        return std::make_unique<SystemSource>(device, rate, block);
    };
    return std::make_unique<SourceStream>(std::move(model), std::move(open),
                                          loop_options(options, "system"));
}

// ---- Failure texts ---------------------------------------------------------------------

std::string _failure_text(std::exception_ptr error) {
    // Rethrows to sort the failure by its type, so the pointer must not be null. StopRequest is
    // tried first because its message is given as it stands, without the treatment other
    // exceptions get.
    try {
        std::rethrow_exception(std::move(error));
    } catch (const errors::StopRequest& e) {
        return e.message();
    } catch (const std::exception& e) {
        return errors::kind_and_message(e);
    } catch (...) {
        return "Exception: unknown error";
    }
}

// ---- Combined microphone and system audio ----------------------------------------------

namespace {

// These two also index captures, done and _threads, so they must stay 0 and 1.
constexpr int MIC = 0;
constexpr int SYSTEM = 1;
// Allowed for each side in turn: two stuck workers hold up the cleanup for about 2 s.
constexpr std::chrono::milliseconds JOIN_WAIT{1000};

// A side queues its events, then an error if it failed, then its end. The error must come before
// the end, because the reader stops taking items once it has counted both ends.
struct Item {
    enum class Kind { event, error, end } kind;
    SpeechEvent event = {"", ""};
    std::string text = {};
    int side = MIC;
    // What failed, for an error.
    errors::Cause cause = errors::Cause::unknown;
};

// Everything the workers touch lives here, kept alive by the workers themselves; the
// caller's own objects are reached only through the fence, which is closed for good when
// the stream is cleaned up.
struct BothShared {
    // Guards items and done. The one condition variable serves two waits: take() for an item and
    // cleanup() for a side's done.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Item> items;
    // One for each side, written by its worker without a lock. The reader may look at it only
    // after it has taken that side's end marker.
    Capture captures[2];
    bool done[2] = {false, false};
    std::atomic<bool> stop{false};

    // Held while a callback or the sink runs. Calls from the two sides therefore never overlap,
    // and closing the fence waits for a call in progress.
    std::mutex fence;
    bool open = true;
    StopFlag* caller_stop = nullptr;
    const StopFlag* caller_pause = nullptr;
    SourceLevelFn on_level;
    audio_sink::AudioSink* sink = nullptr;
    SinkErrorFn on_sink_error;
    BlockWriter record;

    void put(Item item) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        ready.notify_all();
    }
};

// Copied into each thread. The three caller-given hooks are noted here as flags, so a worker can
// set up its loop without reading the caller's pointers.
struct SideSettings {
    int side;
    engine::ModelPtr model;
    std::optional<int> mic_device;
    devices::DeviceSpec system_device;
    int sample_rate;
    int block;
    bool words;
    bool has_pause;
    bool has_level;
    bool has_sink;
};

void name_this_thread(const char* name) {
#if defined(__linux__)
    // Linux takes at most 15 characters and refuses a longer name; the thread then keeps its old
    // one, and nothing else depends on it.
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

// Each function holds a share of the state, so a worker left running after the stream is gone
// still has valid memory behind it. No interrupted test is set, so a read that throws counts as a
// failure.
LoopOptions side_loop_options(const std::shared_ptr<BothShared>& s, const SideSettings& st) {
    LoopOptions loop;
    loop.sample_rate = st.sample_rate;
    loop.stop_event = [s] {
        // The stream's own stop is tested first and without the fence. It is what ends a detached
        // worker, since the caller's flag is out of reach once the fence is closed.
        if (s->stop.load())
            return true;
        std::lock_guard lock(s->fence);
        return s->open && s->caller_stop && s->caller_stop->load();
    };
    if (st.has_pause)
        loop.pause_event = [s] {
            std::lock_guard lock(s->fence);
            // No null test is needed: this function is installed only when has_pause says the flag
            // was given.
            return s->open && s->caller_pause->load();
        };
    const std::string source = st.side == MIC ? "mic" : "system";
    if (st.has_level)
        loop.on_level = [s, source](double rms) {
            std::lock_guard lock(s->fence);
            if (s->open)
                s->on_level(rms, source);
        };
    loop.words = st.words;
    loop.capture = &s->captures[st.side];
    // Only the system side is recorded; microphone sound goes to recognition alone. As in the
    // single streams, record wins over sink.
    if (st.side == SYSTEM && st.has_sink) {
        loop.sink = [s](std::string_view pcm) {
            std::lock_guard lock(s->fence);
            if (!s->open)
                return;
            if (s->record)
                s->record(pcm);
            else
                s->sink->write(pcm);
        };
        // Takes the fence again without a deadlock: the loop calls this after the exception has
        // left the sink function, whose lock was released on the way out.
        loop.on_sink_error = [s](const std::system_error& error) {
            std::lock_guard lock(s->fence);
            if (s->open && s->on_sink_error)
                s->on_sink_error(error);
        };
    }
    loop.source = source;
    return loop;
}

void run_side(const std::shared_ptr<BothShared>& s, const SideSettings& st) {
    // "<product>-mic" and "<product>-system", after the product's name.
    const std::string thread_name = QString::fromStdString(brand::NAME()).toLower().toStdString() +
                                    (st.side == MIC ? "-mic" : "-system");
    name_this_thread(thread_name.c_str());
    std::exception_ptr failure;
    try {
        // The microphone's missing library is a failure like any other here, not a stop.
        SourceOpener open = [&st]() -> std::unique_ptr<LiveSource> {
            if (st.side == MIC)
                return std::make_unique<MicSource>(portaudio_lib::api(), st.mic_device,
                                                   st.sample_rate, st.block);
            return std::make_unique<SystemSource>(st.system_device, st.sample_rate, st.block);
        };
        // Lives inside the try block, so the source is closed and the lost seconds are in the
        // capture before the error and end items are queued.
        SourceStream events(st.model, std::move(open), side_loop_options(s, st));
        while (auto e = events.next())
            s->put({Item::Kind::event, std::move(*e)});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        s->put({Item::Kind::error,
                {"", ""},
                _failure_text(failure),
                st.side,
                errors::failure_of(failure).cause});
    s->put({Item::Kind::end, {"", ""}, {}, st.side});
}

// Both sides heard the same stretch of time, so durations take the larger value: 60.0 s and 58.5 s
// give 60.0. Word counts and confidence sums add up, which keeps the average weighted: 10 words
// with 9.0 and 30 with 24.0 give 33.0 / 40 = 0.825. Segments and timed words are appended side by
// side in the order the sides end, not sorted by time.
void merge_into(Capture& into, const Capture& side) {
    into.audio_s = std::max(into.audio_s, side.audio_s);
    into.lost_s = std::max(into.lost_s, side.lost_s);
    into.segments.insert(into.segments.end(), side.segments.begin(), side.segments.end());
    into.words += side.words;
    into.conf_sum += side.conf_sum;
    into.timed.insert(into.timed.end(), side.timed.begin(), side.timed.end());
}

// One thread for each side feeds a single queue, and next() hands its events on in order of
// arrival. The threads start at the first next(), so a stream never pulled has nothing to clean
// up.
class BothStream final : public EventStream {
public:
    BothStream(engine::ModelPtr model, BothOptions options)
        : _model(std::move(model)), _o(std::move(options)) {}

    ~BothStream() override {
        if (_state == State::running)
            cleanup();
    }

    std::optional<SpeechEvent> next() override {
        if (_state == State::ended)
            return std::nullopt;
        try {
            if (_state == State::created)
                start();
            while (_remaining > 0) {
                Item item = take();
                switch (item.kind) {
                case Item::Kind::event:
                    return std::move(item.event);
                case Item::Kind::error:
                    // A failed side does not end the take. Its error is kept until both sides have
                    // ended, and the other side's phrases still come through.
                    _errors.push_back({std::move(item.text), item.cause});
                    break;
                case Item::Kind::end:
                    --_remaining;
                    if (_o.capture) {
                        // The worker wrote its capture before this marker, under the queue lock.
                        std::lock_guard lock(_shared->mutex);
                        merge_into(*_o.capture, _shared->captures[item.side]);
                    }
                    break;
                }
            }
        } catch (...) {
            if (_state == State::running)
                cleanup();
            _state = State::ended;
            throw;
        }
        cleanup();
        _state = State::ended;
        // Only the error that arrived first is thrown, with its own text and cause. A microphone
        // failure comes as this type too.
        if (!_errors.empty())
            throw system_capture::SystemCaptureError(_errors.front().first, _errors.front().second);
        return std::nullopt;
    }

private:
    enum class State { created, running, ended };

    void start() {
        _shared = std::make_shared<BothShared>();
        _shared->caller_stop = _o.stop_event;
        _shared->caller_pause = _o.pause_event;
        _shared->on_level = _o.on_level;
        _shared->sink = _o.sink;
        _shared->on_sink_error = _o.on_sink_error;
        _shared->record = _o.record;
        // Set before the threads start, so that a throw further down still leads to cleanup().
        // Destroying a std::thread that is still joinable would terminate the program.
        _state = State::running;
        // Counts end markers, one from each side.
        _remaining = 2;
        for (int side : {MIC, SYSTEM}) {
            SideSettings st{side,
                            _model,
                            _o.mic_device,
                            _o.system_device,
                            _o.sample_rate,
                            _o.block,
                            _o.words,
                            _o.pause_event != nullptr,
                            static_cast<bool>(_o.on_level),
                            _o.sink != nullptr || static_cast<bool>(_o.record)};
            try {
                _threads[side] = std::thread([s = _shared, st] {
                    try {
                        run_side(s, st);
                    } catch (...) {
                        // Out of memory for the queue itself: nothing left to report with.
                    }
                    {
                        // Set after run_side() has returned, so when cleanup() sees it the join
                        // that follows is short.
                        std::lock_guard lock(s->mutex);
                        s->done[st.side] = true;
                    }
                    s->ready.notify_all();
                });
            } catch (const std::system_error&) {
                // A side whose thread cannot start has failed like any other.
                _shared->put({Item::Kind::error,
                              {"", ""},
                              _failure_text(std::current_exception()),
                              side,
                              errors::failure_of(std::current_exception()).cause});
                _shared->put({Item::Kind::end, {"", ""}, {}, side});
                std::lock_guard lock(_shared->mutex);
                _shared->done[side] = true;
            }
        }
    }

    Item take() {
        std::unique_lock lock(_shared->mutex);
        _shared->ready.wait(lock, [this] { return !_shared->items.empty(); });
        Item item = std::move(_shared->items.front());
        _shared->items.pop_front();
        return item;
    }

    // Sets the caller's own stop flag too, even after an ordinary end, so it must be cleared
    // before it is used for another take. Both flags are set before the first wait, which lets the
    // two workers wind down at the same time.
    void cleanup() noexcept {
        if (_o.stop_event)
            _o.stop_event->store(true);
        _shared->stop.store(true);
        for (int side : {MIC, SYSTEM}) {
            std::thread& t = _threads[side];
            if (!t.joinable())
                continue;
            bool finished = false;
            {
                std::unique_lock lock(_shared->mutex);
                // std::thread has no join with a time limit, so the wait is on done instead.
                finished =
                    _shared->ready.wait_for(lock, JOIN_WAIT, [&] { return _shared->done[side]; });
            }
            if (finished)
                t.join();
            else
                t.detach(); // it ends when its loop sees the stop; its output is never read
        }
        // From here on no worker reaches the caller's flags, callback or sink.
        std::lock_guard lock(_shared->fence);
        _shared->open = false;
        // A detached worker may keep the shared state alive for longer; emptying the functions
        // here releases what they captured right away. The closed fence keeps workers from calling
        // the emptied ones.
        _shared->on_level = {};
        _shared->on_sink_error = {};
        _shared->record = {};
    }

    engine::ModelPtr _model;
    BothOptions _o;
    State _state = State::created;
    std::shared_ptr<BothShared> _shared;
    std::thread _threads[2];
    int _remaining = 0;
    // Each failed side's text and what failed.
    std::vector<std::pair<std::string, errors::Cause>> _errors;
};

} // namespace

EventStreamPtr iter_both(engine::ModelPtr model, BothOptions options) {
    return std::make_unique<BothStream>(std::move(model), std::move(options));
}

// ---- Console live transcription ----------------------------------------------------------

namespace {

// Global because a signal handler gets no context of its own, so console takes running at once
// would share it. The assertion below matters because a handler may touch only atomics that are
// lock-free.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_console_interrupt(int) {
    g_interrupted.store(true);
}

// Ctrl+C ends the take for as long as it runs; the previous handler comes back after.
class InterruptScope {
public:
    // The flag is cleared before the handler is in place.
    InterruptScope() : _handling((g_interrupted.store(false), on_console_interrupt)) {}

private:
    console::InterruptScope _handling;
};

template <typename Device, typename Open>
std::string run_console(const ConsoleOptions<Device>& o, Open open) {
    // Declared before the stream, so it is destroyed after it: the handler stays in place until
    // the source has been closed.
    InterruptScope interrupt;
    LiveOptions<Device> live;
    live.device = o.device;
    live.stop_event = o.stop_event;
    live.pause_event = o.pause_event;
    live.words = o.words;
    live.capture = o.capture;
    live.interrupt = &g_interrupted;
    EventStreamPtr events = open(std::move(live));
    std::vector<std::string> texts;
    while (auto e = events->next()) {
        if (o.on_event)
            o.on_event(*e);
        if (e->kind == FINAL) {
            console::write(console::Stream::out, "\n" + e->text + "\n");
            texts.push_back(e->text);
        } else {
            // Returns to the start of the line and erases it, so each partial overwrites the one
            // before. A final starts with a line break and stays on the screen.
            console::write(console::Stream::out, "\r\x1b[K(... " + e->text + " ..)");
        }
    }
    _clear_line();
    std::string joined;
    for (const std::string& t : texts) {
        // Empty phrases are skipped so that they leave no double space: "one", "" and "two" give
        // "one two".
        if (t.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += t;
    }
    return std::string(utf8text::strip(joined));
}

} // namespace

void _clear_line() noexcept {
    try {
        // Output sent to a file or a pipe gets no erase sequence from here.
        if (console::stdout_is_terminal())
            console::write(console::Stream::out, "\r\x1b[K");
    } catch (...) {
        // Nothing to erase on a console that is gone.
    }
}

std::string transcribe_mic(engine::ModelPtr model, const ConsoleMicOptions& options) {
    // The model is moved out of the captured reference, which works because run_console() calls
    // the opener once.
    return run_console(
        options, [&model](MicOptions live) { return iter_mic(std::move(model), std::move(live)); });
}

std::string transcribe_system(engine::ModelPtr model, const ConsoleSystemOptions& options) {
    return run_console(options, [&model](SystemOptions live) {
        return iter_system(std::move(model), std::move(live));
    });
}

} // namespace orthavel::transcribe
