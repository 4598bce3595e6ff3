// Microphones: the input-device list (each physical device once), the default input,
// turning a device setting into a PortAudio index, and the device table of the command line.
#pragma once

#include "orthavel/core/audio/portaudio_lib.h"
#include "orthavel/core/text/errors.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orthavel::devices {

// A device setting: no value (the default device), an index, or a text that is a decimal
// index or a fragment of a device name. Blank text counts as no value.
using DeviceSpec = std::variant<std::monostate, int, std::string>;

// A device is not found or unavailable; also the missing audio library.
class DeviceError : public std::runtime_error, public errors::Error {
public:
    explicit DeviceError(const std::string& message,
                         errors::Cause cause = errors::Cause::sound_device_gone)
        : std::runtime_error(message), errors::Error(cause) {}
    std::string_view kind() const noexcept override { return "DeviceError"; }
};

struct InputDeviceRow {
    int index = 0;
    std::string name;
    int channels = 0;
    int samplerate = 0;
    bool is_default = false;

    bool operator==(const InputDeviceRow&) const = default;
};

// PortAudio, loaded and initialised on the first call. DeviceError when it is not installed
// (the load failure nested as its cause); PortAudio's own errors pass unchanged.
const portaudio_lib::Api& _sd();

std::vector<InputDeviceRow> list_input_devices();
// The same list from a probe made elsewhere (portaudio_lib::probe_apart).
std::vector<InputDeviceRow> list_input_devices(const portaudio_lib::Probe& probe);
std::optional<int> default_input_device();
std::optional<int> resolve_device(const DeviceSpec& setting = {});
std::string format_devices_table();

// The pure steps behind the operations above, on a device list already read.
std::vector<InputDeviceRow>
_fold_input_devices(const std::vector<portaudio_lib::DeviceInfo>& devices,
                    std::optional<int> default_index);
std::string _format_table(const std::vector<InputDeviceRow>& rows);

// Text helpers shared with the system-capture unit.
// Full Unicode case folding (one character may fold to several).
std::string _casefold(std::string_view text);
// Runs of white space become one space; the ends are dropped.
std::string _squeeze_spaces(std::string_view text);
// The first `count` code points.
std::string _head(std::string_view text, size_t count);
size_t _length(std::string_view text);
// Step 3 of resolving a setting: a text made of digits (after leading "-") is an index.
// Gives no value for a name fragment; `invalid` is set when it looks like an index but is
// none (several "-", too large).
std::optional<int> _index_text(std::string_view stripped, bool& invalid);

// A device's rate in whole Hz, as the system reports it: 0 for one not finite or not
// positive, the largest int for one past it.
int _truncated_rate(double rate);
// The rows as "index:name, index:name", or "нет" for none; for the not-found messages.
template <class Row> std::string _index_names(const std::vector<Row>& rows) {
    if (rows.empty())
        return "нет";
    std::string out;
    for (const auto& row : rows) {
        if (!out.empty())
            out += ", ";
        out += std::to_string(row.index) + ":" + row.name;
    }
    return out;
}

} // namespace orthavel::devices
