// What the code under test writes through the console sink, collected for a scope.
#pragma once

#include "orthavel/core/console.h"

#include <mutex>
#include <string>
#include <string_view>

namespace orthavel::testkit {

class ConsoleCapture : public console::Sink {
public:
    ConsoleCapture() : _scope(*this) {}
    void write(console::Stream stream, std::string_view text) override {
        const std::lock_guard guard(_lock);
        (stream == console::Stream::out ? _out : _err) += text;
    }
    std::string out() const {
        const std::lock_guard guard(_lock);
        return _out;
    }
    std::string err() const {
        const std::lock_guard guard(_lock);
        return _err;
    }

private:
    mutable std::mutex _lock;
    std::string _out, _err;
    console::ScopedSink _scope;
};

} // namespace orthavel::testkit
