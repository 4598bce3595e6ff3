// The history window's time-stamp reader: the "[MM:SS]" or "[H:MM:SS]" that opens a line of
// the timed transcript, in any script's digits, against lines of any stored text.
//
// Input: the line, as UTF-8 (broken bytes as the toolkit decodes them).
#include "orthavel/window/history/qt_history.h"
#include "support/fuzzkit.h"

#include <cmath>

using namespace orthavel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString line =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto seconds = qt_history::seconds_of_stamp(line);
    if (seconds) {
        FUZZ_CHECK(*seconds >= 0 && std::floor(*seconds) == *seconds);
        // What the reader reads, the window's own stamp writes back the same.
        if (*seconds < 1e12)
            FUZZ_CHECK(qt_history::seconds_of_stamp("[" + qt_history::stamp(*seconds) + "] x") ==
                       seconds);
    }
    return 0;
}
