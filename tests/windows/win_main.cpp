// The Windows test program: GoogleTest's cases, or, with a helper word first, one of the
// helpers the cases and the tests outside start: an editor window, another program holding a
// hotkey, a program writing to its console, and the steps whose result is checked outside.
#include "win_helpers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && argv[1][0] == L'-' && argv[1][1] == L'-' && argv[1][2] != L'g') {
        const std::vector<std::wstring> words(argv + 1, argv + argc);
        return orthavel::wintest::run_helper(words);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
