// A session bus of the test's own: a dbus-daemon that DBUS_SESSION_BUS_ADDRESS names while the
// object lives (the variable is given back afterwards), stopped by its PID when the object goes.
#pragma once

#include "support/env.h"

#include <memory>
#include <string>

namespace orthavel::testkit {

class SessionBus {
public:
    // Throws std::runtime_error when the daemon cannot start or never says its address.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return _address; }

private:
    int _pid = -1;
    std::string _address;
    std::unique_ptr<ScopedEnv> _env;
};

} // namespace orthavel::testkit
