#include "orthavel/core/platform/dynlib.h"

#include <gtest/gtest.h>

#include <string>

using namespace orthavel;

namespace {

constexpr const char* FIXTURE = "liblate_binding.so";

} // namespace

// A library with a call nothing defines does not open when every call is bound at the open:
// the refusal names the library and what is missing.
TEST(Dynlib, ALibraryMissingACallDoesNotOpenWhenCallsAreBoundAtTheOpen) {
    try {
        dynlib::Library lib(FIXTURE, "проверочная библиотека", "подсказка");
        FAIL() << "opened: " << lib.path();
    } catch (const dynlib::LibraryMissing& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("проверочная библиотека"), std::string::npos) << message;
        EXPECT_NE(message.find("orthavel_nowhere_defined"), std::string::npos) << message;
        EXPECT_NE(message.find("подсказка"), std::string::npos) << message;
    }
}

// Bound at the first call, the same library opens, and a call that needs nothing missing works.
TEST(Dynlib, CallsBoundAtTheirFirstCallOpenTheLibraryAndWork) {
    const dynlib::Library lib(FIXTURE, "проверочная библиотека", "",
                              dynlib::Binding::at_first_call);
    int (*answer)() = nullptr;
    lib.bind(answer, "late_binding_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_THROW(lib.symbol("late_binding_absent"), dynlib::LibraryMissing);
}
