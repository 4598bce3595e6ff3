// A take's text on disk: its journal, which keeps what the window shows safe while the take
// runs (every closed phrase, the phrase being heard, and at the end what the end writes); the
// final text file, written through a temporary and a rename; the list of open journals in the
// data folder; and, at the next start, what an interrupted take left behind, completed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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
// How a journal's first line begins: the program's mark and the form's version.
inline constexpr std::string_view HEADER_MARK = "orthavel-journal 1 ";

// The journal of the text file `text_file`: its name with ".part" appended.
std::filesystem::path journal_path(const std::filesystem::path& text_file);

// Whether `stamp` is one the program gives a take: a real local date and time as
// "YYYYMMDD_HHMMSS", for the second and later take of one second "_2", "_3", … after it.
bool valid_stamp(std::string_view stamp);

// What a journal's first line keeps of its take: enough for the next start to finish it as
// the take's end would have.
struct TakeInfo {
    std::string kind = "mic";   // the take's source: "mic", "system" or "both"
    std::string prefix = "mic"; // its files' prefix: "mic" or "system"
    std::string stamp;
    std::filesystem::path text_file;
    // The recording's final name, when the take records one.
    std::optional<std::filesystem::path> recording;
    std::optional<std::string> lang;
    std::optional<std::string> model_size;
    std::optional<std::string> device;
    // The post-processing mode; none: the settings' default.
    std::optional<std::string> postprocess;
    // The history database; none: the history is off.
    std::optional<std::filesystem::path> history;

    bool operator==(const TakeInfo&) const = default;
};

// The first line of a journal (without its line end), and back; no value for a line that is
// not one (another program's file, a damaged one).
std::string header_line(const TakeInfo& info);
std::optional<TakeInfo> parse_header(std::string_view line);

// One take's journal, written by one thread at a time. Its first line marks it as the
// program's; then every closed phrase on a line of its own, on the storage device before
// append() returns; the phrase being heard (one line at the end, replaced as it grows); and the
// end's record. The file is locked while it is open, so that another process's start leaves
// it alone, and listed in the data folder (list_open). A folder removed under it is made again
// at the next write, with everything the journal held. Failures are
// std::filesystem::filesystem_error with the system's error code.
class Journal {
public:
    // Creates the folder (with its parents) and the journal beside `info.text_file`, its first
    // line synced, and the folder's names too.
    explicit Journal(TakeInfo info);
    // A take named by its text file ("<prefix>_<stamp>.txt"), its kind the prefix.
    explicit Journal(const std::filesystem::path& text_file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const TakeInfo info;
    const std::filesystem::path text_file;
    const std::filesystem::path path;

    // A closed phrase; the phrase being heard goes with it.
    void append(std::string_view phrase);
    // The phrase being heard now, in place of the one before; empty text takes it away.
    void hear(std::string_view phrase);
    // The end's record (one line of text of take_end's own).
    void end(std::string_view record);
    // Closes the file; harmless to repeat. Closing never loses a line: each is synced.
    void close() noexcept;
    // Closes and deletes it, takes it off the list of open journals; a journal already gone
    // is fine.
    void remove() noexcept;
    // The same for a journal that is not open here.
    static void remove_file(const std::filesystem::path& journal) noexcept;

private:
    // Writes one line after the last closed one (where the phrase being heard stood), synced;
    // `closed`: the line stays, else it is the phrase being heard.
    void _put(std::string_view kind, std::string_view text, bool closed);

    std::FILE* _file = nullptr;
    std::uint64_t _closed_end = 0;
};

// What a journal holds, read line by line (memory bounded by its longest line).
struct Contents {
    // Whether the file is one of the program's journals: its first line marks it so, or it is
    // a journal of the older form (no first line of its own), which holds text alone.
    bool ours = false;
    // None for a journal of the older form.
    std::optional<TakeInfo> info;
    // The closed phrases.
    std::uint64_t phrases = 0;
    // The phrase being heard when the journal was last written, if any.
    std::optional<std::string> heard;
    // The end's record, when the take's end wrote it.
    std::optional<std::string> end;
    // Why it cannot be read, when it cannot; the file is then left as it is.
    std::optional<std::error_code> unreadable;
};

// Reads a journal: `on_phrase` gets each closed phrase in order. A last line without its line
// end was cut by the end of the process and is left out.
Contents read_journal(const std::filesystem::path& journal,
                      const std::function<void(std::string_view phrase)>& on_phrase = {});

// The closed phrases of a journal, in order, then the phrase being heard when there was one.
// Nothing for a file that cannot be read or is not a journal.
std::vector<std::string> read_phrases(const std::filesystem::path& journal);

// Writes `text` and one line end (the platform's) to `target` through "<target>.saving",
// synced and renamed over it, and the folder's names synced: `target` is either the whole new
// text or what it was before, and a failure leaves no file behind. The folder is made first.
// Failures are std::filesystem::filesystem_error with the system's error code.
void save_text(const std::filesystem::path& target, const std::string& text);

// What went wrong with a file, in words the window turns into a sentence of its own.
enum class Trouble { disk_full, not_writable, other };
Trouble trouble_of(const std::error_code& code);

// ---- The open journals, listed in the data folder ----------------------------------------

// A file per open journal in the data folder's "open-takes", naming it: the next start finds
// a take wherever its folder was. Listing never ends a take: a failure is answered false.
bool list_open(const std::filesystem::path& journal) noexcept;
void unlist_open(const std::filesystem::path& journal) noexcept;
// The journals listed, each once.
std::vector<std::filesystem::path> listed_open();
// Whether another process has the journal open (it is locked).
bool in_use(const std::filesystem::path& journal);

// ---- What an interrupted take left ------------------------------------------------------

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

} // namespace orthavel::take_journal
