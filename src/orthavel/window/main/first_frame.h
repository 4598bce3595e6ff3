// The benchmark's end of a start: the process ends once the window system holds the first
// frame of its first shown window. Only in the benchmark build (ORTHAVEL_BENCH_PROBES); in
// every other build it is empty and nothing of it is compiled into the program.
#pragma once

class QGuiApplication;

namespace orthavel::first_frame {

#ifdef ORTHAVEL_BENCH_PROBES
// Ends the process with status 0 after the first paint of a window while it is exposed, once
// a round trip to the window system says that the frame has reached it.
void end_after_first_frame(QGuiApplication& app);
// The same, when ORTHAVEL_BENCH_FIRST_FRAME is set and not empty.
void watch(QGuiApplication& app);
#else
inline void end_after_first_frame(QGuiApplication&) {}
inline void watch(QGuiApplication&) {}
#endif

} // namespace orthavel::first_frame
