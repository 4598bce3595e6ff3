// Typing into another program's text field through the insert unit and the system's own
// clipboard and keyboard.
#include "win_helpers.h"
#include "win_support.h"

#include "orthavel/core/input/insert.h"

#include <gtest/gtest.h>

namespace orthavel::wintest {

namespace {

namespace insert = orthavel::insert;

// What the user had copied: a text and a format of another program's own.
const insert::ClipboardContent& users_clipboard() {
    // Built once on first use and shared by the cases. The text entry is 18 letters plus the
    // terminating null, so (18 + 1) * 2 = 38 bytes. The private entry gives its length of 4
    // explicitly, because its first byte is zero and a plain C string would end there.
    static const insert::ClipboardContent content = [] {
        const std::wstring text = L"скопировано раньше";
        const auto* raw = reinterpret_cast<const char*>(text.c_str());
        return insert::ClipboardContent{
            {"#" + std::to_string(CF_UNICODETEXT),
             std::string(raw, (text.size() + 1) * sizeof(wchar_t))},
            {"Orthavel.Test.Private", std::string("\x00\x01\x02\xff", 4)}};
    }();
    return content;
}

// Gives each case a fresh editor process in front and a known clipboard. A fatal assertion in
// SetUp keeps GoogleTest from running the case body, so the cases use _window and _field without
// checking them again.
class Typing : public testing::Test {
protected:
    void SetUp() override {
        _editor = std::make_unique<Helper>(std::vector<std::wstring>{L"--editor", L"Редактор А"});
        _window = find_window(L"Редактор А");
        ASSERT_NE(_window, nullptr) << "the editor never showed its window";
        // The field follows its window a moment later.
        pump_until([&] { return (_field = FindWindowExW(_window, nullptr, L"Edit", nullptr)); },
                   10);
        ASSERT_NE(_field, nullptr);
        ASSERT_TRUE(bring_to_front(_window));
        clipboard_put(users_clipboard());
        // Read back rather than taken from users_clipboard(), because Windows adds formats it
        // derives from the Unicode text, and later reads list those too.
        _before = clipboard_now();
        ASSERT_FALSE(_before.empty());
    }

    // Pastes while this program's message loop keeps running, as the window's paste does.
    std::string_view paste(std::string_view text, const std::optional<insert::Focus>& focus,
                           insert::PasteOptions options = {}) {
        // The wait handed over is pump(), so windows and messages of this thread are still served
        // during the paste.
        return insert::paste(
            text, focus, system_clipboard(), [](double s) { pump(s); }, options);
    }

    // The field's text once it holds `expected`, or what it holds after a while.
    std::string field_text(const std::string& expected) {
        std::string now;
        // Keystrokes reach the other process some time after the paste returns, hence the polling.
        // On a timeout the last text read is returned, so the caller's comparison prints what the
        // field really held.
        pump_until(
            [&] {
                now = window_text(_field);
                return now == expected;
            },
            5);
        return now;
    }

    // Owns the editor process; its destructor ends the process, after which _window and _field no
    // longer name anything.
    std::unique_ptr<Helper> _editor;
    HWND _window = nullptr;
    HWND _field = nullptr;
    insert::ClipboardContent _before;
};

TEST_F(Typing, TextGoesIntoTheRememberedFieldAsTheLiveUpdateChangesIt) {
    const auto focus = insert::remember_focus();
    ASSERT_TRUE(focus.has_value());
    EXPECT_EQ(reinterpret_cast<HWND>(focus->hwnd), _window);

    // Each step as the live typing sends it: the changed tail replaces what it typed before.
    struct Step {
        const char* text;
        // How many characters before the caret are taken away first; a line break counts as one.
        int replace;
        const char* field;
    };
    // The steps build on one another, so their order matters. In the second, 3 removes "вет" and
    // the new tail makes "Привет, мир". In the fourth, 7 removes the space and the six letters of
    // "строка" with nothing typed. In the last, 7 removes "вторая" and the line break before it,
    // although the field stores that break as two characters.
    const Step steps[] = {
        {"Привет", 0, "Привет"},
        {"вет, мир", 3, "Привет, мир"},
        {" 👋\nвторая строка", 0, "Привет, мир 👋\r\nвторая строка"},
        {"", 7, "Привет, мир 👋\r\nвторая"},
        {"\nтретья", 7, "Привет, мир 👋\r\nтретья"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.field);
        insert::PasteOptions options;
        options.replace = step.replace;
        options.require_foreground = true;
        EXPECT_EQ(paste(step.text, focus, options), insert::OK);
        EXPECT_EQ(field_text(step.field), step.field);
        EXPECT_EQ(clipboard_now(), _before) << "the user's clipboard did not come back whole";
    }
}

TEST_F(Typing, OnceTheUserIsInAnotherProgramNothingIsSent) {
    const auto focus = insert::remember_focus();
    ASSERT_TRUE(focus.has_value());
    ASSERT_EQ(paste("начало", focus), insert::OK);
    ASSERT_EQ(field_text("начало"), "начало");

    Helper other({L"--editor", L"Редактор Б"});
    HWND other_window = find_window(L"Редактор Б");
    ASSERT_NE(other_window, nullptr);
    HWND other_field = nullptr;
    pump_until(
        [&] { return (other_field = FindWindowExW(other_window, nullptr, L"Edit", nullptr)); }, 10);
    ASSERT_TRUE(bring_to_front(other_window));

    // With require_foreground set, a paste is expected to give up instead of fetching the
    // remembered window back. Both forms are tried: added text, then a pure deletion of 3
    // characters.
    insert::PasteOptions live;
    live.require_foreground = true;
    EXPECT_EQ(paste(" и дальше", focus, live), insert::SKIPPED);
    live.replace = 3;
    EXPECT_EQ(paste("", focus, live), insert::SKIPPED);
    // Leaves time for a stray keystroke to arrive; without it the unchanged fields below would
    // prove little.
    pump(1);
    EXPECT_EQ(window_text(_field), "начало");
    EXPECT_EQ(window_text(other_field), "");
    EXPECT_EQ(GetForegroundWindow(), other_window) << "the user's program lost the focus";
    EXPECT_EQ(clipboard_now(), _before);
}

TEST_F(Typing, TheEndOfATakeBringsTheRememberedWindowBackAndPastes) {
    const auto focus = insert::remember_focus();
    ASSERT_TRUE(focus.has_value());
    Helper other({L"--editor", L"Редактор В"});
    HWND other_window = find_window(L"Редактор В");
    ASSERT_NE(other_window, nullptr);
    ASSERT_TRUE(bring_to_front(other_window));

    // The options stay at their defaults here, and the paste is expected to switch windows itself
    // although the other editor is in front.
    EXPECT_EQ(paste("итог записи", focus), insert::OK);
    EXPECT_EQ(field_text("итог записи"), "итог записи");
    EXPECT_EQ(GetForegroundWindow(), _window);
    EXPECT_EQ(clipboard_now(), _before);
}

TEST(Focus, ThisProgramsOwnWindowIsNeverRemembered) {
    HWND own = CreateWindowExW(0, L"EDIT", L"own", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(bring_to_front(own));
    EXPECT_FALSE(insert::remember_focus().has_value());
    // Shows that the window really was in front, so the empty result above comes from its
    // belonging to this process and not from a failed switch.
    EXPECT_TRUE(insert::foreground_is(reinterpret_cast<insert::Handle>(own)));
    DestroyWindow(own);
}

TEST(Keystrokes, TheSystemTakesTheInputRecordsAsLaidOut) {
    insert::InputApi* api = insert::system_api();
    ASSERT_TRUE(insert::available(api));
    EXPECT_EQ(insert::_send_ctrl_v(*api), insert::Sent(true, 0));
    EXPECT_EQ(insert::_select_back(2, *api), insert::Sent(true, 0));
    // A record one pointer short is refused, with the reason the system gives for it.
    const insert::_INPUT one = insert::_key(insert::_VK_SHIFT, insert::_KEYEVENTF_KEYUP);
    const auto refused = api->SendInput(1, &one, sizeof(one) - sizeof(void*));
    EXPECT_EQ(refused.value, 0u);
    EXPECT_EQ(refused.last_error, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    insert::_release_modifiers(*api);
}

} // namespace

} // namespace orthavel::wintest
