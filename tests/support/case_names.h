// Readable names for the cases of parameterised suites, so that a failure line says which
// case failed instead of dumping the parameter's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orthavel::testkit {

// The case's index and its text, reduced to what a test name may hold: ASCII letters and
// digits stay, Cyrillic letters are spelled in Latin ones, everything else becomes one "_".
// The index keeps names unique when two texts reduce alike.
std::string case_name(std::size_t index, std::string_view text);

// A name generator for INSTANTIATE_TEST_SUITE_P from a function giving a case's text.
template <typename TextOf> auto named_by(TextOf text_of) {
    return [text_of](const auto& info) { return case_name(info.index, text_of(info.param)); };
}

// For suites whose parameter is the text itself.
inline auto named_by_text() {
    return named_by([](const auto& param) { return std::string_view(param); });
}

} // namespace orthavel::testkit
