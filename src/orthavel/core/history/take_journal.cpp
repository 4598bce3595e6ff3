#include "orthavel/core/history/take_journal.h"
#include "orthavel/core/history/take_journal_platform.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orthavel::take_journal {

namespace {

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
    const fs::path dir = file.parent_path();
    if (!dir.empty())
        fs::create_directories(dir);
}

// Writes all of `bytes`; false, with errno set, when the system took less.
bool put(std::FILE* file, std::string_view bytes) {
    errno = 0;
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

} // namespace

fs::path journal_path(const fs::path& text_file) {
    return with_suffix(text_file, JOURNAL_SUFFIX);
}

Journal::Journal(fs::path text_file_)
    : text_file(std::move(text_file_)), path(journal_path(text_file)) {
    make_parent(path);
    errno = 0;
    _file = platform::open_new(path, false);
    if (!_file)
        fail("Не удалось создать журнал текста", path, errno);
    // A journal that is there but empty already tells the next start that a take ran.
    if (!platform::sync(_file)) {
        const int error = errno;
        std::fclose(_file);
        _file = nullptr;
        fail("Не удалось создать журнал текста", path, error);
    }
}

Journal::~Journal() {
    close();
}

void Journal::append(std::string_view phrase) {
    if (!_file)
        fail("Журнал текста закрыт", path, EBADF);
    std::string line(phrase);
    // One phrase, one line: a line end inside would split it in two on reading.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    if (!put(_file, line) || std::fflush(_file) != 0 || !platform::sync(_file))
        fail("Не удалось дописать журнал текста", path, errno);
}

void Journal::close() noexcept {
    if (_file)
        std::fclose(_file);
    _file = nullptr;
}

void Journal::remove() noexcept {
    close();
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::vector<std::string> read_phrases(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> phrases;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = all.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            phrases.push_back(std::move(line));
    }
    return phrases;
}

void save_text(const fs::path& target, const std::string& text) {
    make_parent(target);
    const fs::path temporary = with_suffix(target, SAVING_SUFFIX);
    errno = 0;
    std::FILE* file = platform::open_new(temporary, true);
    if (!file)
        fail("Не удалось сохранить текст", target, errno);
    bool ok = put(file, text) && put(file, "\n") && std::fflush(file) == 0 && platform::sync(file);
    int error = errno;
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
        if (renamed)
            throw fs::filesystem_error("Не удалось сохранить текст", target, renamed);
        fail("Не удалось сохранить текст", target, error);
    }
}

Trouble trouble_of(const std::error_code& code) {
    if (code == std::errc::no_space_on_device)
        return Trouble::disk_full;
#ifdef EDQUOT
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

#ifndef _WIN32
// Windows opens and commits through its C runtime (take_journal_win.cpp).
std::FILE* platform::open_new(const fs::path& path, bool text_mode) {
    return std::fopen(path.c_str(), text_mode ? "w" : "wb");
}

bool platform::sync(std::FILE* file) {
    return ::fsync(fileno(file)) == 0;
}
#endif

} // namespace orthavel::take_journal
