// Transcript exports: SubRip subtitles and timed text from recognised or stored cues.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orthavel/core/speech/transcribe_records.h"

// `export` is a C++ keyword, hence the trailing underscore.
namespace orthavel::export_ {

// A stored cue row keyed by column name ("seq", "start_s", "end_s", "text"); a missing key
// and a null value both mean "no value".
using CueRow = std::map<std::string, nlohmann::json>;

// The one clock format of the program: "MM:SS", or "H:MM:SS" from one hour on.
std::string clock(double seconds);

// One segment per row, in row order, with no words; times missing, null, 0 or empty give
// 0.0, a value that is no number throws std::invalid_argument; the text is trimmed.
std::vector<transcribe::TimedSegment> segments_from_rows(const std::vector<CueRow>& rows);

// "[clock] text" per cue, each line ending in a line feed; empty for no cues.
std::string to_plain_with_times(const std::vector<transcribe::TimedSegment>& cues);

// Numbered SubRip blocks separated by one empty line, ending in a single line feed.
std::string to_srt(const std::vector<transcribe::TimedSegment>& cues);

// "HH:MM:SS,mmm", rounded once to whole milliseconds (ties to even), never below zero.
std::string _stamp(double seconds);

} // namespace orthavel::export_
