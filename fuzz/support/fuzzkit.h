// What every fuzz target shares: a private HOME and scratch directory, silence on the
// program's own output, and small helpers to turn the fuzzer's bytes into inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::fuzzkit {

// Once per process, from LLVMFuzzerInitialize: HOME becomes a fresh temporary directory
// (removed at exit), the program's environment variables are cleared, and the console sink
// and the standard C++ streams are silenced (the fuzzer reports on stderr by itself).
void init();

// A directory of the process's own below the temporary HOME.
const std::filesystem::path& scratch();

std::string_view as_text(const std::uint8_t* data, std::size_t size);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Removes a tree without following links; never fails.
void remove_tree(const std::filesystem::path& path);

// The text cut at every occurrence of `sep` (a trailing piece counts, empty ones too).
std::vector<std::string_view> split(std::string_view text, std::string_view sep);

// Ends the run as a finding: the fuzzer keeps the input that broke the property.
[[noreturn]] void fail(const char* what, const char* file, int line);

} // namespace orthavel::fuzzkit

// A property every input must keep.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::orthavel::fuzzkit::fail(#cond, __FILE__, __LINE__))
