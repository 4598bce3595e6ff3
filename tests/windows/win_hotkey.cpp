// System-wide hotkeys registered through the hotkey manager and its Windows backend, pressed
// through the system's input, and received as the main window receives them.
// Before the system's headers, whose WM_HOTKEY is a macro.
#include "orthavel/core/input/hotkey.h"

#include "orthavel/core/platform/console.h"

#include "win_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace orthavel::wintest {

namespace {

namespace hotkey = orthavel::hotkey;

// The hotkey lines, kept for a look.
class Lines final : public console::Sink {
public:
    void write(console::Stream, std::string_view text) override {
        const std::lock_guard lock(_mutex);
        _text.append(text);
    }
    std::string text() {
        const std::lock_guard lock(_mutex);
        return _text;
    }

private:
    std::mutex _mutex;
    std::string _text;
};

// A window whose hotkey messages go to the manager, as the main window's native events do.
class Receiver {
public:
    Receiver() {
        WNDCLASSW cls{};
        cls.lpfnWndProc = DefWindowProcW;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"OrthavelTestHotkeys";
        RegisterClassW(&cls);
        window = CreateWindowExW(0, cls.lpszClassName, L"hotkeys", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                 100, nullptr, nullptr, cls.hInstance, nullptr);
    }
    ~Receiver() { DestroyWindow(window); }

    // Runs the loop until `count` presses came, handing each message to the manager.
    std::vector<std::string> presses(hotkey::HotkeyManager& manager, std::size_t count) {
        const auto end = GetTickCount64() + 5000;
        while (got.size() < count && GetTickCount64() < end) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (const auto read = insert::_read_msg(&msg)) {
                    if (read->first == WM_HOTKEY)
                        ids.push_back(read->second);
                    manager.dispatch(read->first, read->second);
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Sleep(10);
        }
        return got;
    }

    HWND window = nullptr;
    std::vector<std::string> got;
    std::vector<std::uintptr_t> ids;
};

// Presses and releases the keys in one go, as a person's hand does.
void press(std::initializer_list<WORD> keys) {
    std::vector<INPUT> events;
    for (WORD k : keys) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = k;
        events.push_back(in);
    }
    for (auto it = keys.end(); it != keys.begin();) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = *--it;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        events.push_back(in);
    }
    ASSERT_EQ(SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT)),
              events.size());
}

TEST(Hotkeys, TheDefaultKeysArriveWithTheirNames) {
    Lines lines;
    console::ScopedSink sink(lines);
    Receiver receiver;
    ASSERT_NE(receiver.window, nullptr);
    hotkey::HotkeyManager manager([&](const std::string& name) { receiver.got.push_back(name); });
    ASSERT_TRUE(manager.available());
    const auto hwnd = reinterpret_cast<insert::Handle>(receiver.window);
    ASSERT_EQ(manager.register_("record", hotkey::DEFAULT_RECORD, hwnd), hotkey::OK);
    ASSERT_EQ(manager.register_("stop", hotkey::DEFAULT_STOP, hwnd), hotkey::OK);

    press({VK_CONTROL, VK_MENU, 'D'});
    press({VK_CONTROL, VK_MENU, 'S'});
    press({VK_CONTROL, 'D'}); // not a combination of ours
    press({VK_CONTROL, VK_MENU, 'D'});
    EXPECT_EQ(receiver.presses(manager, 3), (std::vector<std::string>{"record", "stop", "record"}));
    EXPECT_EQ(receiver.ids, (std::vector<std::uintptr_t>{1, 2, 1}));
    EXPECT_NE(lines.text().find("record: Ctrl+Alt+D назначена (идентификатор 1, окно " +
                                std::to_string(hwnd) + ")"),
              std::string::npos)
        << lines.text();

    // Given back, the keys are free for any program again, and a press reaches nobody.
    manager.unregister_all();
    receiver.got.clear();
    press({VK_CONTROL, VK_MENU, 'D'});
    EXPECT_TRUE(receiver.presses(manager, 1).empty());
    EXPECT_TRUE(RegisterHotKey(nullptr, 99, MOD_CONTROL | MOD_ALT, 'D'));
    UnregisterHotKey(nullptr, 99);
}

TEST(Hotkeys, AKeyAnotherProgramHoldsIsRefusedAsTaken) {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, L"OrthavelHotkeyHeld");
    ResetEvent(held);
    Helper other({L"--hold-hotkey"});
    ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "the other program never held it";
    CloseHandle(held);

    Lines lines;
    console::ScopedSink sink(lines);
    Receiver receiver;
    hotkey::HotkeyManager manager([&](const std::string& name) { receiver.got.push_back(name); });
    const auto hwnd = reinterpret_cast<insert::Handle>(receiver.window);
    EXPECT_EQ(manager.register_("record", "ctrl + alt + d", hwnd), hotkey::TAKEN);
    EXPECT_EQ(manager.register_("stop", hotkey::DEFAULT_STOP, hwnd), hotkey::OK);
    const std::string said = lines.text();
    EXPECT_NE(said.find("[горячие клавиши] RegisterHotKey вернул код 1409\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("[горячие клавиши] record: ctrl + alt + d — занята другой программой\n"),
              std::string::npos)
        << said;
    // The refused name holds nothing: its identifier was used up, the next one follows it.
    EXPECT_NE(said.find("stop: Ctrl+Alt+S назначена (идентификатор 2"), std::string::npos) << said;
    press({VK_CONTROL, VK_MENU, 'S'});
    EXPECT_EQ(receiver.presses(manager, 1), std::vector<std::string>{"stop"});
}

// Why the window does not bind an equal stop key: the system refuses the second binding as
// taken, although the same window holds the first, which goes on working.
TEST(Hotkeys, TheSameCombinationTwiceIsRefusedTheSecondTime) {
    Lines lines;
    console::ScopedSink sink(lines);
    Receiver receiver;
    hotkey::HotkeyManager manager([&](const std::string& name) { receiver.got.push_back(name); });
    const auto hwnd = reinterpret_cast<insert::Handle>(receiver.window);
    ASSERT_EQ(manager.register_("record", hotkey::DEFAULT_RECORD, hwnd), hotkey::OK);
    EXPECT_EQ(manager.register_("stop", "ctrl+alt+d", hwnd), hotkey::TAKEN);
    press({VK_CONTROL, VK_MENU, 'D'});
    EXPECT_EQ(receiver.presses(manager, 1), std::vector<std::string>{"record"});
    manager.unregister_all();
}

} // namespace

} // namespace orthavel::wintest
