// Hotkey combinations: parsing written texts, the canonical text form and the key table; the
// manager and its registration backend against the stand-in for the system's calls.
#include "orthavel/core/input/hotkey.h"

#include "support/case_names.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/fake_input.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <set>
#include <unordered_set>

namespace hk = orthavel::hotkey;

namespace {

// One accepted text and its expected parts. The modifiers are compared as a vector, so their order
// counts: "win+shift+alt+control+'" has to come back as Ctrl, Alt, Shift, Win.
struct ParseCase {
    std::string input;
    std::vector<std::string> mods;
    std::string key;
};

class Parses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parses, GivesTheCanonicalCombination) {
    const auto& c = GetParam();
    const auto parsed = hk::parse(c.input);
    // Fatal, because the next two checks dereference the optional.
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->mods, c.mods) << c.input;
    EXPECT_EQ(parsed->key, c.key) << c.input;
}

// Empty parts between plus signs are dropped, so "Ctrl++D" and "+Ctrl+D+" both read as Ctrl and D.
// Aliases fold into one name and duplicates vanish: Super, Meta and Win together give a single
// Win. Tabs and the no-break space U+00A0 are trimmed like ordinary blanks, and the dotless U+0131
// is raised to a plain "I". The input text itself names each case.
INSTANTIATE_TEST_SUITE_P(
    Texts, Parses,
    ::testing::Values(ParseCase{"ctrl+alt+d", {"Ctrl", "Alt"}, "D"},
                      ParseCase{"  Shift + ctrl + f9  ", {"Ctrl", "Shift"}, "F9"},
                      ParseCase{"Ctrl++D", {"Ctrl"}, "D"}, ParseCase{"+Ctrl+D+", {"Ctrl"}, "D"},
                      ParseCase{"Ctrl+Control+D", {"Ctrl"}, "D"},
                      ParseCase{"Super+Meta+Win+1", {"Win"}, "1"},
                      ParseCase{"Ctrl+f12", {"Ctrl"}, "F12"}, ParseCase{"Ctrl+;", {"Ctrl"}, ";"},
                      ParseCase{"Alt+\\", {"Alt"}, "\\"},
                      ParseCase{"win+shift+alt+control+'", {"Ctrl", "Alt", "Shift", "Win"}, "'"},
                      ParseCase{"CTRL\t+\u00a0x", {"Ctrl"}, "X"},
                      ParseCase{"Ctrl+\u0131", {"Ctrl"}, "I"}),
    orthavel::testkit::named_by([](const ParseCase& c) { return c.input; }));

class Refuses : public ::testing::TestWithParam<std::string> {};

TEST_P(Refuses, GivesNoValue) {
    EXPECT_FALSE(hk::parse(GetParam()).has_value()) << GetParam();
}

// A combination needs at least one modifier and exactly one known key, with the key last: "D"
// lacks the first, "Ctrl+Alt" the second, and "D+Ctrl" has them the wrong way round. Function keys
// stop at F12 and start at F1. The key table does hold a space, yet "Ctrl+ " is refused, since
// trimming leaves that part empty. The byte \xff is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Texts, Refuses,
                         ::testing::Values("", "   ", "D", "F9", "Ctrl", "Ctrl+", "+", "Ctrl+Alt",
                                           "Cmd+D", "Hyper+D", "Ctrl+Shift+Alt+Foo", "Ctrl+Space",
                                           "Ctrl+ ", "Ctrl+Enter", "Alt+Left", "Ctrl+F13",
                                           "Ctrl+F0", "Ctrl+AB", "Ctrl+\xff", "D+Ctrl"),
                         orthavel::testkit::named_by_text());

TEST(HotkeyParse, NoTextGivesNoValue) {
    EXPECT_FALSE(hk::parse(std::optional<std::string>()).has_value());
    // The cast gives the null the type of a C string, so the call goes through the same form as a
    // literal would.
    EXPECT_FALSE(hk::parse(static_cast<const char*>(nullptr)).has_value());
    EXPECT_TRUE(hk::parse(std::optional<std::string>("Ctrl+Alt+D")).has_value());
}

TEST(HotkeyParse, TextFormIsCanonical) {
    EXPECT_EQ(hk::parse("ctrl+alt+d")->text(), "Ctrl+Alt+D");
    EXPECT_EQ(hk::parse("shift + ctrl + f9")->text(), "Ctrl+Shift+F9");
    // Built from its fields without the parser, which shows that the text is made from the stored
    // modifiers and key and not from a remembered input.
    EXPECT_EQ((hk::Hotkey{{"Ctrl", "Shift"}, "F9"}).text(), "Ctrl+Shift+F9");
}

TEST(HotkeyParse, SameCombinationInAnyOrderIsEqualAndHashesAlike) {
    const auto a = hk::parse("ctrl+alt+d"), b = hk::parse("Alt+Ctrl+D");
    // Both must hold a value before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::hash<hk::Hotkey>{}(*a), std::hash<hk::Hotkey>{}(*b));
    std::unordered_set<hk::Hotkey> set{*a, *b, *hk::parse("Ctrl+Alt+S")};
    // Three entries go in and two remain. The set merges equal combinations only if their hashes
    // agree as well as their comparison, so a change to either one has to keep both in step.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(*a, *hk::parse("Ctrl+Shift+D"));
}

TEST(HotkeyParse, DefaultsAreCombinations) {
    EXPECT_EQ(hk::DEFAULT_RECORD, "Ctrl+Alt+D");
    EXPECT_EQ(hk::DEFAULT_STOP, "Ctrl+Alt+S");
    // The default texts must already be in canonical form: parsing one and writing it out again
    // has to return the same characters.
    EXPECT_EQ(hk::parse(hk::DEFAULT_RECORD)->text(), hk::DEFAULT_RECORD);
    EXPECT_EQ(hk::parse(hk::DEFAULT_STOP)->text(), hk::DEFAULT_STOP);
}

TEST(HotkeyTable, HoldsSixtyNamesWithTheirCodes) {
    const auto& vk = hk::_VK();
    // Sixty is 26 letters, 10 digits, 12 function keys, 11 punctuation marks and the space.
    ASSERT_EQ(vk.size(), 60u);
    std::set<std::string> names;
    for (const auto& [name, code] : vk)
        names.insert(name);
    // The set drops repeats, so an equal count proves that no name stands in the table twice.
    EXPECT_EQ(names.size(), 60u);
    EXPECT_EQ(vk.front(), (std::pair<std::string, unsigned>{"A", 0x41}));
    // Letters and digits use their ASCII codes: Z is 0x41 + 25 = 0x5A. Function keys run on from
    // 0x70, so F12 is 0x70 + 11 = 0x7B.
    EXPECT_EQ(hk::vk_code("Z"), 0x5Au);
    EXPECT_EQ(hk::vk_code("0"), 0x30u);
    EXPECT_EQ(hk::vk_code("9"), 0x39u);
    EXPECT_EQ(hk::vk_code("F1"), 0x70u);
    EXPECT_EQ(hk::vk_code("F12"), 0x7Bu);
    EXPECT_EQ(hk::vk_code(" "), 0x20u);
    const std::vector<std::pair<std::string, unsigned>> punctuation{
        {";", 186}, {"=", 187}, {",", 188},  {"-", 189}, {".", 190}, {"/", 191},
        {"`", 192}, {"[", 219}, {"\\", 220}, {"]", 221}, {"'", 222}};
    for (const auto& [name, code] : punctuation)
        EXPECT_EQ(hk::vk_code(name), code) << name;
    // The lookup is exact. The plus sign separates parts and has no entry of its own, and a
    // lower-case "a" is not found, so the parser has to raise letters before a lookup can succeed.
    EXPECT_FALSE(hk::vk_code("+").has_value());
    EXPECT_FALSE(hk::vk_code("a").has_value());
    EXPECT_FALSE(hk::vk_code("F13").has_value());
}

// Each mask is a separate bit, as RegisterHotKey expects, so they combine without clashing. The
// no-repeat bit is 16384 in decimal, the base of the sums seen in the recorded calls further down.
TEST(HotkeyTable, ModifierMasks) {
    EXPECT_EQ(hk::_MOD_ALT, 1u);
    EXPECT_EQ(hk::_MOD_CONTROL, 2u);
    EXPECT_EQ(hk::_MOD_SHIFT, 4u);
    EXPECT_EQ(hk::_MOD_WIN, 8u);
    EXPECT_EQ(hk::_MOD_NOREPEAT, 0x4000u);
}

// ---- Manager and backend ------------------------------------------------------------------

using orthavel::testkit::ConsoleCapture;
using orthavel::testkit::FakeInput;

std::string logged(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts)
        out += "[горячие клавиши] " + t + "\n";
    return out;
}

// One manager goes through refusal, binding, re-binding, clearing and release, and the log and the
// system calls are compared whole at the end. Identifiers are never reused during the session: the
// refused attempt spends 1, and later registrations take 2 to 6. Inserting a step therefore shifts
// the numbers in the dispatch calls and in both lists.
TEST(HotkeyManager, ScriptedSession) {
    FakeInput input;
    std::vector<std::string> presses;
    // The capture has to exist before the manager, whose constructor writes the first expected
    // line.
    ConsoleCapture console;
    hk::HotkeyManager manager([&](const std::string& name) { presses.push_back(name); },
                              orthavel::testkit::fake_hotkey_backend(input));
    EXPECT_TRUE(manager.available());

    // The fake refuses by key code, and 0x44 is D.
    input.refused_hotkeys[0x44] = 1409; // D is held by another program
    EXPECT_EQ(manager.register_("record", "Ctrl+Alt+D", 555), hk::TAKEN);
    input.refused_hotkeys.clear();
    EXPECT_EQ(manager.register_("record", "ctrl + shift + f9", 555), hk::OK);
    // Without a window the log shows None and the system receives 0.
    EXPECT_EQ(manager.register_("stop", "Alt+S"), hk::OK);
    // Binding a name again releases its old registration first, even for the same text: identifier
    // 2 goes and 4 comes, as "stop" already holds 3.
    EXPECT_EQ(manager.register_("record", "ctrl + shift + f9", 555), hk::OK);

    EXPECT_TRUE(manager.dispatch(hk::WM_HOTKEY, 4));
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 2)); // released by the re-binding
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY + 1, 4));
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 99));
    EXPECT_EQ(presses, std::vector<std::string>({"record"}));

    // The old binding is released before the new text is judged, so an unreadable text leaves
    // "record" with no key at all. No identifier is spent on it, and the next registration gets 5.
    EXPECT_EQ(manager.register_("record", "Ctrl+Nope", 555), hk::INVALID);
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 4));
    EXPECT_EQ(manager.register_("record", "Win+1", 555), hk::OK);
    // An empty text clears the binding and counts as success.
    EXPECT_EQ(manager.register_("record", "", 555), hk::OK);
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 5));
    EXPECT_EQ(manager.register_("record", "Ctrl+2", 555), hk::OK);

    manager.unregister_all();
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 3));
    EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 6));
    // "stop" is already released, so this adds neither a log line nor a system call.
    manager.unregister("stop");
    EXPECT_EQ(presses, std::vector<std::string>({"record"}));
    EXPECT_TRUE(input.registered.empty());

    // The manager logs the text as the caller wrote it, not its canonical form. The backend's own
    // line with the error code comes before the manager's verdict.
    EXPECT_EQ(console.out(), logged({
                                 "система отдаёт глобальные клавиши",
                                 "RegisterHotKey вернул код 1409",
                                 "record: Ctrl+Alt+D — занята другой программой",
                                 "record: ctrl + shift + f9 назначена (идентификатор 2, окно 555)",
                                 "stop: Alt+S назначена (идентификатор 3, окно None)",
                                 "record: снята с системы",
                                 "record: ctrl + shift + f9 назначена (идентификатор 4, окно 555)",
                                 "нажата record",
                                 "record: снята с системы",
                                 "record: «Ctrl+Nope» не разобралась как сочетание клавиш",
                                 "record: Win+1 назначена (идентификатор 5, окно 555)",
                                 "record: снята с системы",
                                 "record: не назначена",
                                 "record: Ctrl+2 назначена (идентификатор 6, окно 555)",
                                 "stop: снята с системы",
                                 "record: снята с системы",
                             }));
    // The third number is the sum of the masks with no-repeat: Ctrl+Alt is 16384 + 2 + 1 = 16387,
    // Ctrl+Shift 16390, Win alone 16392. The fourth is the key code, F9 being 112 + 8 = 120. The
    // refused identifier 1 has no matching UnregisterHotKey.
    EXPECT_EQ(input.calls, std::vector<std::string>({
                               "RegisterHotKey(555, 1, 16387, 68)",
                               "RegisterHotKey(555, 2, 16390, 120)",
                               "RegisterHotKey(0, 3, 16385, 83)",
                               "UnregisterHotKey(555, 2)",
                               "RegisterHotKey(555, 4, 16390, 120)",
                               "UnregisterHotKey(555, 4)",
                               "RegisterHotKey(555, 5, 16392, 49)",
                               "UnregisterHotKey(555, 5)",
                               "RegisterHotKey(555, 6, 16386, 50)",
                               "UnregisterHotKey(0, 3)",
                               "UnregisterHotKey(555, 6)",
                           }));
}

TEST(HotkeyBackend, MaskWindowAndRelease) {
    struct Row {
        std::string text;
        std::optional<orthavel::insert::Handle> hwnd;
        std::string call;
    };
    // No window and window 0 both reach the system as 0. The last row sets all four modifiers:
    // 16384 + 15 = 16399.
    const std::vector<Row> rows{{"Ctrl+D", 42, "RegisterHotKey(42, 1, 16386, 68)"},
                                {"Alt+F1", std::nullopt, "RegisterHotKey(0, 2, 16385, 112)"},
                                {"Shift+;", 0, "RegisterHotKey(0, 3, 16388, 186)"},
                                {"Win+Ctrl+Alt+Shift+F12", 7, "RegisterHotKey(7, 4, 16399, 123)"}};
    FakeInput input;
    hk::_WindowsBackend backend(input);
    int ident = 0;
    for (const auto& row : rows) {
        ++ident;
        input.calls.clear();
        ASSERT_EQ(backend.register_(*hk::parse(row.text), ident, row.hwnd), hk::OK) << row.text;
        EXPECT_EQ(input.calls, std::vector<std::string>({row.call}));
        input.calls.clear();
        // Only the identifier is passed, so the backend has to remember the window it registered
        // with, because UnregisterHotKey must name the same one.
        backend.unregister(ident);
        const std::string window = row.hwnd && *row.hwnd ? std::to_string(*row.hwnd) : "0";
        EXPECT_EQ(input.calls, std::vector<std::string>({"UnregisterHotKey(" + window + ", " +
                                                         std::to_string(ident) + ")"}));
    }
    EXPECT_TRUE(input.registered.empty());
    // 786 is the number of WM_HOTKEY; its neighbour must not match.
    EXPECT_TRUE(hk::_WindowsBackend::matches(786));
    EXPECT_FALSE(hk::_WindowsBackend::matches(785));
}

TEST(HotkeyBackend, RefusalsAreTakenOnlyFor1409) {
    struct Row {
        std::uint32_t error;
        std::string_view status;
    };
    // 1409 is the system's code for a combination that is already registered. Other codes, and a
    // refusal that leaves code 0, count as invalid.
    for (const Row& row :
         {Row{1409, hk::TAKEN}, Row{5, hk::INVALID}, Row{87, hk::INVALID}, Row{0, hk::INVALID}}) {
        FakeInput input;
        input.refused_hotkeys[0x44] = row.error;
        hk::_WindowsBackend backend(input);
        ConsoleCapture console;
        EXPECT_EQ(backend.register_(*hk::parse("Ctrl+D"), 1), row.status) << row.error;
        EXPECT_EQ(console.out(),
                  logged({"RegisterHotKey вернул код " + std::to_string(row.error)}));
        EXPECT_TRUE(input.registered.empty());
    }
}

TEST(HotkeyManager, WithoutBackendNothingIsRegistered) {
    struct Row {
        std::optional<std::string> env;
        std::string line;
    };
    // An unset and an empty variable mean the same. Any other value switches hotkeys off, "0"
    // included: what counts is that the text is not empty.
    const std::vector<Row> rows{
        {std::nullopt, "система не отдаёт глобальные клавиши"},
        {"", "система не отдаёт глобальные клавиши"},
        {"0", "система не отдаёт глобальные клавиши (TALVORIA_NO_HOTKEYS задан)"},
        {"yes", "система не отдаёт глобальные клавиши (TALVORIA_NO_HOTKEYS задан)"}};
    for (const auto& row : rows) {
        // The variable must be in place before the backend is made and the manager built, as both
        // depend on it.
        orthavel::testkit::ScopedEnv env("TALVORIA_NO_HOTKEYS", row.env);
        EXPECT_EQ(hk::_make_backend(), nullptr);
        int presses = 0;
        ConsoleCapture console;
        hk::HotkeyManager manager([&](const std::string&) { ++presses; });
        EXPECT_FALSE(manager.available());
        EXPECT_EQ(manager.register_("record", "Ctrl+Alt+D", 555), hk::UNSUPPORTED);
        // Clearing succeeds even without a backend, so OK does not by itself mean that a key is
        // registered.
        EXPECT_EQ(manager.register_("stop", ""), hk::OK);
        manager.unregister("record");
        manager.unregister_all();
        EXPECT_FALSE(manager.dispatch(hk::WM_HOTKEY, 1));
        EXPECT_EQ(presses, 0);
        EXPECT_EQ(console.out(),
                  logged({row.line, "record: система не поддерживает глобальные клавиши",
                          "stop: не назначена"}));
    }
}

TEST(HotkeyManager, ReadsNoMessageOnThisSystem) {
    int msg[12]{};
    // Even the message type Windows uses gives no value here, with or without a buffer.
    EXPECT_EQ(hk::read_message(QByteArray("windows_generic_MSG"), msg), std::nullopt);
    EXPECT_EQ(hk::read_message(QByteArray("windows_generic_MSG"), nullptr), std::nullopt);
    EXPECT_EQ(hk::read_message(QByteArray("xcb_generic_event_t"), msg), std::nullopt);
}

} // namespace
