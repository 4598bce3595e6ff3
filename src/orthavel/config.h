// Settings: the record, its validation, layered loading and atomic saving.
#pragma once

#include <stdexcept>
#include <string>

namespace orthavel::config {

// An invalid settings file or value; the message reaches the user unchanged.
class ConfigError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

} // namespace orthavel::config
