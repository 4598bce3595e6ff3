// On Windows no process of the program is started for a job: the caller always does the work
// itself, and nothing is said, since nothing failed.
#include "orthavel/core/platform/apart_platform.h"

namespace orthavel::apart {

std::filesystem::path platform::program_beside() {
    return {};
}

std::optional<std::string> platform::run(const std::vector<std::string>&,
                                         std::chrono::milliseconds) {
    return std::nullopt;
}

void platform::end_with_parent() {}

} // namespace orthavel::apart
