/*
 * Does the disk work of a take on a detached thread that shares one State with its TakeWriter
 * handle. The handle's methods lock the mutex, change State or queue a job, and wake the thread.
 * loop() picks up the work under the lock, releases it for the disk and the listeners, then locks
 * again to record the outcome and notify waiters. Queued jobs go first, then the phrase being
 * heard, then a discard, then attempts at the take's end. The handle may go before the thread,
 * which holds its own reference to State; a registry of weak references lets the free functions
 * reach live writers.
 */
#include "orthavel/core/history/take_writer.h"

#include "orthavel/core/platform/console.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace orthavel::take_writer {

struct TakeWriter::State {
    std::mutex mutex;
    // The thread waits on `wake`; callers of flush() and close_recording() on `changed`.
    std::condition_variable wake;
    std::condition_variable changed;

    // Used on the writer's thread only, once it runs.
    std::unique_ptr<take_journal::Journal> journal;
    std::unique_ptr<audio_sink::AudioSink> sink;
    Listener listener;
    Gate gate;
    // Bytes of sound in a second, from the recording's format.
    double sound_rate = 32000.0;

    struct Job {
        enum class Kind { sound, phrase, cut, close, end } kind;
        std::string data;
    };
    std::deque<Job> jobs;
    // Jobs queued here and jobs finished below. The queue is first in, first out, so a caller that
    // remembers `posted` knows its jobs are through once `done` reaches that number: with 7 posted
    // and 5 done, two are still to come.
    std::uint64_t posted = 0;
    std::uint64_t done = 0;
    std::size_t queued_sound = 0;
    std::uint64_t sound_given = 0;
    bool sound_stopped = false;
    // The recording's ".part" file, and whether writing to it failed (set on the writer's
    // thread, read by the others under the lock).
    std::optional<fs::path> planned_part;
    bool sink_failed = false;

    // Holds the latest text alone: a newer one replaces a text not yet taken, and a closed phrase
    // or the take's end drops it.
    std::optional<std::string> hearing;
    Clock::time_point heard_at{};
    bool hear_now = false;
    // Taken from `hearing` and not yet in the journal: a flush waits for it too.
    bool hearing_in_flight = false;

    bool recording_closed = false;
    // What closing the sink gave, or empty when closing threw. It is set without the lock, so
    // close_recording() reads it once `recording_closed` or the end of the thread shows that it is
    // settled.
    std::optional<fs::path> part;

    // The handle is gone: nothing more comes.
    bool released = false;
    bool has_end = false;
    bool end_complete = false;
    bool discarded = false;
    bool retry = false;
    bool running = true;
    Clock::time_point retry_at{};
    std::chrono::seconds pause = RETRY_FIRST;
    take_end::Take take;
    take_end::CleanUp clean_up;
    take_end::Told told;
    take_end::Told finished;
    take_end::Progress progress;

    // Nothing is left for the thread to start. Without an end, empty queues are enough; with one,
    // it must also be complete or discarded.
    bool idle() const {
        return jobs.empty() && !hearing && !hearing_in_flight &&
               (!has_end || end_complete || discarded);
    }
};

namespace {

using State = TakeWriter::State;

std::mutex& registry_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: a writer may still run while the process ends.
std::vector<std::weak_ptr<State>>& registry() {
    static auto* const all = new std::vector<std::weak_ptr<State>>;
    return *all;
}

// Drops the entries whose State is gone. The strong references returned let a caller wait on a
// writer without holding the registry's lock and without losing the State meanwhile.
std::vector<std::shared_ptr<State>> live_writers() {
    const std::lock_guard lock(registry_mutex());
    std::vector<std::shared_ptr<State>> live;
    auto& all = registry();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const std::weak_ptr<State>& weak) {
                                 std::shared_ptr<State> s = weak.lock();
                                 if (!s)
                                     return true;
                                 live.push_back(std::move(s));
                                 return false;
                             }),
              all.end());
    return live;
}

// A console that fails must not stop the caller: close_sound() still has a listener to tell
// afterwards.
void say(const std::string& text) {
    try {
        console::line(console::Stream::out, text);
    } catch (...) {
    }
}

// The work of one job, on the writer's thread, without the lock.
// The recording ends early for `why`: what was written stays a valid recording, nothing more
// goes into it, and the listener is told.
void give_up_sound(State& s, std::error_code why) {
    const fs::path part = s.sink->part_path;
    const double seconds = s.sink->seconds();
    try {
        s.part = s.sink->close();
    } catch (const std::exception&) {
        s.part.reset();
    }
    s.sink.reset();
    if (s.listener.recording_failed)
        s.listener.recording_failed(part, why, seconds);
}

// After a failed write the sink is gone, so the blocks still queued pass through here without
// effect.
void write_sound(State& s, const std::string& pcm) {
    if (!s.sink)
        return;
    try {
        s.sink->write(pcm);
    } catch (const std::system_error& e) {
        give_up_sound(s, e.code());
    }
}

void cut_sound(State& s) {
    if (s.sink)
        give_up_sound(s, std::error_code(ENOBUFS, std::generic_category()));
}

void close_sound(State& s) {
    if (!s.sink)
        return;
    // Taken out of State first, so that s.sink is empty however close() ends. The close job, the
    // end job and the thread's exit all come here, and those after the first find nothing to do.
    const std::unique_ptr<audio_sink::AudioSink> sink = std::move(s.sink);
    try {
        s.part = sink->close();
    } catch (const std::system_error& e) {
        // A recording that cannot be closed (its folder gone and not to be made again) is
        // told as one that stopped.
        s.part.reset();
        say("[запись] не удалось закрыть " + utf8text::from_path(sink->part_path) + ": " +
            e.what());
        if (s.listener.recording_failed)
            s.listener.recording_failed(sink->part_path, e.code(), sink->seconds());
    } catch (const std::exception& e) {
        s.part.reset();
        say("[запись] не удалось закрыть " + utf8text::from_path(sink->part_path) + ": " +
            e.what());
    }
}

// A journal that fails is told once and given up; the text is still in memory.
template <typename F> void to_journal(State& s, F&& write) {
    if (!s.journal)
        return;
    try {
        write(*s.journal);
    } catch (const fs::filesystem_error& e) {
        const fs::path path = s.journal->path;
        s.journal->close();
        s.journal.reset();
        if (s.listener.journal_failed)
            s.listener.journal_failed(path, e.code());
    }
}

// One attempt at the end. `progress` stays in State and goes into each attempt, so the next one
// knows what was reached. The journal pointer is null when the journal was given up or not
// supplied.
void run_end(State& s) {
    take_end::run(s.take, s.progress, s.journal.get(), s.clean_up, s.told);
    if (s.progress.journal_removed)
        s.journal.reset();
}

void loop(const std::shared_ptr<State>& shared) {
    State& s = *shared;
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "talvoria-write");
#endif
    std::unique_lock lock(s.mutex);
    // Each pass does one piece of work and starts again from the top, so jobs that came in
    // meanwhile go before the rest. The end depends on this order: `has_end` is set while the end
    // job is still queued, and run_end() must not start before that job has filled in the take.
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!s.jobs.empty()) {
            State::Job job = std::move(s.jobs.front());
            s.jobs.pop_front();
            if (job.kind == State::Job::Kind::sound)
                s.queued_sound -= job.data.size();
            lock.unlock();
            if (s.gate)
                s.gate();
            switch (job.kind) {
            case State::Job::Kind::sound:
                write_sound(s, job.data);
                break;
            case State::Job::Kind::phrase:
                to_journal(s, [&](take_journal::Journal& j) { j.append(job.data); });
                break;
            case State::Job::Kind::cut:
                cut_sound(s);
                break;
            case State::Job::Kind::close:
                close_sound(s);
                break;
            case State::Job::Kind::end:
                close_sound(s);
                break;
            }
            lock.lock();
            // The sink is gone though no close was asked for: a write failed or the sound was cut.
            // close_recording() then stops naming the planned file. A writer made without a sink
            // gets the flag too, which changes nothing, as it has no planned file.
            if (!s.sink && !s.recording_closed && job.kind != State::Job::Kind::close &&
                job.kind != State::Job::Kind::end)
                s.sink_failed = true;
            if (job.kind == State::Job::Kind::close || job.kind == State::Job::Kind::end)
                s.recording_closed = true;
            if (job.kind == State::Job::Kind::end) {
                // The recording as this writer closed it, when it wrote one.
                if (s.planned_part) {
                    s.take.part = s.part;
                    s.take.closed = s.part.has_value();
                }
                if (s.take.journal.empty() && s.journal)
                    s.take.journal = s.journal->path;
                s.retry = true;
            }
            // Counted after the work and under the same lock as the flags above, so a waiter that
            // sees the new count sees them as well.
            ++s.done;
            s.changed.notify_all();
            continue;
        }
        if (s.hearing && (s.hear_now || now >= s.heard_at + HEARING_EVERY)) {
            const std::string text = std::move(*s.hearing);
            s.hearing.reset();
            s.hear_now = false;
            s.heard_at = now;
            // Set before the lock is released. The text is now neither in `hearing` nor in the
            // journal, and a flush would otherwise report it as written.
            s.hearing_in_flight = true;
            lock.unlock();
            if (s.gate)
                s.gate();
            to_journal(s, [&](take_journal::Journal& j) { j.hear(text); });
            lock.lock();
            s.hearing_in_flight = false;
            s.changed.notify_all();
            continue;
        }
        if (s.discarded && s.journal) {
            lock.unlock();
            s.journal->remove();
            s.journal.reset();
            lock.lock();
            s.changed.notify_all();
            continue;
        }
        if (s.has_end && !s.end_complete && !s.discarded && (s.retry || now >= s.retry_at)) {
            // Cleared before the attempt, not after it, so that a retry_now() that arrives while
            // the attempt runs still brings on another one at once.
            s.retry = false;
            lock.unlock();
            if (s.gate)
                s.gate();
            run_end(s);
            const take_end::Progress progress = s.progress;
            if (progress.complete() && s.finished)
                s.finished(progress);
            lock.lock();
            s.end_complete = progress.journal_removed;
            if (!s.end_complete) {
                // The pause runs from the end of the attempt. The pauses are 5, 10, 20 and 40
                // seconds, then 60, because 80 is over RETRY_LAST, and 60 from then on.
                s.retry_at = Clock::now() + s.pause;
                s.pause = std::min(s.pause * 2, RETRY_LAST);
            }
            s.changed.notify_all();
            continue;
        }
        // A writer whose handle is gone but whose end is unfinished does not leave here; it keeps
        // trying.
        if (s.released && s.idle())
            break;
        // Nothing is due now. The lock has been held since the checks above, so no change can slip
        // in unnoticed before the wait. A heard text or a retry falls due by itself and needs a
        // time limit; an early wake-up merely costs another pass.
        if (s.hearing)
            s.wake.wait_until(lock, s.heard_at + HEARING_EVERY);
        else if (s.has_end && !s.end_complete && !s.discarded)
            s.wake.wait_until(lock, s.retry_at);
        else
            s.wake.wait(lock);
    }
    lock.unlock();
    // Nobody asked for the end: the recording is closed as it is, the journal kept for the
    // next start.
    close_sound(s);
    if (s.journal)
        s.journal->close();
    lock.lock();
    s.running = false;
    s.changed.notify_all();
}

} // namespace

TakeWriter::TakeWriter(std::unique_ptr<take_journal::Journal> journal,
                       std::unique_ptr<audio_sink::AudioSink> sink, Listener listener, Gate gate)
    : _state(std::make_shared<State>()) {
    _state->journal = std::move(journal);
    _state->sink = std::move(sink);
    if (_state->sink) {
        _state->sound_rate = _state->sink->bytes_per_second();
        _state->planned_part = _state->sink->part_path;
    }
    _state->listener = std::move(listener);
    _state->gate = std::move(gate);
    {
        const std::lock_guard lock(registry_mutex());
        registry().push_back(_state);
    }
    // The copied pointer keeps State alive after the handle is gone, as nobody joins this thread.
    std::thread([state = _state] {
        try {
            loop(state);
        } catch (...) {
            // Every write reports its own failure; this keeps the thread's end quiet.
            const std::lock_guard lock(state->mutex);
            // Those who wait on `changed` also check `running`, so a thread that stopped does not
            // hold them until their limit.
            state->running = false;
            state->changed.notify_all();
        }
    }).detach();
}

TakeWriter::~TakeWriter() {
    const std::lock_guard lock(_state->mutex);
    _state->released = true;
    _state->wake.notify_all();
}

void TakeWriter::sound(std::string_view pcm) {
    if (pcm.empty())
        return;
    const std::lock_guard lock(_state->mutex);
    State& s = *_state;
    if (s.sound_stopped || s.recording_closed)
        return;
    s.sound_given += pcm.size();
    // The limit is 67,108,864 bytes. With 67,108,000 queued, a block of 3,200 would make
    // 67,111,200, so it is dropped and the recording is cut.
    if (s.queued_sound + pcm.size() > MAX_QUEUED_SOUND) {
        // The disk has not answered for half an hour: the recording ends where it stands.
        s.sound_stopped = true;
        // The cut takes its turn in the queue, so the sound queued before it is still written.
        s.jobs.push_back({State::Job::Kind::cut, {}});
    } else {
        s.queued_sound += pcm.size();
        s.jobs.push_back({State::Job::Kind::sound, std::string(pcm)});
    }
    ++s.posted;
    s.wake.notify_one();
}

// The closed phrase takes the place of the one being heard: a heard text still waiting is dropped,
// or it would be written after the phrase that replaced it.
void TakeWriter::phrase(std::string_view text) {
    const std::lock_guard lock(_state->mutex);
    _state->jobs.push_back({State::Job::Kind::phrase, std::string(text)});
    _state->hearing.reset();
    ++_state->posted;
    _state->wake.notify_one();
}

void TakeWriter::hearing(std::string_view text) {
    const std::lock_guard lock(_state->mutex);
    _state->hearing = std::string(text);
    _state->wake.notify_one();
}

std::optional<fs::path> TakeWriter::close_recording(std::chrono::milliseconds limit) {
    std::unique_lock lock(_state->mutex);
    State& s = *_state;
    if (!s.recording_closed) {
        s.jobs.push_back({State::Job::Kind::close, {}});
        ++s.posted;
        s.wake.notify_one();
    }
    s.changed.wait_for(lock, limit, [&] { return s.recording_closed || !s.running; });
    if (s.recording_closed || !s.running)
        return s.part;
    // The disk has not answered yet: the file the sound goes to, as far as is known.
    if (s.sound_given > 0 && s.planned_part && !s.sound_stopped && !s.sink_failed)
        return s.planned_part;
    return std::nullopt;
}

double TakeWriter::seconds() const {
    const std::lock_guard lock(_state->mutex);
    return static_cast<double>(_state->sound_given) / _state->sound_rate;
}

// The first call counts and later ones are ignored. The thread reads the take and the callbacks
// without the lock, so they must not change once the job is queued.
void TakeWriter::end(take_end::Take take, take_end::CleanUp clean_up, take_end::Told told,
                     take_end::Told done) {
    const std::lock_guard lock(_state->mutex);
    State& s = *_state;
    if (s.has_end)
        return;
    s.has_end = true;
    s.take = std::move(take);
    s.clean_up = std::move(clean_up);
    s.told = std::move(told);
    s.finished = std::move(done);
    // The phrase being heard is part of the take's text now: the end's record holds it.
    s.hearing.reset();
    s.jobs.push_back({State::Job::Kind::end, {}});
    ++s.posted;
    s.wake.notify_one();
}

void TakeWriter::retry_now() {
    const std::lock_guard lock(_state->mutex);
    _state->retry = true;
    _state->wake.notify_one();
}

// Does not interrupt an attempt that is running. The thread sees the flag on a later pass, after
// the jobs still queued, and then removes the journal.
void TakeWriter::discard() {
    const std::lock_guard lock(_state->mutex);
    _state->discarded = true;
    _state->wake.notify_one();
}

// `posted` is read once, so jobs queued during the wait do not prolong it. A text heard meanwhile
// does, because `hearing` has to be empty.
bool TakeWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(_state->mutex);
    State& s = *_state;
    const std::uint64_t target = s.posted;
    s.hear_now = true;
    s.wake.notify_one();
    return s.changed.wait_for(lock, limit, [&] {
        return !s.running || (s.done >= target && !s.hearing && !s.hearing_in_flight);
    });
}

bool TakeWriter::settled() const {
    const std::lock_guard lock(_state->mutex);
    return _state->idle();
}

bool flush_all(std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    bool all = true;
    for (const std::shared_ptr<State>& s : live_writers()) {
        std::unique_lock lock(s->mutex);
        const std::uint64_t target = s->posted;
        s->hear_now = true;
        s->wake.notify_one();
        // The wait stands to the left of `&& all`, so it also runs when an earlier writer missed
        // the shared deadline. Past the deadline it still checks the condition once, and a writer
        // that is already done counts as done.
        all = s->changed.wait_until(lock, until, [&] {
            return !s->running || (s->done >= target && !s->hearing && !s->hearing_in_flight);
        }) && all;
    }
    return all;
}

// A writer without an end counts as ready, as does one whose end was discarded or whose thread has
// stopped.
bool wait_for_ends(std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    bool all = true;
    for (const std::shared_ptr<State>& s : live_writers()) {
        std::unique_lock lock(s->mutex);
        all = s->changed.wait_until(lock, until, [&] {
            return !s->running || !s->has_end || s->end_complete || s->discarded;
        }) && all;
    }
    return all;
}

bool ends_pending() {
    for (const std::shared_ptr<State>& s : live_writers()) {
        const std::lock_guard lock(s->mutex);
        if (s->running && s->has_end && !s->end_complete && !s->discarded)
            return true;
    }
    return false;
}

// The length of the pause is not reset: a writer that had reached 60 seconds waits 60 again if
// this attempt fails.
void retry_all_now() {
    for (const std::shared_ptr<State>& s : live_writers()) {
        const std::lock_guard lock(s->mutex);
        s->retry = true;
        s->wake.notify_one();
    }
}

} // namespace orthavel::take_writer
