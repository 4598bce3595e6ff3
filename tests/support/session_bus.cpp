/*
 * Starts a dbus-daemon as a child process and learns its address through a pipe. The parent reads
 * that address up to the newline and only then publishes it in the environment.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace orthavel::testkit {

SessionBus::SessionBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the session bus");
    // Built before the fork, so that the child has no string to allocate before its exec.
    const std::string report = "--print-address=" + std::to_string(fds[1]);
    _pid = ::fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        ::fcntl(fds[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 report.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    // The ten seconds count anew for each byte. If the exec fails, the child's exit closes the
    // last write end and the read returns 0, which leaves the address empty.
    while (::poll(&ready, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        _address += c;
    }
    ::close(fds[0]);
    if (_address.empty()) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        throw std::runtime_error("the session bus did not start");
    }
    _env = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", _address);
}

SessionBus::~SessionBus() {
    // The variable is given back before the daemon it names is stopped.
    _env.reset();
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
}

} // namespace orthavel::testkit
