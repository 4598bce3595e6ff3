// A private X display for tests that need a real screen or start the built program with its
// window: its own Xvfb on a free display number, stopped by its PID when the object goes.
#pragma once

#include <string>

namespace orthavel::testkit {

class Xvfb {
public:
    // Starts Xvfb with one screen of the given size; throws std::runtime_error when it
    // cannot start or never reports its display.
    explicit Xvfb(int width = 1280, int height = 1024);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return _display; }
    int pid() const { return _pid; }

private:
    std::string _display;
    int _pid = -1;
};

} // namespace orthavel::testkit
