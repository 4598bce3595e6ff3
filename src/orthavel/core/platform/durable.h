// Files that must survive the end of the process and a power cut: a folder's names put on the
// storage device after a file in it was made, renamed or removed, and an open file whose name
// was taken away under it (its folder removed) written again under that name.
#pragma once

#include <cstdio>
#include <filesystem>

namespace orthavel::durable {

// Puts the folder's list of names on the storage device; false when it cannot. Windows keeps
// a folder's names with the file system's own journal: nothing to do there.
bool sync_folder(const std::filesystem::path& dir) noexcept;

// Puts the file's contents on the storage device; false when it cannot be opened or synced.
bool sync_file(const std::filesystem::path& path) noexcept;

// Whether `path` still names the file open as `file`. A folder removed or moved while the
// file is open leaves the data reachable only through the open file. Always true on Windows,
// which refuses to remove a folder that holds an open file.
bool still_named(std::FILE* file, const std::filesystem::path& path) noexcept;

// Writes everything the open file holds into a new file at `path`, its folder made again, and
// gives that file, open for reading and writing at its end, synced; `file` is closed either
// way. `file` must be open for reading. Failures are std::filesystem::filesystem_error with
// the system's error code.
std::FILE* write_again(std::FILE* file, const std::filesystem::path& path);

} // namespace orthavel::durable
