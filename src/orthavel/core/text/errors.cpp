#include "orthavel/core/text/errors.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace orthavel::errors {

std::string_view kind_of(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->kind();
    if (dynamic_cast<const std::system_error*>(&error))
        return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error))
        return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&error))
        return "RuntimeError";
    return "Exception";
}

std::string kind_and_message(const std::exception& error) {
    std::string out(kind_of(error));
    out += ": ";
    out += error.what();
    return out;
}

} // namespace orthavel::errors
