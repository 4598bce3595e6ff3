// A take's text on disk: its journal, which keeps what the window shows safe while the take
// runs (every closed phrase, the phrase being heard, and at the end what the end writes); the
// final text file, written through a temporary and a rename; and the list of open journals in
// the data folder. What an interrupted take left is completed by take_recovery.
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

} // namespace orthavel::take_journal
