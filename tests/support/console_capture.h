// What the code under test prints through the console unit, collected for the length of a
// scope (the process's own standard streams are left alone).
#pragma once

#include "orthavel/core/console.h"

#include <mutex>
#include <string>
#include <string_view>

namespace orthavel::testkit {

class ConsoleCapture : public console::Sink {
public:
    ConsoleCapture() = default;
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    void write(console::Stream stream, std::string_view text) override {
        const std::lock_guard lock(_mutex);
        (stream == console::Stream::out ? _out : _err).append(text);
    }
    std::string out() const {
        const std::lock_guard lock(_mutex);
        return _out;
    }
    std::string err() const {
        const std::lock_guard lock(_mutex);
        return _err;
    }
    void clear() {
        const std::lock_guard lock(_mutex);
        _out.clear();
        _err.clear();
    }

private:
    mutable std::mutex _mutex;
    std::string _out;
    std::string _err;
    // Last, so that the sink is complete before it is put in place.
    console::ScopedSink _scope{*this};
};

} // namespace orthavel::testkit
