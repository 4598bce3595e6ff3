// Standard output (or error) of the code under test, collected for the length of a scope;
// and what the core prints on one of the console's streams.
#pragma once

#include "orthavel/core/console.h"

#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

namespace orthavel::testkit {

class CaptureStream {
public:
    explicit CaptureStream(std::ostream& stream)
        : _stream(stream), _old(stream.rdbuf(_buf.rdbuf())) {}
    ~CaptureStream() { _stream.rdbuf(_old); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    std::string text() const { return _buf.str(); }

private:
    std::ostringstream _buf;
    std::ostream& _stream;
    std::streambuf* _old;
};

class CaptureOut : public CaptureStream {
public:
    CaptureOut() : CaptureStream(std::cout) {}
};

class CaptureErr : public CaptureStream {
public:
    CaptureErr() : CaptureStream(std::cerr) {}
};

// The core's lines on one stream of the console, for the length of a scope (readable from
// another thread while they come); the other stream goes where it went before.
class CaptureConsole : private console::Sink {
public:
    explicit CaptureConsole(console::Stream stream) : _stream(stream), _scope(*this) {}
    CaptureConsole(const CaptureConsole&) = delete;
    CaptureConsole& operator=(const CaptureConsole&) = delete;
    std::string text() const {
        const std::lock_guard guard(_mutex);
        return _text;
    }

private:
    void write(console::Stream stream, std::string_view text) override {
        if (stream != _stream) {
            _scope.previous().write(stream, text);
            return;
        }
        const std::lock_guard guard(_mutex);
        _text.append(text);
    }

    console::Stream _stream;
    mutable std::mutex _mutex;
    std::string _text;
    console::ScopedSink _scope;
};

class ConsoleOut : public CaptureConsole {
public:
    ConsoleOut() : CaptureConsole(console::Stream::out) {}
};

class ConsoleErr : public CaptureConsole {
public:
    ConsoleErr() : CaptureConsole(console::Stream::err) {}
};

} // namespace orthavel::testkit
