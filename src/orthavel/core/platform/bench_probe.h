// Measuring points of the benchmark build (ORTHAVEL_BENCH_PROBES defined). In every other
// build they are empty and nothing of them is compiled into the program.
#pragma once

#include <string>

namespace orthavel::bench_probe {

#ifdef ORTHAVEL_BENCH_PROBES
// The engine has returned a new partial text (any thread).
void partial_returned(const std::string& text);
// The view holds that text now (the window's thread): the time since the engine returned it
// is appended in microseconds, one line each, to the file ORTHAVEL_BENCH_PARTIALS names.
void partial_shown(const std::string& text);
#else
inline void partial_returned(const std::string&) {}
inline void partial_shown(const std::string&) {}
#endif

} // namespace orthavel::bench_probe
