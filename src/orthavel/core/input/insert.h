// Putting text into the program that had the keyboard: the remembered foreground window,
// synthesised keystrokes and the paste through a borrowed clipboard. Windows only; elsewhere
// there is no input service and every operation says so. Standard C++ only, so that this unit
// also builds for Windows on its own.
#pragma once

#include "orthavel/core/text/errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orthavel::insert {

// A native window handle; 0 is no window.
using Handle = std::intptr_t;

// ---- The system's input calls --------------------------------------------------------------

// What a system call answered, with the thread's last error as captured right after it.
template <class T> struct Answer {
    T value{};
    std::uint32_t last_error = 0;
};
template <> struct Answer<void> { std::uint32_t last_error = 0; };

// The ways a system call can fail outright rather than answer. The system's own calls never
// throw; a stand-in may, so that the guards around them can be shown to hold.
class SystemCallError : public std::runtime_error, public errors::Error {
public:
    using std::runtime_error::runtime_error;
};
class OsError : public SystemCallError {
public:
    using SystemCallError::SystemCallError;
    std::string_view kind() const noexcept override { return "OsError"; }
};
class MissingFunction : public SystemCallError {
public:
    using SystemCallError::SystemCallError;
    std::string_view kind() const noexcept override { return "MissingFunction"; }
};
class InvalidValue : public SystemCallError {
public:
    using SystemCallError::SystemCallError;
    std::string_view kind() const noexcept override { return "InvalidValue"; }
};

// The user32 and kernel32 calls this program makes, one method each, named and typed as the
// system names them ("handle" is Handle, "u32" std::uint32_t).
class InputApi {
public:
    virtual ~InputApi() = default;

    // The window with the keyboard now; 0 when there is none.
    virtual Answer<Handle> GetForegroundWindow() = 0;
    // The thread that owns the window; its process id goes into *process when given
    // (left alone when the window is gone).
    virtual Answer<std::uint32_t> GetWindowThreadProcessId(Handle hwnd, std::uint32_t* process) = 0;
    virtual Answer<bool> IsIconic(Handle hwnd) = 0;
    virtual Answer<bool> ShowWindow(Handle hwnd, std::int32_t command) = 0;
    virtual Answer<bool> SetForegroundWindow(Handle hwnd) = 0;
    virtual Answer<bool> AttachThreadInput(std::uint32_t thread, std::uint32_t to, bool attach) = 0;
    // `count` input records of `size` bytes each, laid out as _INPUT; answers how many went.
    virtual Answer<std::uint32_t> SendInput(std::uint32_t count, const void* inputs,
                                            std::int32_t size) = 0;
    virtual Answer<void> keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags,
                                     std::uintptr_t extra) = 0;
    virtual Answer<bool> RegisterHotKey(Handle hwnd, std::int32_t id, std::uint32_t modifiers,
                                        std::uint32_t vk) = 0;
    virtual Answer<bool> UnregisterHotKey(Handle hwnd, std::int32_t id) = 0;
    virtual Answer<std::uint32_t> GetCurrentThreadId() = 0;
};

// The system's own calls on Windows; none elsewhere. The object lives as long as the process.
InputApi* system_api();

// The `message` and `wParam` of the Windows message record at `msg`; none for a null
// pointer and on every other system. Never throws.
std::optional<std::pair<std::uint32_t, std::uintptr_t>> _read_msg(const void* msg);

// This process's id.
std::uint32_t _own_process_id();

// ---- Focus ---------------------------------------------------------------------------------

// The window that had the keyboard when a recording started.
struct Focus {
    Handle hwnd = 0;

    bool operator==(const Focus&) const = default;

    // "Focus(hwnd=1234)"
    std::string text() const;
};

// Results of a paste.
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view BLOCKED = "blocked";
inline constexpr std::string_view NOTHING = "nothing";
inline constexpr std::string_view CLIPBOARD = "clipboard";
inline constexpr std::string_view SKIPPED = "skipped";

// Pause before the first keystroke, in which the target takes the focus.
inline constexpr double SETTLE_S = 0.08;
// How long the text stays on the clipboard after Ctrl+V went, for the target to fetch it.
inline constexpr double CLIPBOARD_S = 0.3;
inline constexpr std::int32_t _SW_RESTORE = 9;

// Whether there is a way to type into another program's window: an input service exists.
bool available(InputApi* api = system_api());

// The foreground window now, unless it is none or one of this program's own; logs what it
// found. Never throws for a failing system call.
std::optional<Focus> remember_focus(InputApi* api = system_api());

// Whether the program that owns `hwnd` is the one being typed in now (any of its windows in
// front). False without an input service or on a failing system call.
bool foreground_is(Handle hwnd, InputApi* api = system_api());

// Whether that very window is in front.
bool _is_foreground(Handle hwnd, InputApi& api);
// The process that owns the window; 0 when the system does not say.
std::uint32_t _process_of(Handle hwnd, InputApi& api);
std::uint32_t _current_thread_id(InputApi& api);
// Brings the window to the front, joining the foreground thread's input for the one call.
// Errors of the system calls reach the caller (after the threads are parted again).
void _aim_at(Handle hwnd, InputApi& api);

// Runs `what`: true when it returned, false when it threw an ordinary error (swallowed).
bool _quietly(const std::function<void()>& what);

// ---- Keystrokes ----------------------------------------------------------------------------

inline constexpr std::uint32_t _INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t _KEYEVENTF_KEYUP = 2;
inline constexpr std::uint16_t _VK_BACK = 8;
inline constexpr std::uint16_t _VK_SHIFT = 16;
inline constexpr std::uint16_t _VK_CONTROL = 17;
inline constexpr std::uint16_t _VK_LEFT = 37;
inline constexpr std::uint16_t _VK_V = 86;

// The system's keyboard record.
struct _KEYBDINPUT {
    std::uint16_t wVk;
    std::uint16_t wScan;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};

// The system's input record. The union must be as big as the largest kind of input (the
// mouse record): with the keyboard record alone the size is wrong and every event is refused.
struct _INPUT {
    std::uint32_t type;
    union {
        _KEYBDINPUT ki;
        std::uint8_t padding[sizeof(void*) == 8 ? 32 : 24];
    };
};
static_assert(sizeof(void*) != 8 || sizeof(_INPUT) == 40);
static_assert(sizeof(void*) != 4 || sizeof(_INPUT) == 28);

// Whether the keystrokes went, and the system's error code (0 when they did).
using Sent = std::pair<bool, std::uint32_t>;

// One key event: a press with flags 0, a release with _KEYEVENTF_KEYUP.
_INPUT _key(std::uint16_t vk, std::uint32_t flags);
// All events in one call; they went only when the system took every one.
Sent _send(const std::vector<_INPUT>& events, InputApi& api);
// Ctrl down, V down, V up, Ctrl up.
Sent _send_ctrl_v(InputApi& api);
// Lets go of Ctrl, Alt, left Shift and left Ctrl; stops quietly at the first failing call.
void _release_modifiers(InputApi& api);
// Shift+Left `count` times: selects that many characters before the caret.
Sent _select_back(int count, InputApi& api);
// Backspace `count` times.
Sent _erase_back(int count, InputApi& api);

// ---- Paste ---------------------------------------------------------------------------------

// Everything a clipboard holds, format by format: (format name, bytes).
using ClipboardContent = std::vector<std::pair<std::string, std::string>>;

// The caller's clipboard, borrowed for a paste.
struct Clipboard {
    // Every format it holds now.
    std::function<ClipboardContent()> snapshot;
    // Puts a text (UTF-8) on it in place of everything else.
    std::function<void(const std::string&)> set_text;
    // Puts a snapshot back exactly: an empty one leaves the clipboard empty.
    std::function<void(const ClipboardContent&)> restore;
};

// A clipboard whose reading failed: nothing to put back.
struct _Missing {};
inline constexpr _Missing _MISSING{};

// Waits that many seconds while the caller's event loop runs; empty: the thread sleeps.
using Wait = std::function<void(double seconds)>;

struct PasteOptions {
    // Only while the user is still in the target program; never take the focus from anybody.
    bool require_foreground = false;
    // How many characters before the caret the text replaces.
    int replace = 0;
};

// Puts `text` into the window `focus` names through the clipboard and Ctrl+V, replacing the
// `replace` characters before the caret first (or only erasing them, with an empty text).
// Answers one of the five results above.
std::string_view paste(std::string_view text, const std::optional<Focus>& focus,
                       const Clipboard& clipboard, const Wait& wait = {},
                       const PasteOptions& options = {}, InputApi* api = system_api());

} // namespace orthavel::insert

template <> struct std::hash<orthavel::insert::Focus> {
    std::size_t operator()(const orthavel::insert::Focus& f) const noexcept {
        return std::hash<orthavel::insert::Handle>{}(f.hwnd);
    }
};
