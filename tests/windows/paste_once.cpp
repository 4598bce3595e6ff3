// Sends one Ctrl+V through the system's input calls and says whether it went.
#include "orthavel/core/input/insert.h"

#include <cstdio>

namespace insert = orthavel::insert;

int main() {
    insert::InputApi* api = insert::system_api();
    if (!insert::available(api)) {
        std::puts("no input service");
        return 1;
    }
    const auto [went, error] = insert::_send_ctrl_v(*api);
    std::printf("Ctrl+V went: %s, error %u, record %u bytes\n", went ? "yes" : "no",
                static_cast<unsigned>(error), static_cast<unsigned>(sizeof(insert::_INPUT)));
    return went ? 0 : 2;
}
