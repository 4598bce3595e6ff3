// The one format of lengths of time and positions in a recording.
#pragma once

#include <string>

namespace orthavel::timefmt {

// "MM:SS" below an hour, "H:MM:SS" from one hour on; fractions are dropped, negatives give
// "00:00". A value that is not finite throws std::invalid_argument.
std::string clock(double seconds);

} // namespace orthavel::timefmt
