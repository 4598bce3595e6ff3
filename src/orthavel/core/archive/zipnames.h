// Archive entry names that may be written to disk, and unpacking of ZIP archives under
// those rules; shared by the model download and the installer payload.
#pragma once

#include "orthavel/core/text/errors.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orthavel::zipnames {

// The 22 Windows device names, upper case.
const std::set<std::string>& RESERVED_NAMES();

// An entry that must not be written where it asks to be; the message is the entry's name
// (or the budget text of extract_members).
class UnsafeMember : public std::invalid_argument, public errors::Error {
public:
    explicit UnsafeMember(const std::string& message,
                          errors::Cause cause = errors::Cause::archive_damaged)
        : std::invalid_argument(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "UnsafeMember"; }
};

// The archive is damaged: not a ZIP file, a broken directory of entries, an entry whose data
// disagrees with its CRC-32 or its declared size. The message is the reader's own text.
class BadZipFile : public std::runtime_error, public errors::Error {
public:
    explicit BadZipFile(const std::string& message,
                        errors::Cause cause = errors::Cause::archive_damaged)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "BadZipFile"; }
};

// True when the name must not be written to disk; looks at the name alone.
bool is_unsafe_member(std::string_view name);

// The absolute, resolved path the entry will be written to; UnsafeMember (message: the name)
// for an unsafe name or a target that a link leads out of the destination.
std::filesystem::path check_member(std::string_view name, const std::filesystem::path& destination);

struct ZipEntry {
    std::string name;       // UTF-8, as the archive gives it
    bool is_dir = false;    // the name ends with "/"
    std::uint64_t size = 0; // declared uncompressed size
    std::uint64_t index = 0;
};

class ZipReader;

// One entry's bytes, decompressed; never more than the declared size, and the CRC-32 is
// checked at the end (BadZipFile when either disagrees).
class EntryStream {
public:
    EntryStream(EntryStream&& other) noexcept;
    EntryStream& operator=(EntryStream&&) = delete;
    EntryStream(const EntryStream&) = delete;
    ~EntryStream();

    // Up to `size` bytes; 0 at the end of the entry.
    std::size_t read(char* buffer, std::size_t size);
    void close();

private:
    friend class ZipReader;
    EntryStream(void* file, ZipEntry entry);
    void* _file = nullptr;
    ZipEntry _entry;
    std::uint64_t _done = 0;
    bool _at_end = false;
};

// A ZIP archive opened for reading. Opening a file that is no intact archive is BadZipFile;
// a file that cannot be opened at all is a std::filesystem::filesystem_error.
class ZipReader {
public:
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // In archive order.
    const std::vector<ZipEntry>& entries() const { return _entries; }
    EntryStream open(const ZipEntry& entry);
    void close();

private:
    void* _zip = nullptr;
    std::vector<ZipEntry> _entries;
};

// Called before every entry and every block written; what it throws ends the extraction.
using Checkpoint = std::function<void()>;

// Writes every file entry below `destination` under the name rules, in archive order; with a
// budget, the declared sizes may add up to at most that many bytes. Returns the number of
// files written and their names. Files written before a failure stay.
std::pair<int, std::vector<std::string>>
extract_members(ZipReader& archive, const std::filesystem::path& destination,
                std::optional<std::int64_t> budget = std::nullopt,
                const Checkpoint& checkpoint = {});

inline constexpr std::size_t COPY_BLOCK = 1048576;

// Streams the entry into the target, one block at a time.
void _copy(EntryStream& source, std::ostream& target, std::size_t block = COPY_BLOCK,
           const Checkpoint& checkpoint = {});

} // namespace orthavel::zipnames
