// Standard output of the code under test, collected for the length of a scope.
#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace orthavel::testkit {

class CaptureOut {
public:
    CaptureOut() : _old(std::cout.rdbuf(_buf.rdbuf())) {}
    ~CaptureOut() { std::cout.rdbuf(_old); }
    CaptureOut(const CaptureOut&) = delete;
    CaptureOut& operator=(const CaptureOut&) = delete;
    std::string text() const { return _buf.str(); }

private:
    std::ostringstream _buf;
    std::streambuf* _old;
};

} // namespace orthavel::testkit
