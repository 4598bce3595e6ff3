// What the Windows tests share: text in both encodings, this program started again as a
// helper, the message loop for a while, and the system clipboard as the window hands it over.
#pragma once

#include "orthavel/core/input/insert.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orthavel::wintest {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// The environment variable as Windows keeps it (UTF-16); empty when unset.
std::wstring env(const wchar_t* name);

// This program started again with the helper words (`--editor <title>` and the others of
// win_main.cpp); stopped and closed when the object goes.
class Helper {
public:
    explicit Helper(const std::vector<std::wstring>& words, DWORD flags = 0);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    DWORD pid() const { return _info.dwProcessId; }
    HANDLE process() const { return _info.hProcess; }
    // Waits for the end; its exit code, or STILL_ACTIVE after `seconds`.
    DWORD wait(double seconds);

private:
    PROCESS_INFORMATION _info{};
};

// Runs this thread's message loop for that long.
void pump(double seconds);
// Runs the message loop until `done` answers true or `seconds` have passed; its last answer.
bool pump_until(const std::function<bool()>& done, double seconds);

// A top-level window of another process found by its title; null when none shows up in time.
HWND find_window(const std::wstring& title, double seconds = 10);
// Brings the window to the front; whether it got there.
bool bring_to_front(HWND window);

// The Windows clipboard, borrowed as the window lends it to a paste: every format it holds
// in memory, its text put in with Windows line ends.
insert::Clipboard system_clipboard();
insert::ClipboardContent clipboard_now();
// Puts exactly these formats on the clipboard.
void clipboard_put(const insert::ClipboardContent& content);

// The text of a window or control, read by WM_GETTEXT, as UTF-8.
std::string window_text(HWND window);

} // namespace orthavel::wintest
