/*
 * Keeps a running take's words in an append-only line file that is rewritten only at its tail,
 * reads such files back, and replaces finished text files atomically. Journal's writing calls go
 * through _put, which cuts the tail, writes one line and syncs it, with _closed_end marking where
 * the lasting lines stop. read_journal walks those lines again, and read_phrases gathers them for
 * the caller. Creating a Journal also records its path in the open list, through save_text, and
 * remove takes it off. POSIX versions of the platform calls stand at the end.
 */
#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_journal_platform.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/durable.h"
#include "orthavel/core/text/utf8text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>

#ifndef _WIN32
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orthavel::take_journal {

namespace {

// Callers pass errno as they find it, and a short write can leave it 0. EIO then stands in, so
// that the exception never carries a code that means success.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path,
                               std::error_code(error ? error : EIO, std::generic_category()));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

void make_parent(const fs::path& file) {
    // A bare file name has an empty parent and needs no folder. Otherwise create_directories
    // throws the same exception type as fail, so callers have one kind to catch.
    const fs::path dir = file.parent_path();
    if (!dir.empty())
        fs::create_directories(dir);
}

// Writes all of `bytes`; false, with errno set, when the system took less.
bool put(std::FILE* file, std::string_view bytes) {
    // Cleared first, so that a failure reported afterwards does not carry the errno of some
    // earlier call.
    errno = 0;
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Gives -1 at the first character that is not a digit. Nothing here checks the range: the caller
// must know that at + count lies within the text, and keep count small enough for an int
// (valid_stamp asks for six digits at most).
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<fs::path> path_of(const nlohmann::json& object, const char* key) {
    const std::optional<std::string> text = text_of(object, key);
    // An empty string counts as no path, so parse_header refuses a header whose "text" is empty.
    if (!text || text->empty())
        return std::nullopt;
    return utf8text::to_path(*text);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json path_or_null(const std::optional<fs::path>& path) {
    return path ? nlohmann::json(utf8text::from_path(*path)) : nlohmann::json(nullptr);
}

// A line of a journal of the older form: text a take could have heard, nothing else.
bool plain_text(std::string_view line) {
    // An empty line passes, and so does a tab; the other control characters do not, which is how
    // read_journal tells older journals from binary files.
    if (!utf8text::is_encodable(line))
        return false;
    return std::none_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

TakeInfo info_of(const fs::path& text_file) {
    TakeInfo info;
    info.text_file = text_file;
    std::string stem = utf8text::from_path(text_file.filename());
    if (stem.ends_with(".txt"))
        stem.resize(stem.size() - 4);
    // Cut at the first underscore, because the stamp has underscores of its own:
    // "mic_20250309_140307_2.txt" gives the prefix "mic" and the stamp "20250309_140307_2". A name
    // without one keeps TakeInfo's default prefix and an empty stamp.
    const std::size_t cut = stem.find('_');
    if (cut != std::string::npos) {
        info.prefix = stem.substr(0, cut);
        info.stamp = stem.substr(cut + 1);
    }
    info.kind = info.prefix;
    return info;
}

} // namespace

fs::path journal_path(const fs::path& text_file) {
    return with_suffix(text_file, JOURNAL_SUFFIX);
}

bool valid_stamp(std::string_view stamp) {
    // The length is tested before any character is indexed; the fixed part is 15 characters with
    // the underscore at index 8.
    if (stamp.size() < 15 || stamp[8] != '_')
        return false;
    const int year = digits(stamp, 0, 4);
    const int month = digits(stamp, 4, 2);
    const int day = digits(stamp, 6, 2);
    const int hour = digits(stamp, 9, 2);
    const int minute = digits(stamp, 11, 2);
    const int second = digits(stamp, 13, 2);
    // The -1 that digits returns for a non-digit falls below each of these lower limits, so it
    // needs no test of its own. The month must pass here before it is used as an index into DAYS.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return false;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // For "20240229_120000" the year is a leap year, so February allows 28 + 1 = 29 days and the
    // stamp passes; with 2023 the limit stays 28 and it fails.
    if (day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    if (stamp.size() == 15)
        return true;
    // "_2", "_3", …: the later takes of one second.
    if (stamp[15] != '_' || stamp.size() == 16 || stamp.size() > 22 || stamp[16] == '0')
        return false;
    // With the size capped at 22, at most six digits are read. "_1" is refused because counting
    // starts at 2, and a non-digit gives -1, which fails as well.
    return digits(stamp, 16, stamp.size() - 16) >= 2;
}

// ---- The first line -------------------------------------------------------------------------

std::string header_line(const TakeInfo& info) {
    // The object is dumped without indentation and JSON escapes line ends inside strings, so the
    // header is always one line, as read_journal needs. Absent values are written as null, which
    // text_of and path_of read back as no value.
    const nlohmann::json object = {
        {"kind", info.kind},
        {"prefix", info.prefix},
        {"stamp", info.stamp},
        {"text", utf8text::from_path(info.text_file)},
        {"recording", path_or_null(info.recording)},
        {"lang", text_or_null(info.lang)},
        {"model_size", text_or_null(info.model_size)},
        {"device", text_or_null(info.device)},
        {"postprocess", text_or_null(info.postprocess)},
        {"history", path_or_null(info.history)},
    };
    // Text that is not UTF-8 (a device's name) is replaced rather than refused.
    return std::string(HEADER_MARK) +
           object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<TakeInfo> parse_header(std::string_view line) {
    if (!line.starts_with(HEADER_MARK))
        return std::nullopt;
    // With exceptions turned off, damaged JSON yields a discarded value, which is not an object
    // and so ends in the same refusal as a wrong type.
    const nlohmann::json object =
        nlohmann::json::parse(line.substr(HEADER_MARK.size()), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    TakeInfo info;
    const auto kind = text_of(object, "kind");
    const auto prefix = text_of(object, "prefix");
    const auto stamp = text_of(object, "stamp");
    const auto text = path_of(object, "text");
    // Only these four are required. The fields below may be missing, null or of another type, and
    // are then simply left without a value.
    if (!kind || !prefix || !stamp || !text)
        return std::nullopt;
    info.kind = *kind;
    info.prefix = *prefix;
    info.stamp = *stamp;
    info.text_file = *text;
    info.recording = path_of(object, "recording");
    info.lang = text_of(object, "lang");
    info.model_size = text_of(object, "model_size");
    info.device = text_of(object, "device");
    info.postprocess = text_of(object, "postprocess");
    info.history = path_of(object, "history");
    return info;
}

// ---- The journal ------------------------------------------------------------------------------

Journal::Journal(TakeInfo info_)
    : info(std::move(info_)), text_file(info.text_file), path(journal_path(text_file)) {
    // The members are initialised in the order the class declares them: info first, then text_file
    // from it, then path from text_file. Reordering the declarations would read a member before it
    // is set.
    make_parent(path);
    errno = 0;
    // open_new empties a file that is already there, so the text file's name must be one whose
    // journal nobody still needs.
    _file = platform::open_new(path, false);
    if (!_file)
        fail("Не удалось создать журнал текста", path, errno);
    // Locked for as long as it is open: a start of another process leaves it alone.
    platform::lock(_file);
    const std::string first = header_line(info) + "\n";
    // A journal that is there already tells the next start that a take ran.
    if (!put(_file, first) || std::fflush(_file) != 0 || !platform::sync(_file)) {
        // Saved before the clean-up, since fclose and the removal may change errno.
        const int error = errno;
        std::fclose(_file);
        _file = nullptr;
        std::error_code ignored;
        fs::remove(path, ignored);
        fail("Не удалось создать журнал текста", path, error);
    }
    // Counted in bytes of the written line. The file is open in binary mode, so this is also the
    // file offset where the next line goes.
    _closed_end = first.size();
    durable::sync_folder(path.parent_path());
    // The result is dropped on purpose: a take that cannot be listed still runs.
    list_open(path);
}

Journal::Journal(const fs::path& text_file_) : Journal(info_of(text_file_)) {}

Journal::~Journal() {
    close();
}

// Everything before _closed_end is lasting; whatever follows is the phrase being heard and is cut
// on each call. With _closed_end at 100, hear("ab") writes the 5 bytes "P ab\n" and leaves it at
// 100; append("abc") then cuts back to 100, writes the 6 bytes "F abc\n" and moves it to 106.
void Journal::_put(std::string_view kind, std::string_view text, bool closed) {
    if (!_file)
        fail("Журнал текста закрыт", path, EBADF);
    if (!durable::still_named(_file, path)) {
        // Its folder was taken away: the journal is made again where it was, whole.
        _file = durable::write_again(std::exchange(_file, nullptr), path);
        // The lock belongs to the open file it was taken on, so the new handle has to be locked
        // again. If write_again throws, _file is already null and later writes fail with EBADF.
        platform::lock(_file);
    }
    errno = 0;
    // The phrase being heard stands after the last closed line; it goes first.
    if (!platform::truncate(_file, _closed_end) ||
        std::fseek(_file, static_cast<long>(_closed_end), SEEK_SET) != 0)
        fail("Не удалось дописать журнал текста", path, errno);
    // An empty kind leaves the line empty, so the call does no more than cut the tail and sync;
    // hear("") relies on this.
    std::string line;
    if (!kind.empty()) {
        line.reserve(kind.size() + text.size() + 2);
        line += kind;
        line += ' ';
        line += text;
        // One line each: a line end inside would split it in two on reading.
        for (std::size_t i = kind.size() + 1; i < line.size(); ++i)
            if (line[i] == '\n' || line[i] == '\r')
                line[i] = ' ';
        // Added after the replacement above, so it is the only line end in the line. It is also
        // what tells read_journal that the line was written whole.
        line += '\n';
    }
    if (!put(_file, line) || std::fflush(_file) != 0 || !platform::sync(_file))
        fail("Не удалось дописать журнал текста", path, errno);
    // Moved only once the line is synced. After a failed write it still points before the partial
    // line, and the next call cuts that away.
    if (closed)
        _closed_end += line.size();
}

void Journal::append(std::string_view phrase) {
    _put("F", phrase, true);
}

void Journal::hear(std::string_view phrase) {
    if (phrase.empty())
        _put({}, {}, false);
    else
        _put("P", phrase, false);
}

// Written as a lasting line, and like append it cuts the phrase being heard, so a last phrase
// worth keeping has to be appended before this call.
void Journal::end(std::string_view record) {
    _put("E", record, true);
}

void Journal::close() noexcept {
    if (_file)
        std::fclose(_file);
    _file = nullptr;
}

void Journal::remove() noexcept {
    // Closed first, because Windows does not normally delete a file that is still open.
    close();
    remove_file(path);
}

void Journal::remove_file(const fs::path& journal) noexcept {
    std::error_code ignored;
    // The journal goes first and its list entry last. A stop in between leaves an entry for a
    // missing file, whereas the other order could leave a journal that the list no longer names.
    fs::remove(journal, ignored);
    durable::sync_folder(journal.parent_path());
    unlist_open(journal);
}

// ---- Reading -------------------------------------------------------------------------------

Contents read_journal(const fs::path& journal,
                      const std::function<void(std::string_view)>& on_phrase) {
    // The first whole line settles the form: with the mark, later lines are read by their kind
    // letter; without it, each non-empty line is a phrase.
    Contents contents;
    std::ifstream in(journal, std::ios::binary);
    if (!in) {
        contents.unreadable = std::error_code(errno ? errno : ENOENT, std::generic_category());
        return contents;
    }
    std::string line;
    bool first = true;
    bool older = false;
    while (std::getline(in, line)) {
        // getline reaches the end of the file only when no line end closed the text. A whole last
        // line is handled normally, and the next getline then fails with nothing read.
        if (in.eof())
            break; // no line end: cut by the end of the process
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            first = false;
            if (line.starts_with(HEADER_MARK)) {
                contents.info = parse_header(line);
                // The mark is there but the rest does not parse: the contents go back with ours
                // still false and no phrases read.
                if (!contents.info)
                    return contents;
                contents.ours = true;
                continue;
            }
            older = true;
        }
        if (older) {
            if (!plain_text(line)) {
                // Bytes that no take wrote: not a journal at all.
                contents.ours = false;
                // on_phrase may already have received earlier lines by now. A caller that gathers
                // them must check ours afterwards and discard them, as read_phrases does.
                contents.phrases = 0;
                return contents;
            }
            contents.ours = true;
            if (line.empty())
                continue;
            ++contents.phrases;
            if (on_phrase)
                on_phrase(line);
            continue;
        }
        // The shortest line accepted is a kind letter and a space, which is how an empty text is
        // stored.
        if (line.size() < 2 || line[1] != ' ')
            continue; // a line of no kind this program writes
        const std::string_view text = std::string_view(line).substr(2);
        switch (line[0]) {
        case 'F':
            // A closed phrase supersedes the one being heard. An empty one still clears it, but is
            // neither counted nor handed on.
            contents.heard.reset();
            if (text.empty())
                break;
            ++contents.phrases;
            if (on_phrase)
                on_phrase(text);
            break;
        case 'P':
            contents.heard = std::string(text);
            break;
        case 'E':
            contents.end = std::string(text);
            break;
        default:
            break;
        }
    }
    // Still true only when the loop met no whole line. `line` then holds the cut bytes, or nothing
    // for an empty file, which also counts as a journal.
    if (first) {
        // No whole line: a journal of the older form whose take heard nothing, or one cut
        // before its first line was whole; either way no words. Other bytes are no journal.
        contents.ours = line.starts_with(HEADER_MARK) || plain_text(line);
    }
    if (in.bad())
        contents.unreadable = std::error_code(EIO, std::generic_category());
    return contents;
}

std::vector<std::string> read_phrases(const fs::path& journal) {
    std::vector<std::string> phrases;
    const Contents contents =
        read_journal(journal, [&](std::string_view phrase) { phrases.emplace_back(phrase); });
    // Drops phrases collected before a later line showed that the file is no journal.
    if (!contents.ours)
        return {};
    // Stripping serves only the test for blank text; the phrase itself is added as it was stored.
    if (contents.heard && !utf8text::strip(*contents.heard).empty())
        phrases.push_back(*contents.heard);
    return phrases;
}

// ---- The text file -------------------------------------------------------------------------

void save_text(const fs::path& target, const std::string& text) {
    make_parent(target);
    // The temporary sits beside the target, so the rename stays within one folder and replaces the
    // old file in a single step.
    const fs::path temporary = with_suffix(target, SAVING_SUFFIX);
    errno = 0;
    std::FILE* file = platform::open_new(temporary, true);
    if (!file)
        fail("Не удалось сохранить текст", target, errno);
    // The chain stops at the first failure, so errno, read right after it, belongs to the step
    // that failed. The sync comes before the rename, otherwise the new name could outlive a power
    // cut without its content.
    bool ok = put(file, text) && put(file, "\n") && std::fflush(file) == 0 && platform::sync(file);
    int error = errno;
    // Closing can fail too. Its error is taken only when everything before it succeeded, so the
    // first cause is the one reported.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    std::error_code renamed;
    if (ok)
        fs::rename(temporary, target, renamed);
    if (!ok || renamed) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        // A failed rename reports through its own error_code, while the steps before it report
        // through errno; hence two ways of throwing.
        if (renamed)
            throw fs::filesystem_error("Не удалось сохранить текст", target, renamed);
        fail("Не удалось сохранить текст", target, error);
    }
    // The new name on the storage device too: a power cut must not take it back.
    durable::sync_folder(target.parent_path());
}

Trouble trouble_of(const std::error_code& code) {
    if (code == std::errc::no_space_on_device)
        return Trouble::disk_full;
#ifdef EDQUOT
    // std::errc has no name for an exceeded quota, so the code is compared by value, within the
    // category that fail uses.
    if (code.category() == std::generic_category() && code.value() == EDQUOT)
        return Trouble::disk_full;
#endif
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system || code == std::errc::not_a_directory ||
        code == std::errc::is_a_directory || code == std::errc::file_exists ||
        code == std::errc::no_such_file_or_directory)
        return Trouble::not_writable;
    return Trouble::other;
}

// ---- The open journals ------------------------------------------------------------------------

namespace {

fs::path open_list_dir() {
    return brand::app_home() / "open-takes";
}

// The list's name of a journal: a hash of its whole path, so that two folders never meet.
fs::path entry_of(const fs::path& journal) {
    // Made absolute so that a relative and a full name of one journal give the same entry. If that
    // fails, the path is hashed as given.
    std::error_code error;
    const fs::path whole = fs::absolute(journal, error);
    const std::string text = utf8text::from_path(error ? journal : whole);
    // Each byte is XORed in and the product wraps modulo 2^64. list_open and unlist_open must
    // arrive at the same name, so changing this calculation would strand entries that are already
    // on disk.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ULL;
    // Sixteen hexadecimal digits, ".take" and the terminator take 22 of the 32 characters.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.take", static_cast<unsigned long long>(hash));
    return open_list_dir() / name;
}

} // namespace

bool list_open(const fs::path& journal) noexcept {
    try {
        const fs::path entry = entry_of(journal);
        std::error_code error;
        // An error here is passed over, because save_text makes the folder again and throws if it
        // cannot, which ends in false.
        fs::create_directories(entry.parent_path(), error);
        // The entry holds the full path, since the next start may run in another working
        // directory.
        const fs::path whole = fs::absolute(journal, error);
        save_text(entry, utf8text::from_path(error ? journal : whole));
        return true;
    } catch (...) {
        return false;
    }
}

void unlist_open(const fs::path& journal) noexcept {
    try {
        const fs::path entry = entry_of(journal);
        std::error_code ignored;
        // The folder is synced only when an entry was really deleted.
        if (fs::remove(entry, ignored))
            durable::sync_folder(entry.parent_path());
    } catch (...) {
    }
}

std::vector<fs::path> listed_open() {
    std::vector<fs::path> journals;
    std::set<fs::path> seen;
    std::error_code error;
    // With an error code given, a missing folder yields an empty range, so the answer is an empty
    // list and not an exception.
    for (const fs::directory_entry& item : fs::directory_iterator(open_list_dir(), error)) {
        // Also passes over save_text's temporaries, whose extension is ".saving".
        if (item.path().extension() != ".take")
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string line;
        if (!std::getline(in, line) || line.empty())
            continue;
        // save_text writes in text mode, so on Windows the line ends in CR LF, and this binary
        // read leaves the CR behind.
        if (line.back() == '\r')
            line.pop_back();
        const fs::path journal = utf8text::to_path(line);
        if (seen.insert(journal).second)
            journals.push_back(journal);
    }
    // Folders are listed in no particular order; sorting makes the result repeatable.
    std::sort(journals.begin(), journals.end());
    return journals;
}

bool in_use(const fs::path& journal) {
    return platform::locked_elsewhere(journal);
}

#ifndef _WIN32
// Windows opens, commits and locks through its own calls (take_journal_win.cpp).
std::FILE* platform::open_new(const fs::path& path, bool text_mode) {
    return std::fopen(path.c_str(), text_mode ? "w" : "w+b");
}

bool platform::sync(std::FILE* file) {
    // fsync covers only what the system already holds. Bytes still in the stdio buffer must be
    // flushed first, as the callers do.
    return ::fsync(fileno(file)) == 0;
}

bool platform::truncate(std::FILE* file, std::uint64_t size) {
    // Flushed first, so that buffered bytes do not land after the cut. The file position is not
    // moved, which is why _put seeks afterwards.
    return std::fflush(file) == 0 && ::ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

// LOCK_NB makes this return at once where it would otherwise wait. The lock goes when the file is
// closed, also when the process dies, so an interrupted take's journal does not stay locked.
void platform::lock(std::FILE* file) {
    ::flock(fileno(file), LOCK_EX | LOCK_NB);
}

bool platform::locked_elsewhere(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    // Tests by trying to take the lock on a handle of its own; if that works, closing the handle
    // gives it back. flock sets separate opens against each other even within one process, so a
    // journal open in this process answers true too. Any failure other than EWOULDBLOCK counts as
    // not locked.
    const bool locked = ::flock(fileno(file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    std::fclose(file);
    return locked;
}
#endif

} // namespace orthavel::take_journal
