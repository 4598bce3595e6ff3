// A take's text files on Windows: opened by their wide path, committed by the C runtime.
#include "orthavel/core/history/take_journal_platform.h"

#include <io.h>

namespace orthavel::take_journal::platform {

std::FILE* open_new(const std::filesystem::path& path, bool text_mode) {
    return _wfopen(path.c_str(), text_mode ? L"w" : L"wb");
}

bool sync(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

} // namespace orthavel::take_journal::platform
