// Every line the core prints through the console sink, collected for the length of a scope.
#pragma once

#include "orthavel/core/console.h"

#include <string>

namespace orthavel::testkit {

class ConsoleCapture : public console::Sink {
public:
    ConsoleCapture() : _scope(*this) {}

    void write(console::Stream stream, std::string_view text) override {
        (stream == console::Stream::out ? _out : _err).append(text);
    }

    const std::string& out() const { return _out; }
    const std::string& err() const { return _err; }
    void clear() {
        _out.clear();
        _err.clear();
    }

private:
    std::string _out;
    std::string _err;
    console::ScopedSink _scope;
};

} // namespace orthavel::testkit
