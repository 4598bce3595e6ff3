// The one format of lengths of time and positions in a recording.
#pragma once

#include <string>

namespace orthavel::timefmt {

// "MM:SS" below an hour, "H:MM:SS" from one hour on; fractions are dropped, negatives give
// "00:00". A value that is not finite throws std::invalid_argument.
std::string clock(double seconds);

// The present local time through a strftime format (at most 31 bytes of result).
std::string local_now(const char* format);

} // namespace orthavel::timefmt
