// The local clock of Windows.
#include "orthavel/core/text/timefmt_platform.h"

namespace orthavel::timefmt::platform {

void local_time(std::time_t moment, std::tm& out) {
    localtime_s(&out, &moment);
}

} // namespace orthavel::timefmt::platform
