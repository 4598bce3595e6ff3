// The program's process for one job: apart_win.cpp on Windows, apart.cpp elsewhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::apart::platform {

// The program file beside this process's executable; empty when it cannot be told.
std::filesystem::path program_beside();

// Starts `argv` (its first word the program file), reads its standard output whole and says a
// failure on the console (apart.h, run).
std::optional<std::string> run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit);

// The process ends when the one that started it does.
void end_with_parent();

} // namespace orthavel::apart::platform
