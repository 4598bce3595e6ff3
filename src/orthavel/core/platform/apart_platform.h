// The copy of a process: apart_win.cpp on Windows, apart.cpp elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orthavel::apart::platform {

std::optional<std::string> run(const std::function<std::string()>& work,
                               std::chrono::milliseconds limit);

} // namespace orthavel::apart::platform
