// The system error codes that differ by system: errors_win.cpp on Windows, errors.cpp
// elsewhere.
#pragma once

#include "orthavel/core/text/errors.h"

#include <optional>
#include <system_error>

namespace orthavel::errors::platform {

// What a code of this system says failed where the portable conditions do not tell (a quota
// where the system has one, the system's own codes); no value to leave it to them.
std::optional<Cause> cause_of_code(const std::error_code& code);

} // namespace orthavel::errors::platform
