// What the files of the settings unit share among themselves; no other unit includes it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orthavel::config {

// A whole number too large for 64 bits, as read: its digits in a binary value of this subtype,
// so that it is written back and quoted exactly as the file had it.
inline constexpr std::uint64_t BIG_INTEGER = 0x42;
nlohmann::ordered_json big_integer(std::string_view digits);
bool is_big_integer(const nlohmann::ordered_json& v);
std::string big_integer_text(const nlohmann::ordered_json& v);

std::string ascii_lower(std::string s);
// Two lower-case hexadecimal digits of a byte.
std::string hex2(unsigned v);
// Path.is_file(): false for what does not exist; a path that cannot be searched throws.
bool is_file(const std::filesystem::path& p);
// Paths compared as written: repeated separators and "." steps do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace orthavel::config
