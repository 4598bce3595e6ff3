// Standard output (or error) of the code under test, collected for the length of a scope.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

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

} // namespace orthavel::testkit
