// Windows cannot copy a running process: the work is always done by the caller.
#include "orthavel/core/platform/apart_platform.h"

namespace orthavel::apart {

std::optional<std::string> platform::run(const std::function<std::string()>&,
                                         std::chrono::milliseconds) {
    return std::nullopt;
}

} // namespace orthavel::apart
