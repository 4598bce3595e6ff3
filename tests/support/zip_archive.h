// Real ZIP archives for tests, written with libzip; entries keep the given order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::testkit {

struct ZipMember {
    std::string name;
    std::string data;
    // A directory entry; its name ends with '/'.
    bool dir = false;
    // Stored rather than deflated, so the archive holds the bytes as they are.
    bool stored = false;
    // Marked as a symbolic link (Unix attributes), its data being the target.
    bool symlink = false;
};

// Writes the archive at `path` (parent directories made); a later member of the same name
// replaces the earlier one. Returns `path`.
std::filesystem::path make_zip(const std::filesystem::path& path,
                               const std::vector<ZipMember>& members);

} // namespace orthavel::testkit
