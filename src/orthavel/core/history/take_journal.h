// A take's text on disk: its journal, which keeps every closed phrase safe while the take
// runs; the final text file, written through a temporary and a rename; and, at the next
// start, what an interrupted take left behind, completed (the text from its journal, the
// recording's header from its length, the clean-up's scratch file removed, the history row).
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orthavel::take_journal {

// Appended to the text file's name while the take runs.
inline constexpr std::string_view JOURNAL_SUFFIX = ".part";
// Appended to a file's name while save_text writes it.
inline constexpr std::string_view SAVING_SUFFIX = ".saving";

// The journal of the text file `text_file`: its name with ".part" appended.
std::filesystem::path journal_path(const std::filesystem::path& text_file);

// One take's journal: each closed phrase on a line of its own, on the storage device before
// append() returns, so a killed process loses at most the phrase still being spoken. Used
// from one thread at a time. Failures are std::filesystem::filesystem_error with the
// system's error code.
class Journal {
public:
    // Creates the folder (with its parents) and an empty journal beside `text_file`.
    explicit Journal(std::filesystem::path text_file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::filesystem::path text_file;
    const std::filesystem::path path;

    void append(std::string_view phrase);
    // Closes the file; harmless to repeat. Closing never loses a line: each is synced.
    void close() noexcept;
    // Closes and deletes it; a journal already gone is fine.
    void remove() noexcept;

private:
    std::FILE* _file = nullptr;
};

// The complete lines of a journal, in order; a last line without its line end was cut by the
// end of the process and is left out. Nothing for a file that cannot be read.
std::vector<std::string> read_phrases(const std::filesystem::path& journal);

// Writes `text` and one line end (the platform's) to `target` through "<target>.saving",
// synced and renamed over it: `target` is either the whole new text or what it was before,
// and a failure leaves no file behind. The folder is made first. Failures are
// std::filesystem::filesystem_error with the system's error code.
void save_text(const std::filesystem::path& target, const std::string& text);

// What went wrong with a file, in words the window turns into a sentence of its own.
enum class Trouble { disk_full, not_writable, other };
Trouble trouble_of(const std::error_code& code);

// ---- What an interrupted take left ------------------------------------------------------

// The files of one take whose end never came, found by the names the program gives them:
// "<prefix>_<stamp>" with ".txt.part" (the journal), ".wav.part" (the recording) and
// ".cleanup-<hex>.wav" (a clean-up's scratch output).
struct Leftover {
    std::filesystem::path dir;
    std::string prefix; // "mic" or "system"
    std::string stamp;
    bool journal = false;
    bool recording = false;
    std::vector<std::filesystem::path> scratch;
};

// The leftovers in each folder (missing folders are skipped, a folder named twice is read
// once), oldest stamp first; also every "*.txt.saving" a save never finished.
struct Found {
    std::vector<Leftover> takes;
    std::vector<std::filesystem::path> unfinished_saves;
};
Found find_leftovers(const std::vector<std::filesystem::path>& dirs);

// One take once completed: where its text and its recording are now.
struct Recovered {
    std::string prefix;
    std::string stamp;
    std::optional<std::filesystem::path> text;
    std::optional<std::filesystem::path> audio;
    bool row_added = false;
    // What could not be completed, each the file and the system's reason; what could not
    // be completed stays as it was, for the next start to try again.
    std::vector<std::string> problems;
};

// Completes each leftover: the scratch files removed; the recording's sizes set from its
// length and the file renamed to "<stem>.wav" (or dropped when it holds no sound); the text
// file made from the journal, post-processed with `postprocess` as a take's end does, and
// the journal removed; the history row added where none names the take's files (its kind
// the prefix, its text the journal's, no cues), or pointed at the finished recording. The
// unfinished saves are deleted. No `history_db` leaves the history alone. Nothing here throws
// for a file or a database that fails.
std::vector<Recovered> complete(const Found& found,
                                const std::optional<std::filesystem::path>& history_db,
                                const std::optional<std::string>& postprocess);

} // namespace orthavel::take_journal
