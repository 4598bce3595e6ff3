// What an interrupted take left, at the next start: found by the names the program gives a
// take's files and by the list of open journals, completed as the take's end would have
// (take_end), told once.
#pragma once

#include "orthavel/core/history/take_journal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::take_recovery {

using take_journal::TakeInfo;

// The files of one take whose end never came: its journal (found by name in a folder, or by
// the list of open journals) with ".wav.part" (the recording), ".wav" (a recording already
// made final) and ".cleanup-<hex>.wav" (a clean-up's scratch output) beside it.
struct Leftover {
    std::filesystem::path dir;
    std::string prefix; // "mic" or "system"
    std::string stamp;
    // The journal's path, when there is one (its name may be any the command line gave).
    std::optional<std::filesystem::path> journal;
    bool recording = false;
    std::vector<std::filesystem::path> scratch;
};

// A file that looks like one of a take's but is not one the program can take for its own (a
// name with an impossible stamp, a journal of other bytes) or cannot repair: left as it is
// and told once.
struct Stray {
    std::filesystem::path path;
    enum class Why { not_ours, unrepairable } why = Why::not_ours;
    // The system's or the reader's words, for an unrepairable file.
    std::string detail;
};

// What the folders and the list of open journals hold: takes, every "<take name>.txt.saving"
// a save never finished, and files that only look like a take's (those told before left out).
struct Found {
    std::vector<Leftover> takes;
    std::vector<std::filesystem::path> unfinished_saves;
    std::vector<Stray> strays;
};
// The leftovers in each folder (missing folders are skipped, a folder named twice is read
// once) and of each journal listed as open, oldest stamp first. Journals another process has
// open are left to it.
Found find_leftovers(const std::vector<std::filesystem::path>& dirs);

// One take once completed: what happened to it, what was completed and what failed.
struct Recovered {
    std::string prefix;
    std::string stamp;
    // The program ended during the take (no end came), or the take had ended and its files
    // were left unfinished.
    bool ended_during_take = true;
    // The text file, when one holds the take's words (an empty text is never written).
    std::optional<std::filesystem::path> text;
    std::optional<std::filesystem::path> audio;
    // The history names the take (its row added now or found from before).
    bool in_history = false;
    // What could not be completed, each the file and the system's reason; what could not be
    // completed stays as it was, for the next start to try again.
    std::vector<std::string> problems;
    // What is gone for good (a recording no longer on the disk), told once.
    std::vector<std::string> lost;
    // The journal, removed by settle() once the user was told.
    std::optional<std::filesystem::path> journal;
};

// What complete() did: the takes, and the files to tell of once (those found, and
// recordings that turned out to be beyond repair).
struct Completed {
    std::vector<Recovered> takes;
    std::vector<Stray> strays;
};

// Completes each leftover as its take's end would have (take_end): the scratch files removed,
// the recording's sizes set from its length and the file given its final name, the text file
// made from the journal's end record or from its phrases and the phrase being heard
// (post-processed as the take's end does; a text without words is not written), the history
// row added once with the take's cues (or the row found pointed at what exists). Journals
// stay until settle(), except those of takes that left nothing at all. The unfinished saves
// are deleted. A journal of the older form uses `history_db` and `postprocess`; one with its
// first line uses its own. No history leaves the history alone. Nothing here throws for a
// file or a database that fails.
Completed complete(const Found& found, const std::optional<std::filesystem::path>& history_db,
                   const std::optional<std::string>& postprocess);

// After the user was told: the journals of the takes completed without a problem removed (and
// unlisted), and the strays remembered in the data folder so that they are not told again.
void settle(const Completed& completed) noexcept;

} // namespace orthavel::take_recovery
