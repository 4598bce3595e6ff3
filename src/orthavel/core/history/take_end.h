// The end of a take, in one routine for the window, the command line's live takes and the
// next start's recovery: the end's record into the journal, the text file, the recording
// under its final name, the history row, and the journal removed last, once the text is in
// its file and the row is written (or the history is off). Every step can be cut short and
// repeated: a step finds what an earlier run of it did and goes on from there.
#pragma once

#include "orthavel/core/history/storage.h"
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/speech/transcribe_records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orthavel::take_end {

// What a take's end writes. The journal's end record keeps it whole.
struct Take {
    take_journal::TakeInfo info;
    // The text as the text file holds it (post-processed).
    std::string text;
    // The history row: kind, creation time, language, size, device, length (its text is
    // `text`). Its text file and recording are set by the steps, to what exists.
    storage::Entry entry;
    std::vector<transcribe::TimedSegment> cues;
    // The recording as the take left it (its ".part" file), when it holds sound.
    std::optional<std::filesystem::path> part;
    // Its writer closed it: its header is right as it is (only a recording the end of the
    // process cut has its sizes mended).
    bool closed = false;
    // The take's journal; empty: the one of `info.text_file` (a take without a recording is
    // named by its end, its journal by its start).
    std::filesystem::path journal;

    std::filesystem::path journal_file() const;
};

// The journal's end record of a take (one line of JSON), and back; no value for a record
// that is not one. The record names the text file the end writes, which may differ from the
// one of the journal's first line.
std::string record_of(const Take& take);
std::optional<Take> take_of(const take_journal::TakeInfo& info, std::string_view record);

// The creation time the history gives a take ended now ("YYYY-MM-DDTHH:MM:SS", local).
std::string now_created_at();

// Where a take's end stands. Each step reads it and adds what it did.
struct Progress {
    bool text_saved = false;
    // Why the text file could not be written.
    std::error_code text_error;
    // The recording where it is now; none when the take kept none.
    std::optional<std::filesystem::path> audio;
    // The recording has its final name (or there is none to give one).
    bool recording_final = false;
    // Why the take's recording is lost, when it is.
    std::optional<std::string> audio_lost;
    enum class Row { off, waiting, written, failed };
    Row row = Row::waiting;
    // The database's words when the row could not be written; `row_busy` when another
    // program held the database (trying again helps).
    std::string row_error;
    bool row_busy = false;
    // Whether this run of the row step added it (rather than finding it from before).
    bool row_added = false;
    // The recording the row names, and whether it names the text file.
    std::optional<std::filesystem::path> row_audio;
    bool row_text = false;
    bool journal_removed = false;
    // The end's record is in the journal: the next start can finish the take from it.
    bool recorded = false;

    // Everything written: the journal may go.
    bool complete() const;
};

// Makes a recording final: `part` → `target`, cleaned or renamed; the final path. The
// window's clean-up with ffmpeg; none renames.
using CleanUp = std::function<std::filesystem::path(const std::filesystem::path& part,
                                                    const std::filesystem::path& target)>;

// ---- The steps, each repeatable ----------------------------------------------------------

// The text file: written unless it holds the take's text already. A text that is empty is
// written only where the take had words to hear (`empty_allowed`), as a take's end does.
void save_text(const Take& take, Progress& progress, bool empty_allowed = true);
// The recording made ready for its final name: one already final is taken as it is, a
// ".part" file without sound removed, one that is no recording left as it is (said in
// `audio_lost`, as a recording that is no longer where the take wrote it), and its header's
// sizes mended where the process ended before it could write them. Whether a ".part" file
// with sound now waits for its final name (it is then `audio`).
bool prepare_recording(const Take& take, Progress& progress);
// The recording given its final name (through `clean_up`, when given).
void finish_recording(const Take& take, Progress& progress, const CleanUp& clean_up = {});
// The history row, once: with the text file and the recording where they are now.
void write_row(const Take& take, Progress& progress);
// The same for the take's last step: its text is moved into the row, not copied (a long
// take's recovery holds it once).
void write_row(Take&& take, Progress& progress);
// The journal and its line in the list of open journals, once the take is complete.
void remove_journal(const Take& take, Progress& progress);

// Every step in order, from where `progress` stands, each step not yet done once: the end's
// record into `journal` (when given), the text file, the recording, the row, the journal
// removed. With a clean-up the row first names the ".part" file and then the cleaned one, so
// that the history shows the take while its recording is cleaned. `told` hears the progress
// after the text step and after each row. What the window runs on its own thread again until
// the take is complete, the command line and recovery once. Nothing here throws for a file or
// a database that fails: the progress says what did.
using Told = std::function<void(const Progress& progress)>;
void run(const Take& take, Progress& progress, take_journal::Journal* journal = nullptr,
         const CleanUp& clean_up = {}, const Told& told = {});

// The text of a failure for a person: the file (or database) and the system's words.
std::string problem(const std::filesystem::path& path, const std::string& words);

} // namespace orthavel::take_end
