/*
 * Formats lengths of time and the present local time as text. clock drops the fraction and uses
 * 64-bit arithmetic while the value fits, handing anything larger to huge_clock, which does the
 * same division on a number kept in pieces. local_now reads the clock, converts it through the
 * platform's thread-safe call and formats it in a fixed buffer.
 */
#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/timefmt_platform.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace orthavel::timefmt {

namespace {

// Whole hours of a value too large for 64 bits, in decimal: exact, as every such double is
// an integer (mantissa times a power of two).
std::string huge_clock(double whole) {
    // Splits the value into a 53-bit integer and a power of two. The caller passes at least 2^63,
    // for which frexp gives 0.5 and 64: the mantissa is 2^52 and 11 doublings remain, so exp is
    // never negative here.
    int exp = 0;
    const double frac = std::frexp(whole, &exp);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    std::vector<std::uint32_t> limbs; // base 1e9, least significant first
    while (mantissa) {
        limbs.push_back(static_cast<std::uint32_t>(mantissa % 1000000000u));
        mantissa /= 1000000000u;
    }
    // Each pass doubles the whole number. A limb below 1e9 doubles to less than 2e9, so the carry
    // is 0 or 1.
    for (int i = 0; i < exp; ++i) {
        std::uint32_t carry = 0;
        for (auto& limb : limbs) {
            const std::uint64_t v = std::uint64_t{limb} * 2 + carry;
            limb = static_cast<std::uint32_t>(v % 1000000000u);
            carry = static_cast<std::uint32_t>(v / 1000000000u);
        }
        if (carry)
            limbs.push_back(carry);
    }
    // Long division by 3600 from the top limb down, leaving hours in the limbs and seconds in
    // rest. As rest stays below 3600, rest * 1e9 fits easily in 64 bits. For 2^63 the limbs 9,
    // 223372036, 854775808 become 0, 2562047, 788015215 with rest 1808, printed as
    // 2562047788015215:30:08.
    std::uint64_t rest = 0;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        const std::uint64_t cur = rest * 1000000000u + *it;
        *it = static_cast<std::uint32_t>(cur / 3600);
        rest = cur % 3600;
    }
    while (limbs.size() > 1 && limbs.back() == 0)
        limbs.pop_back();
    std::string hours = std::to_string(limbs.back());
    // Lower limbs are padded to nine digits, or their leading zeros would vanish from the middle
    // of the number.
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        char part[16];
        std::snprintf(part, sizeof part, "%09u", static_cast<unsigned>(*it));
        hours += part;
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, ":%02u:%02u", static_cast<unsigned>(rest / 60),
                  static_cast<unsigned>(rest % 60));
    return hours + tail;
}

} // namespace

std::string clock(double seconds) {
    // NaN and infinity must go before the conversion to an integer below, which is undefined for
    // them.
    if (std::isnan(seconds))
        throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(seconds))
        throw std::invalid_argument("cannot convert float infinity to integer");
    const double whole = std::trunc(seconds);
    if (whole <= 0)
        return "00:00";
    // The bound is 2^63, which a double holds exactly.
    if (whole >= 9223372036854775808.0)
        return huge_clock(whole);
    // For 3725.9 the total is 3725: 1 hour, rest 125, so "1:02:05".
    const auto total = static_cast<unsigned long long>(whole);
    const unsigned long long hours = total / 3600, rest = total % 3600;
    const unsigned long long minutes = rest / 60, secs = rest % 60;
    char buf[64];
    if (hours == 0)
        std::snprintf(buf, sizeof buf, "%02llu:%02llu", minutes, secs);
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", hours, minutes, secs);
    return buf;
}

std::string local_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    platform::local_time(now, local);
    char text[32];
    // strftime returns 0 when the result and its terminator do not fit, and the buffer is then
    // unspecified, so it must not be read.
    if (std::strftime(text, sizeof text, format, &local) == 0)
        return {};
    return text;
}

#ifndef _WIN32
// Windows has its own thread-safe form (timefmt_win.cpp).
void platform::local_time(std::time_t moment, std::tm& out) {
    localtime_r(&moment, &out);
}
#endif

} // namespace orthavel::timefmt
