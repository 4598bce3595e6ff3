// The local clock, thread-safe: timefmt_win.cpp on Windows, timefmt.cpp elsewhere.
#pragma once

#include <ctime>

namespace orthavel::timefmt::platform {

// The moment as the local time of this machine.
void local_time(std::time_t moment, std::tm& out);

} // namespace orthavel::timefmt::platform
