// Work done in a short-lived copy of this process, for work whose libraries stay loaded
// once used: the sound system's plugins that a device probe loads, the TLS stack of one
// request. The copy ends with the work, and what it loaded ends with it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orthavel::apart {

// Runs `work` in a copy of this process and returns what it returned. No value where the
// system cannot copy a running process, or when the copy could not be made, `work` threw,
// the copy died or it took longer than `limit` (it is then ended): the caller does the work
// itself. `work` must not touch what this process shares with others (its windows, its
// database connections); it may load libraries, read files and use the network.
std::optional<std::string> run(const std::function<std::string()>& work,
                               std::chrono::milliseconds limit);

} // namespace orthavel::apart
