// The presses as Qt hands them to a window.
#include "orthavel/core/input/hotkey.h"

#include <QByteArray>
#include <QByteArrayView>

namespace orthavel::hotkey {

std::optional<std::pair<std::uint32_t, std::uintptr_t>> read_message(const QByteArray& event_type,
                                                                     void* message) {
    try {
        if (message && event_type == QByteArrayView("windows_generic_MSG"))
            return insert::_read_msg(message);
    } catch (...) {
        // Inside Qt's event delivery an error could not be handled usefully.
    }
    return std::nullopt;
}

} // namespace orthavel::hotkey
