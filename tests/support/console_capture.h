// Every line the core prints through the console sink, collected for the length of a scope
// (readable from another thread while the lines come).
#pragma once

#include "orthavel/core/platform/console.h"

#include <mutex>
#include <string>

namespace orthavel::testkit {

class ConsoleCapture : public console::Sink {
public:
    ConsoleCapture() : _scope(*this) {}

    void write(console::Stream stream, std::string_view text) override {
        const std::lock_guard guard(_mutex);
        (stream == console::Stream::out ? _out : _err).append(text);
    }

    std::string out() const {
        const std::lock_guard guard(_mutex);
        return _out;
    }
    std::string err() const {
        const std::lock_guard guard(_mutex);
        return _err;
    }
    void clear() {
        const std::lock_guard guard(_mutex);
        _out.clear();
        _err.clear();
    }

private:
    mutable std::mutex _mutex;
    std::string _out;
    std::string _err;
    console::ScopedSink _scope;
};

} // namespace orthavel::testkit
