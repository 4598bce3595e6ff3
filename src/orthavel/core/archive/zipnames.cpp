/*
 * Checks the names in a zip archive, reads its entries through libzip and unpacks them under a
 * destination directory. extract_members is the main path: for each file entry it checks the name,
 * charges the declared size to the budget, opens an EntryStream and copies it out in blocks. A
 * name passes two gates: is_unsafe_member judges the text alone, then check_member follows links
 * on disk and demands a target under the destination. EntryStream holds the data to the declared
 * size, and that makes a budget counted in declared sizes bound the bytes written.
 */
#include "orthavel/core/archive/zipnames.h"

#include "orthavel/core/archive/zip_lib.h"
#include "orthavel/core/text/utf8text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::zipnames {

namespace {

// Number of code points before byte offset `end`, and the code point boundaries we need.
std::vector<std::string_view> code_points(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 1;
        // A sequence cut off by the end of the text is shortened to what is left, so the views
        // together cover each byte once.
        len = std::min(len, text.size() - i);
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

// Windows drops blanks and dots at the end of a file name, so "a.txt. " and "a.txt" would name the
// same file there.
std::string_view rstrip_blank_dot(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.remove_suffix(1);
    return text;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Judges one part of a path by the rules of Windows file names, on whatever system it runs. A
// colon is refused anywhere, since it can mark a drive or a stream of a file, and so is a part
// that ends in a blank or a dot.
bool component_unsafe(std::string_view part) {
    if (part == ".." || part.find(':') != std::string_view::npos)
        return true;
    const std::string_view trimmed = rstrip_blank_dot(part);
    if (trimmed != part)
        return true;
    // A device name counts with any extension, so the text before the first dot is compared: "con
    // .txt" gives "con ", then "CON", and is refused. A part with a leading dot, such as ".cfg",
    // leaves an empty stem and is refused too.
    const std::string stem = ascii_upper(rstrip_blank_dot(trimmed.substr(0, trimmed.find('.'))));
    return stem.empty() || RESERVED_NAMES().count(stem) > 0;
}

// Absolute, with links followed wherever they lead (a dangling one too) and "." and ".."
// folded; parts that do not exist are taken as they are.
fs::path resolved(const fs::path& p) {
    // A stack of the parts still to walk, reversed so that the next one is at the back; the parts
    // of a followed link are pushed on top and walked first.
    std::vector<fs::path> todo;
    for (const auto& part : fs::absolute(p).relative_path())
        todo.push_back(part);
    std::reverse(todo.begin(), todo.end());
    fs::path current = fs::absolute(p).root_path();
    int links = 0;
    while (!todo.empty()) {
        const fs::path part = todo.back();
        todo.pop_back();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // Links in current have already been followed, so the parent is the real one. The
            // parent of the root is the root itself, so ".." cannot climb above it.
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / part;
        std::error_code ec;
        // The limit on followed links makes the walk end even when links point at each other in a
        // circle.
        if (fs::is_symlink(fs::symlink_status(next, ec)) && ++links <= 40) {
            const fs::path link = fs::read_symlink(next, ec);
            if (!ec) {
                const fs::path rel = link.relative_path();
                std::vector<fs::path> parts(rel.begin(), rel.end());
                for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                    todo.push_back(*it);
                // An absolute link restarts from its own root, a relative one goes on from the
                // directory that holds it. With current at /data/x and a link to ../y, the walk
                // takes ".." to /data and then reaches /data/y.
                if (link.is_absolute())
                    current = link.root_path();
                continue;
            }
        }
        current = next;
    }
    return current;
}

// Compares whole parts and not characters, so /data/ab is not within /data/a. Equal paths count as
// within; both sides have to be resolved first, or ".." and links would falsify the answer.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

// Separates failures of the system from damage in the archive, and so decides which exception type
// raise() throws.
bool is_io_error(int code) {
    return code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ ||
           code == ZIP_ER_SEEK || code == ZIP_ER_TELL || code == ZIP_ER_MEMORY;
}

// The error object still belongs to the caller or its archive; the text is copied out of it before
// the throw. I/O codes become filesystem_error, with EIO when libzip holds no system code, and
// other codes become BadZipFile.
[[noreturn]] void raise(zip_error_t* error, const std::string& what) {
    const int code = zip_lib::api().error_code_zip(error);
    const std::string text = zip_lib::api().error_strerror(error);
    if (is_io_error(code)) {
        const int sys = zip_lib::api().error_code_system(error);
        throw fs::filesystem_error(text, fs::path(what),
                                   std::error_code(sys ? sys : EIO, std::generic_category()));
    }
    throw BadZipFile(what.empty() ? text : text + ": " + what);
}

// The zip format stores numbers with the low byte first, and assembling them by hand works on any
// host and at any alignment: the bytes 50 4b 05 06 read by u32 give 0x06054b50. The callers must
// have checked that enough bytes are there.
std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// The raw names of the central directory, in order. The reader hands names out as C texts,
// which hides a NUL byte inside a name; reading the directory ourselves shows it. Empty when
// the directory is not where the end record says (the reader's own view then stands).
std::vector<std::string> raw_names(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const std::streamoff file_size = in.tellg();
    // The end record alone takes 22 bytes, so a shorter file cannot hold one.
    if (file_size < 22)
        return {};
    // The end record may be followed by a comment of up to 65535 bytes, and a 64-bit locator of 20
    // bytes may stand before it; the tail of at most 65577 bytes covers all three.
    const std::streamoff tail_len = std::min<std::streamoff>(file_size, 22 + 65535 + 20);
    std::vector<unsigned char> tail(static_cast<size_t>(tail_len));
    in.seekg(file_size - tail_len);
    in.read(reinterpret_cast<char*>(tail.data()), tail_len);
    if (!in)
        return {};
    std::streamoff eocd = -1;
    // Searched from the back, so the signature nearest to the end of the file wins. Starting 22
    // bytes before the end keeps the fixed fields inside the buffer.
    for (std::streamoff i = tail_len - 22; i >= 0; --i)
        if (u32(&tail[static_cast<size_t>(i)]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd < 0)
        return {};
    const unsigned char* e = &tail[static_cast<size_t>(eocd)];
    std::uint64_t count = u16(e + 10);
    std::uint64_t cd_size = u32(e + 12);
    std::uint64_t cd_offset = u32(e + 16);
    // A field filled with ones says that the real value is in the 64-bit record. The locator
    // stands directly before the end record, hence the need for 20 bytes in front of it.
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
        u32(e - 20) == 0x07064b50) {
        // The locator holds the file offset of the 64-bit record at byte 8; the record's own
        // signature is checked before its numbers replace the short ones.
        const std::uint64_t z64 = u64(e - 20 + 8);
        std::array<unsigned char, 56> rec{};
        in.seekg(static_cast<std::streamoff>(z64));
        in.read(reinterpret_cast<char*>(rec.data()), rec.size());
        if (!in || u32(rec.data()) != 0x06064b50)
            return {};
        count = u64(&rec[32]);
        cd_size = u64(&rec[40]);
        cd_offset = u64(&rec[48]);
    }
    // The size comes from the file itself, so it is limited to 256 MiB and to the file length
    // before memory is reserved for it.
    if (cd_size > (256u << 20) || cd_offset + cd_size > static_cast<std::uint64_t>(file_size))
        return {};
    std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
    in.seekg(static_cast<std::streamoff>(cd_offset));
    in.read(reinterpret_cast<char*>(cd.data()), static_cast<std::streamsize>(cd.size()));
    if (!in)
        return {};
    std::vector<std::string> names;
    size_t pos = 0;
    while (names.size() < count) {
        // A broken entry discards the whole list instead of returning part of it, because the
        // names are matched to the entries by position.
        if (pos + 46 > cd.size() || u32(&cd[pos]) != 0x02014b50)
            return {};
        const size_t name_len = u16(&cd[pos + 28]);
        // A directory entry has 46 fixed bytes, then name, extra field and comment: a 7-byte name
        // with neither of the others gives a step of 53.
        const size_t skip = 46 + name_len + u16(&cd[pos + 30]) + u16(&cd[pos + 32]);
        if (pos + skip > cd.size())
            return {};
        names.emplace_back(reinterpret_cast<const char*>(&cd[pos + 46]), name_len);
        pos += skip;
    }
    return names;
}

} // namespace

// The names are in upper case because component_unsafe looks them up by an upper-cased stem; a
// name added in lower case would not match.
const std::set<std::string>& RESERVED_NAMES() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n = {"CON", "PRN", "AUX", "NUL"};
        for (char d = '1'; d <= '9'; ++d) {
            n.insert(std::string("COM") + d);
            n.insert(std::string("LPT") + d);
        }
        return n;
    }();
    return names;
}

// Looks at the text alone and touches no disk. A true result means that the name must not be used
// as a path.
bool is_unsafe_member(std::string_view name) {
    // A NUL ends the name for the file system but not for the archive: never write it.
    if (name.find('\0') != std::string_view::npos)
        return true;
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return true;
    // Catches a drive prefix such as "C:". Splitting by code points makes it work for a first
    // character of several bytes as well.
    const auto chars = code_points(name);
    if (chars.size() > 1 && chars[1] == ":")
        return true;
    std::string normal(name);
    // Both separators count on any system, so "a\\..\\b" is split and its ".." is found.
    std::replace(normal.begin(), normal.end(), '\\', '/');
    size_t start = 0;
    // The comparison includes the end, so a trailing slash gives one last empty part, which is
    // skipped; after that start is size + 1 and the loop stops.
    while (start <= normal.size()) {
        size_t end = normal.find('/', start);
        if (end == std::string::npos)
            end = normal.size();
        const std::string_view part = std::string_view(normal).substr(start, end - start);
        if (!part.empty() && part != "." && component_unsafe(part))
            return true;
        start = end + 1;
    }
    return false;
}

// Returns the resolved path to write to. The second test is needed because a harmless-looking name
// can pass through a link that already lies under the destination and leads out of it.
fs::path check_member(std::string_view name, const fs::path& destination) {
    if (is_unsafe_member(name))
        throw UnsafeMember(std::string(name));
    // The destination is resolved as well, so that both paths have the same form; otherwise a
    // destination reached through a link would not match its own members.
    const fs::path dest = resolved(destination);
    const fs::path target = resolved(dest / utf8text::to_path(name));
    if (!is_within(target, dest))
        throw UnsafeMember(std::string(name));
    return target;
}

// ---- Reading -------------------------------------------------------------------------------

EntryStream::EntryStream(void* file, ZipEntry entry) : _file(file), _entry(std::move(entry)) {}

// The source is left with a null handle, so its destructor closes nothing and the libzip file is
// closed once.
EntryStream::EntryStream(EntryStream&& other) noexcept
    : _file(std::exchange(other._file, nullptr)), _entry(std::move(other._entry)),
      _done(other._done), _at_end(other._at_end) {}

EntryStream::~EntryStream() {
    close();
}

// May be called repeatedly: the handle is cleared as it is taken, and the destructor then finds
// nothing to do.
void EntryStream::close() {
    if (_file)
        zip_lib::api().fclose(static_cast<zip_file_t*>(std::exchange(_file, nullptr)));
}

// Gives at most size bytes and returns 0 at the end. Callers have to read until that 0, because
// the length and CRC checks happen in the last call. A size of 0 also returns 0, without meaning
// the end.
std::size_t EntryStream::read(char* buffer, std::size_t size) {
    if (_at_end || !_file || size == 0)
        return 0;
    auto* file = static_cast<zip_file_t*>(_file);
    // Cannot wrap below zero, as a read asks for no more than what remains of the declared size.
    const std::uint64_t remaining = _entry.size - _done;
    if (remaining == 0) {
        // One byte past the declared size: data there means the archive lied about it. This
        // read also reaches the end of the entry, where the CRC-32 is checked.
        char extra = 0;
        const zip_int64_t n = zip_lib::api().fread(file, &extra, 1);
        if (n < 0)
            raise(zip_lib::api().file_get_error(file), _entry.name);
        if (n > 0)
            throw BadZipFile("запись длиннее заявленного размера: " + _entry.name);
        _at_end = true;
        return 0;
    }
    const zip_uint64_t want = std::min<std::uint64_t>(size, remaining);
    const zip_int64_t n = zip_lib::api().fread(file, buffer, want);
    if (n < 0)
        raise(zip_lib::api().file_get_error(file), _entry.name);
    // The data ended while declared bytes were still due, so a truncated entry is an error and not
    // a short file.
    if (n == 0)
        throw BadZipFile("запись короче заявленного размера: " + _entry.name);
    _done += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

// Opens the archive and copies the entry list out, so entries() needs no further calls to libzip.
// A path that cannot be opened or read gives filesystem_error, a damaged archive BadZipFile.
ZipReader::ZipReader(const fs::path& path) {
    int code = 0;
    zip_t* za = zip_lib::api().open(utf8text::from_path(path).c_str(), ZIP_RDONLY, &code);
    if (!za) {
        // libzip also says "no such file" of an archive whose directory promises a 64-bit size
        // without the field that holds it: for a file that is there, that is damage.
        std::error_code ec;
        if (code == ZIP_ER_NOENT && fs::exists(path, ec))
            code = ZIP_ER_INCONS;
        zip_error_t error;
        zip_lib::api().error_init_with_code(&error, code);
        // Releases the error on both throws below; the exception has its own copy of the text by
        // the time the guard runs.
        struct Fini {
            zip_error_t* e;
            ~Fini() { zip_lib::api().error_fini(e); }
        } fini{&error};
        if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
            const int sys = zip_lib::api().error_code_system(&error);
            throw fs::filesystem_error(
                zip_lib::api().error_strerror(&error), path,
                std::error_code(sys ? sys : ENOENT, std::generic_category()));
        }
        throw BadZipFile(zip_lib::api().error_strerror(&error));
    }
    _zip = za;
    const zip_int64_t count = zip_lib::api().get_num_entries(za, 0);
    const std::vector<std::string> raw = raw_names(path);
    // Names are paired by index, so the directory read by hand is used just when its length equals
    // the count libzip reports.
    const bool have_raw = raw.size() == static_cast<size_t>(std::max<zip_int64_t>(count, 0));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_lib::api().stat_init(&st);
        if (zip_lib::api().stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name) {
            // The text is copied before close() discards the archive that owns the error. The
            // explicit close is needed because the destructor does not run when a constructor
            // throws.
            const std::string text = zip_lib::api().error_strerror(zip_lib::api().get_error(za));
            close();
            throw BadZipFile(text);
        }
        ZipEntry entry;
        entry.name = st.name;
        // Keep the rest of a name that holds a NUL, so that the name rules see it.
        if (have_raw && raw[static_cast<size_t>(i)].find('\0') != std::string::npos)
            entry.name = raw[static_cast<size_t>(i)];
        entry.is_dir = !entry.name.empty() && entry.name.back() == '/';
        // An entry without a stated size counts as empty, and EntryStream::read then rejects it if
        // it holds data.
        entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        entry.index = static_cast<std::uint64_t>(i);
        _entries.push_back(std::move(entry));
    }
}

ZipReader::~ZipReader() {
    close();
}

// The archive was opened read-only, so discarding it loses no changes. The handle is cleared,
// which makes a second call harmless.
void ZipReader::close() {
    if (_zip)
        zip_lib::api().discard(static_cast<zip_t*>(std::exchange(_zip, nullptr)));
}

// The stream takes its own copy of the entry, so it does not depend on the caller's object for the
// name and the size.
EntryStream ZipReader::open(const ZipEntry& entry) {
    auto* za = static_cast<zip_t*>(_zip);
    zip_file_t* f = za ? zip_lib::api().fopen_index(za, entry.index, 0) : nullptr;
    if (!f)
        raise(zip_lib::api().get_error(za), entry.name);
    return EntryStream(f, entry);
}

// ---- Unpacking -----------------------------------------------------------------------------

void _copy(EntryStream& source, std::ostream& target, std::size_t block,
           const Checkpoint& checkpoint) {
    // At least one byte, because a read of size 0 returns 0 and would look like the end of the
    // entry.
    std::vector<char> buffer(std::max<std::size_t>(block, 1));
    while (true) {
        // Runs before each block, the last empty read included. Its result is not used, so it
        // stops the copy by throwing.
        if (checkpoint)
            checkpoint();
        const std::size_t n = source.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        target.write(buffer.data(), static_cast<std::streamsize>(n));
        if (!target)
            throw fs::filesystem_error("не удалось записать файл",
                                       std::make_error_code(std::errc::io_error));
    }
}

// Returns the number of files written and their names as the archive spells them. Directory
// entries are skipped, and directories arise as parents of files, so an empty one is not created.
// Files are written one by one: when a later entry throws, the earlier ones stay on disk.
std::pair<int, std::vector<std::string>> extract_members(ZipReader& archive,
                                                         const fs::path& destination,
                                                         std::optional<std::int64_t> budget,
                                                         const Checkpoint& checkpoint) {
    int count = 0;
    std::vector<std::string> names;
    std::int64_t remaining = budget.value_or(0);
    for (const ZipEntry& entry : archive.entries()) {
        if (entry.is_dir)
            continue;
        if (checkpoint)
            checkpoint();
        const fs::path target = check_member(entry.name, destination);
        if (budget) {
            // With a budget of 100, an entry of 60 leaves 40 and a following one of 50 throws
            // before its file is created. The test for a negative value comes first because the
            // cast would turn it into a huge number.
            if (remaining < 0 || entry.size > static_cast<std::uint64_t>(remaining))
                throw UnsafeMember("архив обещает больше, чем " + std::to_string(*budget) +
                                   " байт: " + entry.name);
            // The cast fits, since the size has just been found to be no larger than remaining.
            remaining -= static_cast<std::int64_t>(entry.size);
        }
        fs::create_directories(target.parent_path());
        EntryStream source = archive.open(entry);
        // An entry always becomes a plain file: a link left at its place is replaced, never
        // written through.
        if (fs::is_symlink(target))
            fs::remove(target);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("не удалось создать файл", target,
                                       std::make_error_code(std::errc::permission_denied));
        _copy(source, out, COPY_BLOCK, checkpoint);
        // Closed by hand because the last buffered bytes are written here, and a failure in the
        // destructor of the stream would go unnoticed.
        out.close();
        if (!out)
            throw fs::filesystem_error("не удалось записать файл", target,
                                       std::make_error_code(std::errc::io_error));
        source.close();
        ++count;
        names.push_back(entry.name);
    }
    return {count, names};
}

} // namespace orthavel::zipnames
