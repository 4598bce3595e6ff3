/*
 * Turns stored cue rows into timed segments, and segments into SubRip or plain timed text. Rows
 * pass through segments_from_rows, where loosely typed JSON values become seconds and trimmed
 * text; the two writers then take the segments in the order given. Bad values surface as
 * exceptions, either while a row is read or when _stamp formats a time.
 */
#include "orthavel/core/history/export.h"

#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace orthavel::export_ {

namespace {

using transcribe::TimedSegment;

bool truthy(const nlohmann::json& v) {
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number_integer())
        return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() != 0;
    if (v.is_number_float())
        return v.get<double>() != 0.0;
    // The string "0" counts as a value here, unlike the number 0; seconds_of then parses it.
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

double parse_number(const std::string& text) {
    std::string_view s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    // std::from_chars takes no leading plus, so one is dropped: "+1.5" gives 1.5, while "+-1"
    // keeps its plus and is refused.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+')
        s.remove_prefix(1);
    double out = 0.0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    // The parse must reach the end, so "1.5s" is refused. A string of spaces also throws, although
    // an empty one never gets here and counts as 0.0.
    if (s.empty() || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size())
        throw std::invalid_argument("could not convert string to float: '" + text + "'");
    return out; // out of range still gives the nearest value (0 or infinity) as strtod does
}

// The row's time in seconds, 0.0 when it holds nothing.
double seconds_of(const CueRow& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || !truthy(it->second))
        return 0.0;
    const nlohmann::json& v = it->second;
    if (v.is_boolean())
        return 1.0; // only true gets here
    if (v.is_number())
        return v.get<double>();
    if (v.is_string())
        return parse_number(v.get<std::string>());
    throw std::invalid_argument(key + " is not a number: " + v.dump());
}

std::string text_of(const CueRow& row) {
    const auto it = row.find("text");
    if (it == row.end() || !truthy(it->second))
        return {};
    // The numbers 0 and 5 part ways: 0 already returned as empty text, 5 throws here.
    if (!it->second.is_string())
        throw std::invalid_argument("text is not a string: " + it->second.dump());
    return std::string(utf8text::strip(it->second.get_ref<const std::string&>()));
}

} // namespace

std::string clock(double seconds) {
    return timefmt::clock(seconds);
}

std::vector<TimedSegment> segments_from_rows(const std::vector<CueRow>& rows) {
    std::vector<TimedSegment> out;
    out.reserve(rows.size());
    for (const CueRow& row : rows) {
        TimedSegment seg;
        // A bad value in one row throws out of the loop, so the caller gets no partial list.
        seg.start_s = seconds_of(row, "start_s");
        seg.end_s = seconds_of(row, "end_s");
        seg.text = text_of(row);
        out.push_back(std::move(seg));
    }
    return out;
}

std::string _stamp(double seconds) {
    const double product = seconds * 1000.0;
    // A stored "nan" or "inf" parses as a number and is only stopped here, before the integer
    // cast, which is undefined for both.
    if (std::isnan(product))
        throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(product))
        throw std::invalid_argument("cannot convert float infinity to integer");
    // Under the default rounding mode ties go to the even millisecond (std::round would
    // send them away from zero).
    double rounded = std::nearbyint(product);
    if (rounded < 0)
        rounded = 0;
    // The limit lies just below the largest long long, about 9.22e18, which keeps the cast
    // defined.
    if (rounded >= 9.2e18)
        throw std::out_of_range("time too large for a subtitle stamp");
    const auto total = static_cast<long long>(rounded);
    // For 3661.5 s the total is 3661500: 1 hour leaves 61500, 1 minute leaves 1500, giving
    // "01:01:01,500". Hours widen past two digits when needed.
    const long long hours = total / 3600000, rest = total % 3600000;
    const long long minutes = rest / 60000, rest2 = rest % 60000;
    const long long secs = rest2 / 1000, millis = rest2 % 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", hours, minutes, secs, millis);
    return buf;
}

std::string to_srt(const std::vector<TimedSegment>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i)
            out += "\n\n";
        out += std::to_string(i + 1) + "\n" + _stamp(cues[i].start_s) + " --> " +
               _stamp(cues[i].end_s) + "\n" + cues[i].text;
    }
    if (!cues.empty())
        out += "\n";
    return out;
}

std::string to_plain_with_times(const std::vector<TimedSegment>& cues) {
    std::string out;
    // Only the start time is written; end_s is left out.
    for (const TimedSegment& cue : cues)
        out += "[" + clock(cue.start_s) + "] " + cue.text + "\n";
    return out;
}

} // namespace orthavel::export_
