// The disk work of one take on a thread of its own, so that the microphone's reader and the
// recogniser never wait on the disk: the recording's blocks, the journal's closed phrases and
// the phrase being heard (at most once a second) are queued and written there, in order; then
// the take's end (take_end), tried again after a pause for as long as something of it is
// missing (a held history, a disk that answers later), while the process lives.
#pragma once

#include "orthavel/core/audio/audio_sink.h"
#include "orthavel/core/history/take_end.h"
#include "orthavel/core/history/take_journal.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orthavel::take_writer {

// What the writer tells, on its own thread.
struct Listener {
    // The recording stopped at `seconds` for an error of the file system (or because the
    // disk did not take the sound for so long that it could no longer be held).
    std::function<void(const std::filesystem::path& part, const std::error_code& error,
                       double seconds)>
        recording_failed;
    // The journal could not take a line; it is closed, the text is still in memory.
    std::function<void(const std::filesystem::path& journal, const std::error_code& error)>
        journal_failed;
};

// How much sound waits in memory for a disk that does not answer before the recording stops
// (about half an hour of a take's sound).
inline constexpr std::size_t MAX_QUEUED_SOUND = 64u << 20;
// The phrase being heard goes into the journal at most this often.
inline constexpr std::chrono::milliseconds HEARING_EVERY{1000};
// The first pause before a take's end is tried again, doubled each time up to the last.
inline constexpr std::chrono::seconds RETRY_FIRST{5};
inline constexpr std::chrono::seconds RETRY_LAST{60};

// A hook run on the writer's thread before each write to the disk (tests hold the disk there
// as a frozen file system would); none in the program.
using Gate = std::function<void()>;

class TakeWriter {
public:
    // Either may be missing. The thread starts here.
    TakeWriter(std::unique_ptr<take_journal::Journal> journal,
               std::unique_ptr<audio_sink::AudioSink> sink, Listener listener = {}, Gate gate = {});
    // Never waits for the disk: what was given is written by the thread on its own, the
    // recording closed and the journal kept.
    ~TakeWriter();
    TakeWriter(const TakeWriter&) = delete;
    TakeWriter& operator=(const TakeWriter&) = delete;

    // From the recognising thread; none of them waits on the disk.
    void sound(std::string_view pcm);
    void phrase(std::string_view text);
    void hearing(std::string_view text);

    // No more sound: the recording is closed once what is queued is written. Waits at most
    // `limit` for that; the ".part" file when it holds sound (as far as is known by then).
    std::optional<std::filesystem::path> close_recording(std::chrono::milliseconds limit);

    // Seconds of sound given so far, and seconds of it the disk could not take.
    double seconds() const;

    // The take's end, after everything queued: the recording's ".part" file as this writer
    // closed it goes into `take.part`, then take_end::run with the journal; again after a
    // pause while the take is incomplete, until it is or discard() is asked. `told` hears
    // each step, `done` the complete progress (both on the writer's thread).
    void end(take_end::Take take, take_end::CleanUp clean_up = {}, take_end::Told told = {},
             take_end::Told done = {});
    // The next pause of an end being tried again is cut short (a history that is free again).
    void retry_now();
    // The user chose to let the take go: no end is tried again and its journal is removed.
    void discard();

    // Waits until everything given so far is on the disk (the phrase being heard too), at
    // most `limit`; whether it is.
    bool flush(std::chrono::milliseconds limit);
    // Whether the take's end is complete (or no end was asked and the writer is idle).
    bool settled() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

// Every writer of the process made to put what it was given on the disk, at most `limit`
// in all: for the program's last moments. Whether all did.
bool flush_all(std::chrono::milliseconds limit);
// Waits until every writer that has an end is complete, at most `limit`; whether they are.
bool wait_for_ends(std::chrono::milliseconds limit);
// Whether some writer has an end that is not complete.
bool ends_pending();
// Every writer trying an end again does so now.
void retry_all_now();

} // namespace orthavel::take_writer
