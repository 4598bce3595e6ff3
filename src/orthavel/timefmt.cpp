/*
 * Formats a number of seconds as clock text by splitting the whole seconds into hours, minutes and
 * seconds.
 */
#include "orthavel/timefmt.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace orthavel::timefmt {

std::string clock(double seconds) {
    // Must come before the cast below, which has no defined result for NaN or infinity.
    if (!std::isfinite(seconds))
        throw std::invalid_argument("cannot convert float " + std::string(std::isnan(seconds) ? "NaN" : "infinity") + " to integer");
    double whole = std::trunc(seconds);
    if (whole < 0)
        whole = 0;
    const auto total = static_cast<unsigned long long>(whole);
    // For 3725.9, total is 3725: 1 hour, rest 125, so 2 minutes and 5 seconds, written 1:02:05.
    const unsigned long long hours = total / 3600, rest = total % 3600;
    const unsigned long long minutes = rest / 60, secs = rest % 60;
    char buf[64];
    if (hours == 0)
        std::snprintf(buf, sizeof buf, "%02llu:%02llu", minutes, secs);
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", hours, minutes, secs);
    return buf;
}

} // namespace orthavel::timefmt
