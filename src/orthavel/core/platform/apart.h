// Work done in a short-lived process of the program's own, for work whose libraries stay loaded
// once used: the sound system's plugins that a device probe loads, the TLS stack of one
// request. The process is the program itself, started anew (never a copy of this one, whose
// other threads may hold the loader's or the locale's locks at the moment of a copy); it runs
// the one job, prints its result and ends, and what it loaded ends with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::apart {

// The hidden first word that makes the program run one job for run(): "<program> --apart
// <job> <words>…". The launcher hands such a start to answer() before anything else.
inline constexpr const char* COMMAND = "--apart";

// Runs the job named `job` with `words` in a new process of the program and returns what it
// printed. No value where the system starts no such process (the caller does the work itself,
// nothing is said), or when it could not be started, the job failed, the process died or took
// longer than `limit` (it is then ended): one console line says which, and the caller does the
// work itself. Blocks the calling thread for up to `limit`: never the window's.
std::optional<std::string> run(const std::string& job, const std::vector<std::string>& words,
                               std::chrono::milliseconds limit);

// In the process run() started: `work`'s result written to standard output for run() to read;
// what `work` throws is said on standard error instead. The status to end the process with.
// The process ends with the one that started it.
int answer(const std::function<std::string()>& work);

// The program run() starts: the program file beside this process's executable (the test
// programs lie beside it too). A test may name another; an empty path goes back to that one.
std::filesystem::path program();
void _set_program_for_tests(std::filesystem::path program);

} // namespace orthavel::apart
