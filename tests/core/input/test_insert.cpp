// Typing into the remembered program: focus capture, the foreground questions, aiming, the
// keystrokes as the system receives them, and every branch of the paste, against a scripted
// desktop of the system's input calls.
#include "orthavel/core/input/insert.h"

#include "support/case_names.h"
#include "support/console_capture.h"
#include "support/fake_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace insert = orthavel::insert;
using orthavel::testkit::ConsoleCapture;
using orthavel::testkit::describe;
using orthavel::testkit::down;
using orthavel::testkit::FakeClipboard;
using orthavel::testkit::FakeInput;
using orthavel::testkit::FakeWait;
using orthavel::testkit::KeyEvent;
using orthavel::testkit::up;
using Events = std::vector<KeyEvent>;

namespace {

// The desktop every test starts from: the user types in window 100 of another program, which
// also has a dialog 101; a third program owns 200; 300 is ours.
constexpr insert::Handle kTarget = 100;
// Shares thread and process with the target, so it is a different window of the same program.
constexpr insert::Handle kDialog = 101;
constexpr insert::Handle kOther = 200;
constexpr insert::Handle kOurs = 300;
// Also the owner thread of window 300, which lets the aiming tests reach the case where no threads
// need joining.
constexpr std::uint32_t kOurThread = 1;

// Each window is added with its thread and process. 100 and 101 share 7 and 4000, so comparing
// programs and comparing handles give different answers for them. Our window carries the real
// process id, because the code under test compares against that. Cases change this desktop
// afterwards, so it has to be built before their setup runs.
void scripted_desktop(FakeInput& input) {
    input.current_thread = kOurThread;
    input.add_window(kTarget, 7, 4000);
    input.add_window(kDialog, 7, 4000);
    input.add_window(kOther, 9, 5000);
    input.add_window(kOurs, kOurThread, insert::_own_process_id());
    input.foreground = kTarget;
}

std::string lines(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts)
        out += "[вставка] " + t + "\n";
    return out;
}

// The record size goes to SendInput as its second argument and depends on the pointer width, so
// the expected calls are built from it instead of a fixed number.
const std::string kSize = std::to_string(sizeof(insert::_INPUT));
// Ctrl (17) goes down first and comes up last, so V (86) is pressed and let go entirely while Ctrl
// is held.
const Events kCtrlV{down(17), down(86), up(86), up(17)};
// Key code and flag, where 2 means key up: Ctrl, Alt, left Shift and left Ctrl, in the order the
// code releases them.
const std::vector<std::pair<std::uint8_t, std::uint32_t>> kReleases{
    {17, 2}, {18, 2}, {160, 2}, {162, 2}};

// What the user had copied: a text, its rich form and a picture.
const insert::ClipboardContent kUserClipboard{
    {"text/plain", "мой текст"},
    {"text/html", "<b>мой</b> текст"},
    {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}};

// Used in failure messages, one bracketed group for each SendInput call.
std::string describe_all(const std::vector<Events>& calls) {
    std::string out;
    for (const auto& c : calls)
        out += "[" + describe(c) + "] ";
    return out;
}

// ---- Focus ---------------------------------------------------------------------------------

TEST(InsertFocus, RecordHasItsTextFormEqualityAndHash) {
    EXPECT_EQ(insert::Focus{1234}.text(), "Focus(hwnd=1234)");
    EXPECT_EQ(insert::Focus{7}, insert::Focus{7});
    EXPECT_NE(insert::Focus{7}, insert::Focus{8});
    // Two of the three records are equal, so a set of size 2 needs hash and equality to agree.
    const std::unordered_set<insert::Focus> set{insert::Focus{7}, insert::Focus{7},
                                                insert::Focus{8}};
    EXPECT_EQ(set.size(), 2u);
}

// A change to the standard desktop, the focus expected from it and the log lines in order. No
// focus means there is nothing to type into later.
struct RememberCase {
    std::string name;
    std::function<void(FakeInput&)> setup;
    std::optional<insert::Focus> focus;
    std::vector<std::string> lines; // "{pid}" stands for our process id
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const RememberCase& c, std::ostream* os) {
    *os << c.name;
}

class RememberFocus : public ::testing::TestWithParam<RememberCase> {};

TEST_P(RememberFocus, AnswersAndLogs) {
    const auto& c = GetParam();
    FakeInput input;
    scripted_desktop(input);
    c.setup(input);
    ConsoleCapture console;
    EXPECT_EQ(insert::remember_focus(&input), c.focus);
    std::vector<std::string> expected;
    for (std::string l : c.lines) {
        // The process id is known only at run time, so the five characters of "{pid}" are swapped
        // for it here.
        if (const auto at = l.find("{pid}"); at != std::string::npos)
            l.replace(at, 5, std::to_string(insert::_own_process_id()));
        expected.push_back(l);
    }
    EXPECT_EQ(console.out(), lines(expected));
}

// The window in front is logged before its owner is judged, which is why our own window 300
// appears in the log and still gives no focus. An error in the first call leaves just the error
// line.
INSTANTIATE_TEST_SUITE_P(
    Desktops, RememberFocus,
    ::testing::Values(
        RememberCase{"AnotherProgram",
                     [](FakeInput&) {},
                     insert::Focus{kTarget},
                     {"активное окно: 100, наш pid: {pid}"}},
        RememberCase{"NoWindow",
                     [](FakeInput& in) { in.foreground = 0; },
                     std::nullopt,
                     {"активное окно: None, наш pid: {pid}"}},
        RememberCase{"OurOwnWindow",
                     [](FakeInput& in) { in.foreground = kOurs; },
                     std::nullopt,
                     {"активное окно: 300, наш pid: {pid}"}},
        RememberCase{"MissingFunction",
                     [](FakeInput& in) {
                         in.throws["GetForegroundWindow"] = std::make_exception_ptr(
                             insert::MissingFunction("GetForegroundWindow не найдена"));
                     },
                     std::nullopt,
                     {"не смог определить активное окно: MissingFunction: GetForegroundWindow "
                      "не найдена"}},
        RememberCase{"OsErrorAfterTheFirstLine",
                     [](FakeInput& in) {
                         // The foreground was already read and logged when this second call fails,
                         // so both lines are expected.
                         in.throws["GetWindowThreadProcessId"] =
                             std::make_exception_ptr(insert::OsError("отказано в доступе"));
                     },
                     std::nullopt,
                     {"активное окно: 100, наш pid: {pid}",
                      "не смог определить активное окно: OsError: отказано в доступе"}},
        RememberCase{"InvalidValue",
                     [](FakeInput& in) {
                         in.throws["GetForegroundWindow"] =
                             std::make_exception_ptr(insert::InvalidValue("bad handle"));
                     },
                     std::nullopt,
                     {"не смог определить активное окно: InvalidValue: bad handle"}}),
    [](const auto& info) { return info.param.name; });

// The guard covers the errors that system calls raise, such as MissingFunction, OsError and
// InvalidValue. A logic_error is a mistake in the program and has to get through both functions
// instead of being turned into "no window".
TEST(InsertFocus, OnlySystemCallErrorsAreGuarded) {
    FakeInput input;
    scripted_desktop(input);
    input.throws["GetForegroundWindow"] = std::make_exception_ptr(std::logic_error("bug"));
    ConsoleCapture console;
    EXPECT_THROW(insert::remember_focus(&input), std::logic_error);
    EXPECT_THROW(insert::foreground_is(kTarget, &input), std::logic_error);
}

struct ForegroundCase {
    std::string name;
    std::function<void(FakeInput&)> setup;
    insert::Handle asked;
    bool answer;
};

void PrintTo(const ForegroundCase& c, std::ostream* os) {
    *os << c.name;
}

class ForegroundIs : public ::testing::TestWithParam<ForegroundCase> {};

// The question is about programs, not windows: a dialog of process 4000 in front counts as the
// target. It stays silent in every case, including a failing call, which is answered with false.
TEST_P(ForegroundIs, ComparesTheOwningPrograms) {
    const auto& c = GetParam();
    FakeInput input;
    scripted_desktop(input);
    c.setup(input);
    ConsoleCapture console;
    EXPECT_EQ(insert::foreground_is(c.asked, &input), c.answer);
    EXPECT_EQ(console.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ForegroundIs,
    ::testing::Values(ForegroundCase{"SameWindow", [](FakeInput&) {}, kTarget, true},
                      ForegroundCase{"DialogOfTheSameProgram",
                                     [](FakeInput& in) { in.foreground = kDialog; }, kTarget, true},
                      ForegroundCase{"AnotherProgram",
                                     [](FakeInput& in) { in.foreground = kOther; }, kTarget, false},
                      ForegroundCase{"ClosedWhileAnotherProgramIsInFront",
                                     [](FakeInput& in) {
                                         // The closed target has no process any more, and 0 does
                                         // not match the 5000 of the window in front.
                                         in.windows.erase(kTarget);
                                         in.foreground = kOther;
                                     },
                                     kTarget, false},
                      // Neither process is known: not the same program.
                      ForegroundCase{"ClosedWhileAnUnknownWindowIsInFront",
                                     [](FakeInput& in) {
                                         // Both lookups give 0 here, and a bare comparison of 0
                                         // with 0 would answer true.
                                         in.windows.erase(kTarget);
                                         in.foreground = 999;
                                     },
                                     kTarget, false},
                      ForegroundCase{"NoWindowInFront", [](FakeInput& in) { in.foreground = 0; },
                                     kTarget, false},
                      ForegroundCase{"FailingCall",
                                     [](FakeInput& in) {
                                         // A failure here becomes false, so a caller does not type
                                         // when it cannot tell who has the keyboard.
                                         in.throws["GetWindowThreadProcessId"] =
                                             std::make_exception_ptr(insert::OsError("denied"));
                                     },
                                     kTarget, false}),
    [](const auto& info) { return info.param.name; });

TEST(InsertFocus, ForegroundWindowItselfAndTheProcessOfAWindow) {
    FakeInput input;
    scripted_desktop(input);
    input.foreground = kDialog;
    // This asks for the exact handle. With dialog 101 in front it denies the target 100, although
    // foreground_is would accept it as the same program.
    EXPECT_TRUE(insert::_is_foreground(kDialog, input));
    EXPECT_FALSE(insert::_is_foreground(kTarget, input));
    EXPECT_EQ(insert::_process_of(kOther, input), 5000u);
    // An unknown window gives process 0, the value foreground_is has to treat as "not known".
    EXPECT_EQ(insert::_process_of(12345, input), 0u);
    EXPECT_EQ(insert::_current_thread_id(input), kOurThread);
}

struct AimCase {
    std::string name;
    std::function<void(FakeInput&)> setup;
    std::vector<std::string> calls;
};

void PrintTo(const AimCase& c, std::ostream* os) {
    *os << c.name;
}

class AimAt : public ::testing::TestWithParam<AimCase> {};

TEST_P(AimAt, MakesTheseCallsInOrder) {
    const auto& c = GetParam();
    FakeInput input;
    scripted_desktop(input);
    c.setup(input);
    insert::_aim_at(kTarget, input);
    // The whole list is compared, so an extra query or a swapped pair of calls fails as well.
    EXPECT_EQ(input.calls, c.calls);
}

// Windows limits which thread may bring a window to the front. The code therefore joins its input
// to that of the thread now in front (1 with 9 for window 200), makes the request and parts them
// again. The join is left out when there is no window in front, when its thread is unknown, and
// when it is our own, as a thread cannot be attached to itself.
INSTANTIATE_TEST_SUITE_P(
    Desktops, AimAt,
    ::testing::Values(
        AimCase{"AnotherProgramInFrontIsJoined",
                [](FakeInput& in) { in.foreground = kOther; },
                {"IsIconic(100)", "GetForegroundWindow", "GetCurrentThreadId",
                 "GetWindowThreadProcessId(200, null)", "AttachThreadInput(1, 9, true)",
                 "SetForegroundWindow(100)", "AttachThreadInput(1, 9, false)"}},
        AimCase{"MinimisedWindowIsRestoredFirst",
                [](FakeInput& in) {
                    // A minimised window must be restored before it is brought forward; 9 is the
                    // system's "restore" command for ShowWindow.
                    in.windows[kTarget].minimised = true;
                    in.foreground = kOther;
                },
                {"IsIconic(100)", "ShowWindow(100, 9)", "GetForegroundWindow", "GetCurrentThreadId",
                 "GetWindowThreadProcessId(200, null)", "AttachThreadInput(1, 9, true)",
                 "SetForegroundWindow(100)", "AttachThreadInput(1, 9, false)"}},
        AimCase{"OurOwnThreadInFrontIsNotJoined",
                [](FakeInput& in) { in.foreground = kOurs; },
                {"IsIconic(100)", "GetForegroundWindow", "GetCurrentThreadId",
                 "GetWindowThreadProcessId(300, null)", "SetForegroundWindow(100)"}},
        AimCase{"NoWindowInFront",
                [](FakeInput& in) { in.foreground = 0; },
                {"IsIconic(100)", "GetForegroundWindow", "GetCurrentThreadId",
                 "SetForegroundWindow(100)"}},
        // The foreground vanished: the system names no thread, nothing to join.
        AimCase{"ForegroundWithoutThread",
                [](FakeInput& in) { in.foreground = 999; },
                {"IsIconic(100)", "GetForegroundWindow", "GetCurrentThreadId",
                 "GetWindowThreadProcessId(999, null)", "SetForegroundWindow(100)"}}),
    [](const auto& info) { return info.param.name; });

// The threads have to be parted on the way out of an exception too, otherwise the two programs
// would go on sharing input state. The error itself still reaches the caller.
TEST(InsertAim, PartsTheThreadsWhenBringingToFrontThrows) {
    FakeInput input;
    scripted_desktop(input);
    input.foreground = kOther;
    input.throws["SetForegroundWindow"] = std::make_exception_ptr(insert::OsError("denied"));
    EXPECT_THROW(insert::_aim_at(kTarget, input), insert::OsError);
    ASSERT_FALSE(input.calls.empty());
    EXPECT_EQ(input.calls.back(), "AttachThreadInput(1, 9, false)");
    // One call joins and one parts.
    EXPECT_EQ(input.count("AttachThreadInput"), 2);
}

// The answer says whether the action finished without throwing; what the action computes plays no
// part. Errors derived from std::exception become false, while a thrown int passes through.
TEST(InsertQuietly, CatchesOrdinaryErrorsOnly) {
    EXPECT_TRUE(insert::_quietly([] {}));
    EXPECT_TRUE(insert::_quietly([] { (void)false; }));
    EXPECT_FALSE(insert::_quietly([] { throw std::runtime_error("x"); }));
    EXPECT_FALSE(insert::_quietly([] { throw insert::OsError("x"); }));
    EXPECT_THROW(insert::_quietly([] { throw 42; }), int);
}

// ---- Keystrokes ----------------------------------------------------------------------------

TEST(InsertKeys, RecordHasTheSystemsSizeAndFields) {
    // On 64 bits the record is a 4-byte type, 4 bytes of padding and a 32-byte union; on 32 bits
    // it is 4 + 24. SendInput refuses a call whose size argument is wrong, so the union must be as
    // large as its biggest member even though only keys are sent.
    EXPECT_EQ(sizeof(insert::_INPUT), sizeof(void*) == 8 ? 40u : 28u);
    FakeInput input;
    EXPECT_EQ(insert::_send({insert::_key(86, 2)}, input), insert::Sent(true, 0));
    ASSERT_EQ(input.sent.size(), 1u);
    // A keyboard record (type 1) for code 86 with the key-up flag 2; the remaining fields stay
    // zero.
    EXPECT_EQ(input.sent[0], Events({KeyEvent{1, 86, 0, 2, 0, 0}}));
    EXPECT_EQ(input.calls, std::vector<std::string>({"SendInput(1, " + kSize + ")"}));
}

// What the fake SendInput reports, as the number of events taken and the error code, and the
// answer expected from it.
struct SendCase {
    std::uint32_t inserted;
    std::uint32_t error;
    insert::Sent answer;
};

class SendCtrlV : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendCtrlV, WentOnlyWhenAllFourWereTaken) {
    const auto& c = GetParam();
    FakeInput input;
    // This stale code must not appear in an answer: the row with nothing inserted and error 0
    // expects code 0, not 1400.
    input.last_error = 1400; // left over from an earlier call
    input.send_answers.push_back({c.inserted, c.error});
    EXPECT_EQ(insert::_send_ctrl_v(input), c.answer);
    ASSERT_EQ(input.sent.size(), 1u);
    // All four events travel in one call, because the system does not let other keystrokes fall
    // between the events of a single SendInput.
    EXPECT_EQ(input.calls, std::vector<std::string>({"SendInput(4, " + kSize + ")"}));
    EXPECT_EQ(input.sent[0], kCtrlV) << describe(input.sent[0]);
}

// Success means that all four events were taken, and then the error code is ignored, as in the row
// with 1400. Three of four is a failure that carries its code.
INSTANTIATE_TEST_SUITE_P(Answers, SendCtrlV,
                         ::testing::Values(SendCase{4, 1400, {true, 0}}, SendCase{0, 5, {false, 5}},
                                           SendCase{3, 87, {false, 87}},
                                           SendCase{0, 0, {false, 0}}),
                         orthavel::testkit::named_by([](const SendCase& c) {
                             return "inserted " + std::to_string(c.inserted) + " error " +
                                    std::to_string(c.error);
                         }));

TEST(InsertKeys, SelectAndEraseBackInOneCallEach) {
    FakeInput input;
    EXPECT_EQ(insert::_select_back(2, input), insert::Sent(true, 0));
    EXPECT_EQ(insert::_erase_back(3, input), insert::Sent(true, 0));
    // A count of zero or below is a success without any call: four requests are made here, and
    // just two reach the system.
    EXPECT_EQ(insert::_select_back(0, input), insert::Sent(true, 0));
    EXPECT_EQ(insert::_erase_back(-1, input), insert::Sent(true, 0));
    // Selecting holds Shift (16) around every Left arrow (37), so the selection grows by one step
    // at a time. Erasing is a plain Backspace (8) down and up for each step.
    const std::vector<Events> expected{{down(16), down(37), up(37), down(37), up(37), up(16)},
                                       {down(8), up(8), down(8), up(8), down(8), up(8)}};
    EXPECT_EQ(input.sent, expected) << describe_all(input.sent);
}

TEST(InsertKeys, ReleasesTheFourModifiersAndStopsQuietlyAtAFailure) {
    FakeInput input;
    insert::_release_modifiers(input);
    EXPECT_EQ(input.keybd, kReleases);
    EXPECT_EQ(input.calls.front(), "keybd_event(17, 0, 2, 0)");

    FakeInput missing;
    missing.throws["keybd_event"] = std::make_exception_ptr(insert::MissingFunction("keybd_event"));
    ConsoleCapture console;
    EXPECT_NO_THROW(insert::_release_modifiers(missing));
    // The first failure ends the loop, so the other three keys are not tried, and nothing is
    // thrown or logged.
    EXPECT_EQ(missing.count("keybd_event"), 1);
    EXPECT_EQ(console.out(), "");
}

// ---- Paste ---------------------------------------------------------------------------------

struct PasteCase {
    std::string name;
    std::string text;
    std::optional<insert::Focus> focus;
    insert::PasteOptions options;
    // Runs after the standard desktop and clipboard are ready and before the paste, so it can
    // alter either or hook the wait.
    std::function<void(FakeInput&, FakeClipboard&, FakeWait&)> setup;
    std::string_view result;
    std::vector<std::string> lines;
    // One entry for each SendInput call, including calls the system then refuses.
    std::vector<Events> sent;
    // The clipboard afterwards; none: as the user left it.
    std::optional<insert::ClipboardContent> clipboard;
    // True when the selection or Ctrl+V was refused, since a half-taken sequence could leave a
    // modifier held down. A refused erase sends no modifier and needs no release.
    bool released;
    // 0.08 s lets the desktop settle before the keys; 0.3 s gives the target time to read the
    // clipboard before it is put back. A list with just the first means the paste ended without a
    // restore after the keys.
    std::vector<double> waits;
};

void as_is(FakeInput&, FakeClipboard&, FakeWait&) {}

insert::ClipboardContent holds(const std::string& text) {
    return {{"text/plain", text}};
}

// The second number is read after aiming, so a target that began behind another program is still
// logged as being in front.
const std::string kTargetLine = "целевое окно 100, на переднем плане 100";
const std::string kUserLeft = "пользователь ушёл в другую программу — текст ждёт конца записи";

void PrintTo(const PasteCase& c, std::ostream* os) {
    *os << c.name;
}

class Paste : public ::testing::TestWithParam<PasteCase> {};

TEST_P(Paste, Branch) {
    const auto& c = GetParam();
    FakeInput input;
    scripted_desktop(input);
    FakeClipboard clipboard;
    // Set before the setup, so that a case can empty the clipboard again.
    clipboard.content = kUserClipboard;
    FakeWait wait;
    c.setup(input, clipboard, wait);
    ConsoleCapture console;

    const auto result =
        insert::paste(c.text, c.focus, clipboard.clipboard(), wait.wait(), c.options, &input);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(console.out(), lines(c.lines));
    EXPECT_EQ(input.sent, c.sent) << describe_all(input.sent);
    // No expected value means the user's content came back whole: text, rich form and the picture
    // with its zero bytes. An expected empty content is a different thing and is spelled out by
    // the case that starts with an empty clipboard.
    EXPECT_EQ(clipboard.content, c.clipboard.value_or(kUserClipboard));
    EXPECT_EQ(input.keybd, c.released ? kReleases : decltype(input.keybd){});
    EXPECT_EQ(wait.waits, c.waits);
}

// The order of the checks shows in the rows. Empty text with nothing to replace ends first, even
// without a window; then come a missing window and a user who has left. An empty text with a count
// only erases, using neither clipboard nor wait. A real paste saves the clipboard, sets the text,
// aims, waits, looks at the foreground again, selects what is to be replaced, presses Ctrl+V,
// waits and restores. A clipboard that could not be saved is not restored and keeps the text.
INSTANTIATE_TEST_SUITE_P(
    Branches, Paste,
    ::testing::Values(
        PasteCase{"NothingToDoEvenWithoutAWindow",
                  "",
                  std::nullopt,
                  {},
                  as_is,
                  insert::NOTHING,
                  {},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"NoWindow",
                  "x",
                  std::nullopt,
                  {},
                  as_is,
                  insert::BLOCKED,
                  {"вставлять некуда: окно=None, поддерживается=True"},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"UserLeft",
                  "x",
                  insert::Focus{kTarget},
                  {.require_foreground = true},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) { in.foreground = kOther; },
                  insert::SKIPPED,
                  {kUserLeft},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"UserLeftBeforeAnErase",
                  "",
                  insert::Focus{kTarget},
                  {.require_foreground = true, .replace = 3},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) { in.foreground = kOther; },
                  insert::SKIPPED,
                  {kUserLeft},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"EraseThree",
                  "",
                  insert::Focus{kTarget},
                  {.replace = 3},
                  as_is,
                  insert::OK,
                  {},
                  {{down(8), up(8), down(8), up(8), down(8), up(8)}},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"EraseRefused",
                  "",
                  insert::Focus{kTarget},
                  {.replace = 3},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // Each queued answer serves one SendInput call; this one takes no event and
                      // reports code 5.
                      in.send_answers.push_back({0, 5});
                  },
                  insert::BLOCKED,
                  {"не смог стереть 3 символов (код 5)"},
                  {{down(8), up(8), down(8), up(8), down(8), up(8)}},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"EraseWhileAnotherProgramHasTheKeyboard",
                  "",
                  insert::Focus{kTarget},
                  {.replace = 3},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) { in.foreground = kOther; },
                  insert::BLOCKED,
                  {"целевая программа не на переднем плане — ничего не стёрто"},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"TargetInFront",
                  "привет, мир 👋",
                  insert::Focus{kTarget},
                  {},
                  as_is,
                  insert::OK,
                  {kTargetLine},
                  {kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        PasteCase{"ReplaceTwoWithAb",
                  "ab",
                  insert::Focus{kTarget},
                  {.replace = 2},
                  as_is,
                  insert::OK,
                  {kTargetLine},
                  {{down(16), down(37), up(37), down(37), up(37), up(16)}, kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        PasteCase{"ReplaceBelowZeroSelectsNothing",
                  "ab",
                  insert::Focus{kTarget},
                  {.replace = -2},
                  as_is,
                  insert::OK,
                  {kTargetLine},
                  {kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        PasteCase{"UnreadableClipboardIsNotPutBack",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput&, FakeClipboard& c, FakeWait&) { c.snapshot_throws = true; },
                  insert::OK,
                  {kTargetLine},
                  {kCtrlV},
                  holds("ab"),
                  false,
                  {0.08, 0.3}},
        PasteCase{"EmptyClipboardComesBackEmpty",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput&, FakeClipboard& c, FakeWait&) { c.content.clear(); },
                  insert::OK,
                  {kTargetLine},
                  {kCtrlV},
                  insert::ClipboardContent{},
                  false,
                  {0.08, 0.3}},
        PasteCase{"ClipboardRefusesTheText",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput&, FakeClipboard& c, FakeWait&) { c.set_throws = true; },
                  insert::BLOCKED,
                  {"буфер обмена не взял текст"},
                  {},
                  std::nullopt,
                  false,
                  {}},
        PasteCase{"AimsAtATargetBehindAnotherProgram",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) { in.foreground = kOther; },
                  insert::OK,
                  {kTargetLine},
                  {kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        // Aiming failed, but the user is in a dialog of the target's program: keys go there.
        PasteCase{"AimingFailsInsideTheTargetsProgram",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // The request to come forward throws, and the paste carries on: window 101
                      // belongs to process 4000 like the target, so the foreground check after the
                      // wait passes.
                      in.foreground = kDialog;
                      in.throws["SetForegroundWindow"] =
                          std::make_exception_ptr(insert::OsError("denied"));
                  },
                  insert::OK,
                  {"целевое окно 100, на переднем плане 101"},
                  {kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        PasteCase{"AimingRefusedLeavesTheTextOnTheClipboard",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // Here the request does not throw, but the foreground stays at 200. The
                      // check after the wait notices it, no key is sent, and the text stays on the
                      // clipboard for the user to paste by hand.
                      in.foreground = kOther;
                      in.grants_foreground = false;
                  },
                  insert::CLIPBOARD,
                  {"целевое окно 100, на переднем плане 200",
                   "целевая программа не на переднем плане — текст оставлен в буфере обмена"},
                  {},
                  holds("ab"),
                  false,
                  {0.08}},
        PasteCase{"RequiredForegroundNeverAims",
                  "ab",
                  insert::Focus{kTarget},
                  {.require_foreground = true},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) { in.foreground = kDialog; },
                  insert::OK,
                  {"целевое окно 100, на переднем плане 101"},
                  {kCtrlV},
                  std::nullopt,
                  false,
                  {0.08, 0.3}},
        PasteCase{"UserLeavesDuringTheSettleWait",
                  "ab",
                  insert::Focus{kTarget},
                  {.require_foreground = true},
                  [](FakeInput& in, FakeClipboard&, FakeWait& w) {
                      // The fake calls this hook during the wait, so the user leaves between the
                      // first check and the keys. With the foreground required the result is
                      // SKIPPED and the clipboard goes back to the user's content, as the text is
                      // kept for later elsewhere.
                      w.during = [&in](double) { in.foreground = kOther; };
                  },
                  insert::SKIPPED,
                  {kTargetLine, kUserLeft},
                  {},
                  std::nullopt,
                  false,
                  {0.08}},
        PasteCase{"FocusMovesAwayDuringTheSettleWait",
                  "ab",
                  insert::Focus{kTarget},
                  {.replace = 2},
                  [](FakeInput& in, FakeClipboard&, FakeWait& w) {
                      // The same move without the requirement ends in CLIPBOARD and leaves "ab"
                      // there. The two characters to be replaced are not even selected, because
                      // the check comes before the first key.
                      w.during = [&in](double) { in.foreground = kOther; };
                  },
                  insert::CLIPBOARD,
                  {kTargetLine,
                   "целевая программа не на переднем плане — текст оставлен в буфере обмена"},
                  {},
                  holds("ab"),
                  false,
                  {0.08}},
        PasteCase{"SelectBackRefused",
                  "ab",
                  insert::Focus{kTarget},
                  {.replace = 2},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // The first call is the selection. Once it is refused Ctrl+V is not sent,
                      // since pasting without the selection would add "ab" next to the old text
                      // instead of replacing it.
                      in.send_answers.push_back({0, 5});
                  },
                  insert::BLOCKED,
                  {kTargetLine, "не смог выделить 2 символов (код 5)"},
                  {{down(16), down(37), up(37), down(37), up(37), up(16)}},
                  holds("ab"),
                  true,
                  {0.08}},
        PasteCase{"CtrlVRefusedForTheRecordSize",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // No event was taken, but the modifiers are released all the same; the code
                      // treats every refused Ctrl+V alike.
                      in.send_answers.push_back({0, 87});
                  },
                  insert::CLIPBOARD,
                  {kTargetLine, "систему не пустило (код 87); текст оставлен в буфере обмена"},
                  {kCtrlV},
                  holds("ab"),
                  true,
                  {0.08}},
        PasteCase{"CtrlVCutShortByAHigherRightsTarget",
                  "ab",
                  insert::Focus{kTarget},
                  {},
                  [](FakeInput& in, FakeClipboard&, FakeWait&) {
                      // Three of the four events were taken, so the missing one is the release of
                      // Ctrl. Without the extra key-up events Ctrl would stay held for the user.
                      in.send_answers.push_back({3, 5});
                  },
                  insert::CLIPBOARD,
                  {kTargetLine, "систему не пустило (код 5); текст оставлен в буфере обмена"},
                  {kCtrlV},
                  holds("ab"),
                  true,
                  {0.08}}),
    [](const auto& info) { return info.param.name; });

TEST(InsertPaste, TheTextReachesTheClipboardUnchanged) {
    FakeInput input;
    scripted_desktop(input);
    FakeClipboard clipboard;
    clipboard.content = kUserClipboard;
    FakeWait wait;
    std::optional<std::string> during_paste;
    // The hook runs at both waits. Only the first is kept, when the text is on the clipboard and
    // the keys have not gone out yet.
    wait.during = [&](double) {
        if (!during_paste)
            during_paste = clipboard.text();
    };
    ConsoleCapture console;
    // Cyrillic, an emoji and its skin-tone modifier, the last two beyond 16 bits, so a lossy
    // conversion on the way would show.
    const std::string text = "Съешь ещё этих мягких булок 👋🏽 ё";
    EXPECT_EQ(
        insert::paste(text, insert::Focus{kTarget}, clipboard.clipboard(), wait.wait(), {}, &input),
        insert::OK);
    // Exactly one write: the restore must not go through the same path as setting a text.
    EXPECT_EQ(clipboard.texts_set, std::vector<std::string>({text}));
    EXPECT_EQ(during_paste, text);
    EXPECT_EQ(clipboard.content, kUserClipboard);
}

// Never at the window already in front; never at all when the user must be in the program.
TEST(InsertPaste, AimsOnlyWhenAllowedAndNeeded) {
    // The window in front at the start, whether the user must be in the target's program, and how
    // many times the paste may ask for the foreground.
    struct Row {
        bool require_foreground;
        insert::Handle front;
        int aims;
    };
    // The dialog of the same program still needs aiming when that is allowed, because the keys
    // should reach the remembered window itself. With the foreground required, the dialog is good
    // enough and stays where it is.
    for (const Row& row : {Row{false, kTarget, 0}, Row{false, kDialog, 1}, Row{false, kOther, 1},
                           Row{true, kDialog, 0}, Row{true, kTarget, 0}}) {
        FakeInput input;
        scripted_desktop(input);
        input.foreground = row.front;
        FakeClipboard clipboard;
        FakeWait wait;
        ConsoleCapture console;
        EXPECT_EQ(insert::paste("ab", insert::Focus{kTarget}, clipboard.clipboard(), wait.wait(),
                                {.require_foreground = row.require_foreground}, &input),
                  insert::OK);
        EXPECT_EQ(input.count("SetForegroundWindow"), row.aims)
            << row.require_foreground << " " << row.front;
        // Each aim joins and parts the threads once, so no aim means no joining either.
        EXPECT_EQ(input.count("AttachThreadInput"), row.aims * 2);
    }
}

TEST(InsertPaste, AnErrorInTheKeystrokesLeavesTheTextAndReleasesTheModifiers) {
    FakeInput input;
    scripted_desktop(input);
    // An exception here, unlike the refusals above, which come back as a count and a code.
    input.throws["SendInput"] = std::make_exception_ptr(insert::OsError("no input desktop"));
    FakeClipboard clipboard;
    clipboard.content = kUserClipboard;
    FakeWait wait;
    ConsoleCapture console;
    // With one character to replace, the throw comes from the selection, before Ctrl+V. The error
    // is not swallowed, but the modifiers are released on the way out and the text is left on the
    // clipboard.
    EXPECT_THROW(insert::paste("ab", insert::Focus{kTarget}, clipboard.clipboard(), wait.wait(),
                               {.replace = 1}, &input),
                 insert::OsError);
    EXPECT_EQ(clipboard.text(), "ab");
    EXPECT_EQ(input.keybd, kReleases);
    EXPECT_EQ(console.out(), lines({kTargetLine}));
}

TEST(InsertPaste, WaitsOnTheThreadWhenNoWaitIsGiven) {
    using Clock = std::chrono::steady_clock;
    FakeInput input;
    scripted_desktop(input);
    FakeClipboard clipboard;
    clipboard.content = kUserClipboard;
    ConsoleCapture console;
    const auto start = Clock::now();
    // An empty wait makes the paste sleep on the calling thread, so this test really takes at
    // least 380 ms.
    EXPECT_EQ(insert::paste("ab", insert::Focus{kTarget}, clipboard.clipboard(), {}, {}, &input),
              insert::OK);
    // Fatal, as the entries are indexed below.
    ASSERT_EQ(input.sent_at.size(), 1u);
    ASSERT_EQ(clipboard.restored_at.size(), 1u);
    // Only lower bounds are checked: a busy machine may stretch a sleep, but must not shorten it.
    EXPECT_GE(input.sent_at[0] - start, std::chrono::milliseconds(80));
    EXPECT_GE(clipboard.restored_at[0] - input.sent_at[0], std::chrono::milliseconds(300));
}

// By the time of the restore the text has already been typed, so a failure there changes neither
// the result nor the log. Its one trace is that "ab" remains on the clipboard.
TEST(InsertPaste, ARefusedRestoreIsSwallowed) {
    FakeInput input;
    scripted_desktop(input);
    FakeClipboard clipboard;
    clipboard.content = kUserClipboard;
    clipboard.restore_throws = true;
    FakeWait wait;
    ConsoleCapture console;
    EXPECT_EQ(
        insert::paste("ab", insert::Focus{kTarget}, clipboard.clipboard(), wait.wait(), {}, &input),
        insert::OK);
    EXPECT_EQ(clipboard.text(), "ab");
    EXPECT_EQ(console.out(), lines({kTargetLine}));
}

// ---- This system: no input service ---------------------------------------------------------

TEST(InsertHere, EverythingReportsItselfUnavailable) {
    // Fatal, because everything below describes a system without the input service and would mean
    // nothing if one were found.
    ASSERT_EQ(insert::system_api(), nullptr);
    EXPECT_FALSE(insert::available());

    ConsoleCapture console;
    EXPECT_EQ(insert::remember_focus(), std::nullopt);
    // Remembering the focus logs that there is nothing to look for, while this question answers
    // false in silence, so one line is expected for the two calls.
    EXPECT_FALSE(insert::foreground_is(1));
    EXPECT_EQ(console.out(), lines({"система не windows — искать нечего"}));

    console.clear();
    FakeClipboard clipboard;
    clipboard.content = kUserClipboard;
    // A focus alone is not enough. The missing service is noticed before the clipboard is touched,
    // so neither a write nor a restore takes place.
    EXPECT_EQ(insert::paste("x", insert::Focus{1}, clipboard.clipboard()), insert::BLOCKED);
    EXPECT_EQ(console.out(), lines({"вставлять некуда: окно=Focus(hwnd=1), поддерживается=False"}));
    EXPECT_TRUE(clipboard.texts_set.empty());
    EXPECT_EQ(clipboard.content, kUserClipboard);
    // The check for an empty text comes before the one for the service, so the answer is NOTHING
    // and not BLOCKED.
    EXPECT_EQ(insert::paste("", insert::Focus{1}, clipboard.clipboard()), insert::NOTHING);

    const int msg[8]{};
    EXPECT_EQ(insert::_read_msg(msg), std::nullopt);
}

} // namespace
