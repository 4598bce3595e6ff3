/*
 * Plays the system side of keyboard input, window focus, hotkeys and the clipboard for tests, from
 * state the test sets up. Each FakeInput call first passes through enter(), which records it and
 * may throw a scripted error, and then answers from the fake's fields. SendInput decodes the raw
 * records into KeyEvent values, and Editor builds on that to turn accepted keystrokes into changes
 * of its text. FakeClipboard and FakeWait hand out callables that work on their own object, so a
 * test can look at the object afterwards.
 */
#include "support/fake_input.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <map>

namespace orthavel::testkit {

namespace {

// The system's input record on this machine's word size: 40 bytes with the union at 8 on a
// 64-bit system, 28 with it at 4 on a 32-bit one; inside the keyboard record the extra value
// follows the time, aligned like a pointer.
constexpr std::size_t kRecordSize = sizeof(void*) == 8 ? 40 : 28;
constexpr std::size_t kUnion = sizeof(void*) == 8 ? 8 : 4;
// Counted from the start of the union, so the extra value sits at byte 8 + 16 = 24 of a 64-bit
// record and at 4 + 12 = 16 of a 32-bit one.
constexpr std::size_t kExtra = sizeof(void*) == 8 ? 16 : 12;
constexpr std::uint32_t kInvalidParameter = 87;

// Copies the bytes instead of casting the pointer, so neither the alignment of the buffer nor its
// real type matters.
template <class T> T read_at(const unsigned char* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// On a 64-bit system the fields are read at bytes 0, 8, 10, 12, 16 and 24. The keyboard layout is
// applied whatever the type says, so a record of another type shows up through its type field.
KeyEvent decode(const unsigned char* record) {
    KeyEvent e;
    e.type = read_at<std::uint32_t>(record, 0);
    e.vk = read_at<std::uint16_t>(record, kUnion);
    e.scan = read_at<std::uint16_t>(record, kUnion + 2);
    e.flags = read_at<std::uint32_t>(record, kUnion + 4);
    e.time = read_at<std::uint32_t>(record, kUnion + 8);
    e.extra = read_at<std::uintptr_t>(record, kUnion + kExtra);
    return e;
}

// A key without an entry is shown by its number, so 65 reads "65".
std::string key_name(std::uint16_t vk) {
    static const std::map<std::uint16_t, std::string> names{
        {8, "Back"}, {16, "Shift"}, {17, "Ctrl"}, {18, "Alt"}, {37, "Left"}, {86, "V"}};
    const auto it = names.find(vk);
    return it != names.end() ? it->second : std::to_string(vk);
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

} // namespace

KeyEvent down(std::uint16_t vk) {
    return KeyEvent{1, vk, 0, 0, 0, 0};
}

KeyEvent up(std::uint16_t vk) {
    return KeyEvent{1, vk, 0, 2, 0, 0};
}

std::string describe(const std::vector<KeyEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty())
            out += ' ';
        out += key_name(e.vk) + (e.flags == 2 ? "↑" : e.flags == 0 ? "↓" : "?");
        // A plain press or release stays short; anything that down() and up() would not produce is
        // spelled out, so a failure message shows which field differs.
        if (e.type != 1 || e.scan || e.time || e.extra || (e.flags != 0 && e.flags != 2))
            out += "(type " + std::to_string(e.type) + ", scan " + std::to_string(e.scan) +
                   ", flags " + std::to_string(e.flags) + ", time " + std::to_string(e.time) +
                   ", extra " + std::to_string(e.extra) + ")";
    }
    return out;
}

// Adding a handle that is already present replaces that window's state.
void FakeInput::add_window(insert::Handle hwnd, std::uint32_t thread, std::uint32_t process,
                           bool minimised) {
    windows[hwnd] = Window{thread, process, minimised};
}

// The name must be followed by the end of the entry or an opening parenthesis, so "SendInput"
// counts "SendInput(2, 40)" while a mere prefix such as "Send" counts nothing.
int FakeInput::count(const std::string& name) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.compare(0, name.size(), name) == 0 &&
               (c.size() == name.size() || c[name.size()] == '(');
    }));
}

// The call is recorded before any throw, so count() includes calls that failed this way. The name
// is cut out before the string is moved; a call without parentheses is its own name.
void FakeInput::enter(std::string call) {
    const std::string name = call.substr(0, call.find('('));
    calls.push_back(std::move(call));
    const auto it = throws.find(name);
    // An entry holding a null exception is passed over, since rethrowing a null exception_ptr is
    // undefined.
    if (it != throws.end() && it->second)
        std::rethrow_exception(it->second);
}

insert::Answer<insert::Handle> FakeInput::GetForegroundWindow() {
    enter("GetForegroundWindow");
    return {foreground, last_error};
}

insert::Answer<std::uint32_t> FakeInput::GetWindowThreadProcessId(insert::Handle hwnd,
                                                                  std::uint32_t* process) {
    enter("GetWindowThreadProcessId(" + std::to_string(hwnd) + ", " + (process ? "pid" : "null") +
          ")");
    // For an unknown window the caller's process variable is left untouched, and the error is the
    // fixed one here instead of last_error.
    const auto it = windows.find(hwnd);
    if (it == windows.end())
        return {0, 1400}; // invalid window handle
    if (process)
        *process = it->second.process;
    return {it->second.thread, last_error};
}

insert::Answer<bool> FakeInput::IsIconic(insert::Handle hwnd) {
    enter("IsIconic(" + std::to_string(hwnd) + ")");
    const auto it = windows.find(hwnd);
    return {it != windows.end() && it->second.minimised, last_error};
}

insert::Answer<bool> FakeInput::ShowWindow(insert::Handle hwnd, std::int32_t command) {
    enter("ShowWindow(" + std::to_string(hwnd) + ", " + std::to_string(command) + ")");
    const auto it = windows.find(hwnd);
    if (it == windows.end())
        return {false, 1400};
    // The answer tells whether the window was visible before the call, so restoring a minimised
    // window succeeds and still answers false. Commands other than restore change nothing.
    const bool was_visible = !it->second.minimised;
    if (command == insert::_SW_RESTORE)
        it->second.minimised = false;
    return {was_visible, last_error};
}

insert::Answer<bool> FakeInput::SetForegroundWindow(insert::Handle hwnd) {
    enter("SetForegroundWindow(" + std::to_string(hwnd) + ")");
    // A refusal leaves foreground as it was, so a later GetForegroundWindow still reports the old
    // window.
    if (!grants_foreground || !windows.count(hwnd))
        return {false, last_error};
    foreground = hwnd;
    return {true, last_error};
}

insert::Answer<bool> FakeInput::AttachThreadInput(std::uint32_t thread, std::uint32_t to,
                                                  bool attach) {
    enter("AttachThreadInput(" + std::to_string(thread) + ", " + std::to_string(to) + ", " +
          flag(attach) + ")");
    // Attaching a thread to itself or to thread 0 is answered with false. No attachment is stored;
    // tests see the pairing in calls.
    return {thread != to && to != 0, last_error};
}

insert::Answer<std::uint32_t> FakeInput::SendInput(std::uint32_t count, const void* inputs,
                                                   std::int32_t size) {
    enter("SendInput(" + std::to_string(count) + ", " + std::to_string(size) + ")");
    // Rejected before the scripted answers are touched, so a call with a wrong record size uses up
    // none of them and adds nothing to sent.
    if (size != static_cast<std::int32_t>(kRecordSize) || !inputs)
        return {0, kInvalidParameter};
    std::uint32_t taken = count;
    std::uint32_t error = last_error;
    if (!send_answers.empty()) {
        // Each accepted call uses up one scripted answer. With (1, 5) queued and four events
        // passed, the caller hears 1 and error 5, yet sent still receives all four.
        std::tie(taken, error) = send_answers.front();
        send_answers.pop_front();
    }
    const auto* bytes = static_cast<const unsigned char*>(inputs);
    std::vector<KeyEvent> events;
    for (std::uint32_t i = 0; i < count; ++i)
        events.push_back(decode(bytes + i * kRecordSize));
    sent.push_back(std::move(events));
    // Pushed together with sent, so the same index in both describes one call.
    sent_at.push_back(Clock::now());
    return {taken, error};
}

insert::Answer<void> FakeInput::keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags,
                                            std::uintptr_t extra) {
    enter("keybd_event(" + std::to_string(vk) + ", " + std::to_string(scan) + ", " +
          std::to_string(flags) + ", " + std::to_string(extra) + ")");
    // Kept apart from sent, so these keys do not reach Editor's text.
    keybd.emplace_back(vk, flags);
    return {last_error};
}

insert::Answer<bool> FakeInput::RegisterHotKey(insert::Handle hwnd, std::int32_t id,
                                               std::uint32_t modifiers, std::uint32_t vk) {
    enter("RegisterHotKey(" + std::to_string(hwnd) + ", " + std::to_string(id) + ", " +
          std::to_string(modifiers) + ", " + std::to_string(vk) + ")");
    // Refusal goes by the key alone, whatever the modifiers. An accepted registration under an
    // identifier already in use replaces the earlier one.
    const auto refused = refused_hotkeys.find(vk);
    if (refused != refused_hotkeys.end())
        return {false, refused->second};
    registered[id] = Registration{hwnd, modifiers, vk};
    return {true, last_error};
}

insert::Answer<bool> FakeInput::UnregisterHotKey(insert::Handle hwnd, std::int32_t id) {
    enter("UnregisterHotKey(" + std::to_string(hwnd) + ", " + std::to_string(id) + ")");
    const auto it = registered.find(id);
    // The window has to match as well as the identifier; otherwise the registration stays alive.
    if (it == registered.end() || it->second.hwnd != hwnd)
        return {false, 1419}; // hot key is not registered
    registered.erase(it);
    return {true, last_error};
}

insert::Answer<std::uint32_t> FakeInput::GetCurrentThreadId() {
    enter("GetCurrentThreadId");
    return {current_thread, last_error};
}

std::unique_ptr<hotkey::_WindowsBackend> fake_hotkey_backend(FakeInput& input) {
    return std::make_unique<hotkey::_WindowsBackend>(input);
}

insert::Clipboard FakeClipboard::clipboard() {
    insert::Clipboard c;
    // Each callable checks its flag when it runs, so a test can switch failures on after handing
    // the clipboard out. The throw comes before any change, which leaves content and the records
    // as they were.
    c.snapshot = [this] {
        if (snapshot_throws)
            throw std::runtime_error("clipboard is held by another program");
        return content;
    };
    c.set_text = [this](const std::string& text) {
        if (set_throws)
            throw std::runtime_error("clipboard is held by another program");
        texts_set.push_back(text);
        // Setting text drops every other format, so a test can tell whether the earlier content
        // was put back from a snapshot.
        content = {{"text/plain", text}};
    };
    c.restore = [this](const insert::ClipboardContent& snapshot) {
        if (restore_throws)
            throw std::runtime_error("clipboard is held by another program");
        restored_at.push_back(Clock::now());
        content = snapshot;
    };
    return c;
}

std::optional<std::string> FakeClipboard::text() const {
    for (const auto& [format, bytes] : content)
        if (format == "text/plain")
            return bytes;
    return std::nullopt;
}

insert::Wait FakeWait::wait() {
    return [this](double seconds) {
        // Noted before during runs, so that callback already finds the current request in waits.
        waits.push_back(seconds);
        if (during)
            during(seconds);
    };
}

// ---- Editor ----------------------------------------------------------------------------------

insert::Answer<std::uint32_t> Editor::SendInput(std::uint32_t count, const void* inputs,
                                                std::int32_t size) {
    const auto answer = FakeInput::SendInput(count, inputs, size);
    // The keystrokes take effect only when the whole batch was accepted; a scripted partial answer
    // leaves the text alone, though sent still lists the events.
    if (answer.value == count && !sent.empty())
        apply(sent.back());
    return answer;
}

// Shift and Ctrl persist across batches, and releases of other keys are skipped. With "hello",
// Shift down, Left twice, Shift up and Back, the selection grows to 2, outlives the release of
// Shift, and "hel" remains.
void Editor::apply(const std::vector<KeyEvent>& events) {
    for (const auto& e : events) {
        const bool press = e.flags == 0;
        if (e.vk == insert::_VK_SHIFT)
            _shift = press;
        else if (e.vk == insert::_VK_CONTROL)
            _ctrl = press;
        else if (!press)
            continue;
        else if (e.vk == insert::_VK_LEFT && _shift)
            _selected = std::min<std::size_t>(_selected + 1, text.size());
        else if (e.vk == insert::_VK_BACK)
            cut(std::max<std::size_t>(_selected, 1));
        else if (e.vk == insert::_VK_V && _ctrl) {
            // A paste replaces the selection, and with nothing selected this removes nothing. The
            // clipboard is asked only now, so text restored too early would be what gets pasted.
            cut(_selected);
            // Stored as UTF-32 so that one Left or Back covers one code point, even where UTF-8
            // needs several bytes.
            text += QString::fromStdString(clipboard_text()).toStdU32String();
        }
    }
}

void Editor::cut(std::size_t n) {
    // The count is limited to the text's length, so Back in an empty field does nothing.
    text.erase(text.size() - std::min(n, text.size()));
    _selected = 0;
}

} // namespace orthavel::testkit
