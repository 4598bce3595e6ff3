// What the files of the settings unit share among themselves; no other unit includes it.
#pragma once

#include <filesystem>
#include <string>

namespace orthavel::config {

std::string ascii_lower(std::string s);
// Two lower-case hexadecimal digits of a byte.
std::string hex2(unsigned v);
// Path.is_file(): false for what does not exist; a path that cannot be searched throws.
bool is_file(const std::filesystem::path& p);
// Paths compared as written: repeated separators and "." steps do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace orthavel::config
