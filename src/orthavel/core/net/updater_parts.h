// What the files of the updater unit share among themselves; no other unit includes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orthavel::updater {

// What one GET brought back.
struct Exchange {
    long status = 0;
    // The response said the server's request limit is reached.
    bool limited = false;
    std::string content_type;
    std::string body;
};

// One GET through the HTTPS library, in this process; a failed transfer is an UpdateError.
Exchange _exchange_here(const std::string& url, double timeout, const std::string& ca_file);

// The answer of the GET job (_get_here) read back: the exchange, or the UpdateError it
// reported thrown here with what failed; no value for a text that is neither.
std::optional<Exchange> _exchange_of(std::string_view text);

} // namespace orthavel::updater
