// The system's input calls on Windows.
#include "orthavel/core/input/insert.h"

#include <windows.h>

#include <cstddef>

namespace orthavel::insert {

// Our record must be the system's byte for byte, or SendInput refuses every event.
static_assert(sizeof(_INPUT) == sizeof(INPUT));
// Equal size would not reveal two swapped fields, so offsets are compared as well. On 64-bit
// Windows the record takes 40 bytes and ki starts at offset 8, after four bytes of padding behind
// type.
static_assert(alignof(_INPUT) == alignof(INPUT));
static_assert(offsetof(_INPUT, type) == offsetof(INPUT, type));
static_assert(offsetof(_INPUT, ki) == offsetof(INPUT, ki));
static_assert(sizeof(_KEYBDINPUT) == sizeof(KEYBDINPUT));
static_assert(offsetof(_KEYBDINPUT, wVk) == offsetof(KEYBDINPUT, wVk));
static_assert(offsetof(_KEYBDINPUT, wScan) == offsetof(KEYBDINPUT, wScan));
static_assert(offsetof(_KEYBDINPUT, dwFlags) == offsetof(KEYBDINPUT, dwFlags));
static_assert(offsetof(_KEYBDINPUT, time) == offsetof(KEYBDINPUT, time));
static_assert(offsetof(_KEYBDINPUT, dwExtraInfo) == offsetof(KEYBDINPUT, dwExtraInfo));
static_assert(INPUT_KEYBOARD == _INPUT_KEYBOARD && KEYEVENTF_KEYUP == _KEYEVENTF_KEYUP);
// A constant that differs from the system's stops the build here instead of sending the wrong key
// at run time.
static_assert(VK_BACK == _VK_BACK && VK_SHIFT == _VK_SHIFT && VK_CONTROL == _VK_CONTROL &&
              VK_LEFT == _VK_LEFT && SW_RESTORE == _SW_RESTORE);

namespace {

HWND window(Handle hwnd) {
    return reinterpret_cast<HWND>(hwnd);
}

// The value is computed before GetLastError is asked, so nothing may be added between the system
// call and this helper that could overwrite the error. The error means something only when the
// value signals failure, since a successful call need not reset it.
template <class T> Answer<T> captured(T value) {
    return {value, static_cast<std::uint32_t>(::GetLastError())};
}

// Every answer carries the last error as it stands right after the call.
class WindowsInput final : public InputApi {
public:
    Answer<Handle> GetForegroundWindow() override {
        const HWND front = ::GetForegroundWindow();
        return captured(reinterpret_cast<Handle>(front));
    }

    Answer<std::uint32_t> GetWindowThreadProcessId(Handle hwnd, std::uint32_t* process) override {
        // Seeded with the caller's number, so a call that writes nothing leaves *process
        // unchanged. A null process is passed on as null.
        DWORD pid = process ? static_cast<DWORD>(*process) : 0;
        const DWORD thread = ::GetWindowThreadProcessId(window(hwnd), process ? &pid : nullptr);
        auto answer = captured(static_cast<std::uint32_t>(thread));
        if (process)
            *process = static_cast<std::uint32_t>(pid);
        return answer;
    }

    Answer<bool> IsIconic(Handle hwnd) override {
        const BOOL iconic = ::IsIconic(window(hwnd));
        return captured(iconic != FALSE);
    }

    // The answer tells whether the window was visible before the call, not whether the command
    // worked.
    Answer<bool> ShowWindow(Handle hwnd, std::int32_t command) override {
        const BOOL was_visible = ::ShowWindow(window(hwnd), command);
        return captured(was_visible != FALSE);
    }

    Answer<bool> SetForegroundWindow(Handle hwnd) override {
        const BOOL done = ::SetForegroundWindow(window(hwnd));
        return captured(done != FALSE);
    }

    // A call with attach false undoes an earlier one made with the same two threads in the same
    // order.
    Answer<bool> AttachThreadInput(std::uint32_t thread, std::uint32_t to, bool attach) override {
        const BOOL done = ::AttachThreadInput(thread, to, attach ? TRUE : FALSE);
        return captured(done != FALSE);
    }

    // The answer is the number of events that went in; fewer than count means that the rest were
    // not inserted. The size must be that of one record, not of the whole array.
    Answer<std::uint32_t> SendInput(std::uint32_t count, const void* inputs,
                                    std::int32_t size) override {
        const UINT went = ::SendInput(count, static_cast<LPINPUT>(const_cast<void*>(inputs)), size);
        return captured(static_cast<std::uint32_t>(went));
    }

    Answer<void> keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags,
                             std::uintptr_t extra) override {
        ::keybd_event(vk, scan, flags, extra);
        // The system call returns nothing, so the error is all there is to hand back.
        return {static_cast<std::uint32_t>(::GetLastError())};
    }

    Answer<bool> RegisterHotKey(Handle hwnd, std::int32_t id, std::uint32_t modifiers,
                                std::uint32_t vk) override {
        const BOOL done = ::RegisterHotKey(window(hwnd), id, modifiers, vk);
        return captured(done != FALSE);
    }

    Answer<bool> UnregisterHotKey(Handle hwnd, std::int32_t id) override {
        const BOOL done = ::UnregisterHotKey(window(hwnd), id);
        return captured(done != FALSE);
    }

    Answer<std::uint32_t> GetCurrentThreadId() override {
        const DWORD thread = ::GetCurrentThreadId();
        return captured(static_cast<std::uint32_t>(thread));
    }
};

} // namespace

InputApi* system_api() {
    // Built on the first call and kept until the program ends; callers share this one object and
    // must not delete it.
    static WindowsInput api;
    return &api;
}

// Gives the message number and its wParam, which for a hot key message is the id passed to
// RegisterHotKey. A null pointer gives no value.
std::optional<std::pair<std::uint32_t, std::uintptr_t>> _read_msg(const void* msg) {
    if (!msg)
        return std::nullopt;
    const MSG* m = static_cast<const MSG*>(msg);
    return std::pair<std::uint32_t, std::uintptr_t>(m->message, m->wParam);
}

std::uint32_t _own_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

} // namespace orthavel::insert
