// Stand-ins for what only Windows has: the system's input calls (a small scripted desktop
// that records every call and decodes the bytes SendInput receives), a clipboard that holds
// several formats, a wait that only writes down what it was asked, and a hotkey backend over
// the fake calls.
#pragma once

#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/input/insert.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orthavel::testkit {

// One input record as SendInput received it, read from its bytes at the system's offsets.
struct KeyEvent {
    std::uint32_t type = 0;
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra = 0;

    bool operator==(const KeyEvent&) const = default;
};

// A keyboard press (flags 0) or release (flags 2) of a virtual key, as the program sends it.
KeyEvent down(std::uint16_t vk);
KeyEvent up(std::uint16_t vk);

// "Shift↓ Left↓ Left↑ Shift↑": a readable form of a sequence for failure messages.
std::string describe(const std::vector<KeyEvent>& events);

class FakeInput : public insert::InputApi {
public:
    using Clock = std::chrono::steady_clock;

    struct Window {
        std::uint32_t thread = 0;
        std::uint32_t process = 0;
        bool minimised = false;
    };

    // ---- the scripted desktop ----
    std::map<insert::Handle, Window> windows;
    insert::Handle foreground = 0;
    std::uint32_t current_thread = 1;
    // What every call reports as the thread's last error unless it fails itself.
    std::uint32_t last_error = 0;
    // Whether SetForegroundWindow brings the window to the front (the system may refuse).
    bool grants_foreground = true;
    // Answers of the next SendInput calls: (events inserted, error); all go when empty.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> send_answers;
    // Virtual keys whose registration the system refuses, with the error it gives.
    std::map<std::uint32_t, std::uint32_t> refused_hotkeys;
    // A call's name to the error it throws instead of answering.
    std::map<std::string, std::exception_ptr> throws;

    // ---- what happened ----
    // Every call with its arguments, e.g. "AttachThreadInput(1, 7, true)".
    std::vector<std::string> calls;
    // The events each SendInput call of the right record size carried, decoded (whether or
    // not the system took them), and when it came.
    std::vector<std::vector<KeyEvent>> sent;
    std::vector<Clock::time_point> sent_at;
    // keybd_event calls: (virtual key, flags).
    std::vector<std::pair<std::uint8_t, std::uint32_t>> keybd;
    // Live registrations: identifier → (window, modifiers, virtual key).
    struct Registration {
        insert::Handle hwnd = 0;
        std::uint32_t modifiers = 0;
        std::uint32_t vk = 0;
    };
    std::map<std::int32_t, Registration> registered;

    // Puts a window of another program (or of `process`) on the desktop.
    void add_window(insert::Handle hwnd, std::uint32_t thread, std::uint32_t process,
                    bool minimised = false);
    // How many times a call was made (by name).
    int count(const std::string& name) const;

    insert::Answer<insert::Handle> GetForegroundWindow() override;
    insert::Answer<std::uint32_t> GetWindowThreadProcessId(insert::Handle hwnd,
                                                           std::uint32_t* process) override;
    insert::Answer<bool> IsIconic(insert::Handle hwnd) override;
    insert::Answer<bool> ShowWindow(insert::Handle hwnd, std::int32_t command) override;
    insert::Answer<bool> SetForegroundWindow(insert::Handle hwnd) override;
    insert::Answer<bool> AttachThreadInput(std::uint32_t thread, std::uint32_t to,
                                           bool attach) override;
    insert::Answer<std::uint32_t> SendInput(std::uint32_t count, const void* inputs,
                                            std::int32_t size) override;
    insert::Answer<void> keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags,
                                     std::uintptr_t extra) override;
    insert::Answer<bool> RegisterHotKey(insert::Handle hwnd, std::int32_t id,
                                        std::uint32_t modifiers, std::uint32_t vk) override;
    insert::Answer<bool> UnregisterHotKey(insert::Handle hwnd, std::int32_t id) override;
    insert::Answer<std::uint32_t> GetCurrentThreadId() override;

private:
    void enter(std::string call);
};

// Another program's text field behind the desktop stand-in: keystrokes that the system took
// edit its text (caret at the end), Ctrl+V inserts what the clipboard holds at that moment.
class Editor : public FakeInput {
public:
    std::function<std::string()> clipboard_text;
    std::u32string text;

    insert::Answer<std::uint32_t> SendInput(std::uint32_t count, const void* inputs,
                                            std::int32_t size) override;

private:
    void apply(const std::vector<KeyEvent>& events);
    void cut(std::size_t n);
    bool _shift = false;
    bool _ctrl = false;
    std::size_t _selected = 0;
};

// The hotkey manager's backend over the fake calls (the fake must outlive it).
std::unique_ptr<hotkey::_WindowsBackend> fake_hotkey_backend(FakeInput& input);

// A clipboard of formats (name → bytes), as the paste borrows it.
class FakeClipboard {
public:
    using Clock = std::chrono::steady_clock;

    insert::ClipboardContent content;
    bool snapshot_throws = false;
    bool set_throws = false;
    bool restore_throws = false;

    // Every text put on it, and the times a snapshot was put back.
    std::vector<std::string> texts_set;
    std::vector<Clock::time_point> restored_at;

    // The three callables, bound to this object (which must outlive them).
    insert::Clipboard clipboard();
    // The plain text it holds, if any.
    std::optional<std::string> text() const;
};

// A wait that returns at once and writes down each request; `during` runs inside it, as the
// caller's events would.
class FakeWait {
public:
    std::vector<double> waits;
    std::function<void(double)> during;

    insert::Wait wait();
};

} // namespace orthavel::testkit
