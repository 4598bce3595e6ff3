// The helpers this program becomes when started with a helper word (win_main.cpp).
#pragma once

#include <string>
#include <vector>

namespace orthavel::wintest {

// Window titles of the editor helpers.
inline constexpr const wchar_t* EDITOR_CLASS = L"OrthavelTestEditor";

// Runs the helper the first word names; its exit code (2 for an unknown word).
int run_helper(const std::vector<std::wstring>& words);

} // namespace orthavel::wintest
