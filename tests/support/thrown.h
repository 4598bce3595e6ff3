// What a call threw, kept to be looked at after the call; none when it returned.
#pragma once

#include <exception>
#include <functional>

namespace orthavel::testkit {

inline std::exception_ptr thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace orthavel::testkit
