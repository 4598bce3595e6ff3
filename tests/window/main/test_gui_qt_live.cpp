// The window's hotkeys and its typing into another program, against the stand-ins of the
// system's input calls: a desktop whose other program is a small editor that applies the
// keystrokes it receives, so that a test can read what the target holds.
#include "orthavel/window/main/gui_qt.h"

#include "orthavel/core/input/hotkey.h"
#include "orthavel/core/input/insert.h"
#include "support/console_capture.h"
#include "support/fake_input.h"
#include "support/gui.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orthavel;
using gui_qt::MainWindow;
using insert::Focus;

namespace {

// Registered during static initialisation, so the application object is set up before the first
// test builds a widget. GoogleTest takes ownership of the environment: it must not be deleted
// here.
const auto* const g_app =
    ::testing::AddGlobalTestEnvironment(new testkit::ApplicationEnvironment<QApplication>);

// The three handles just have to differ from one another; SetUp registers a window for each and
// puts TARGET in front.
constexpr insert::Handle TARGET = 100;
constexpr insert::Handle ELSEWHERE = 200;
constexpr insert::Handle OWN = 300;

// One element per code point: "🐈" is a single char32_t here, though it takes four bytes in UTF-8
// and two units inside the QString. That matches the way the expected character counts below are
// written.
std::u32string u32(const std::string& s) {
    return QString::fromStdString(s).toStdU32String();
}
std::string u8(const std::u32string& s) {
    return QString::fromStdU32String(s).toStdString();
}

using Editor = testkit::Editor;

// Fixture that joins a fake desktop, a fake clipboard and a timer that answers the model offer.
// Windows made in a test body are locals, so they are destroyed before these members, which the
// window's services reach through raw pointers and captures.
class Live : public testkit::WindowTest {
protected:
    // The base class is set up first, then the desktop: TARGET and ELSEWHERE belong to foreign
    // process ids, while OWN carries this process's id, which is how a window of ours can be told
    // from another program's.
    void SetUp() override {
        WindowTest::SetUp();
        desk.add_window(TARGET, 7, 4242);
        desk.add_window(ELSEWHERE, 8, 4343);
        desk.add_window(OWN, 1, insert::_own_process_id());
        desk.foreground = TARGET;
        // The text is read from the fake clipboard at the moment of the call, so a paste sees what
        // was put there last. A clipboard without text reads as empty.
        desk.clipboard_text = [this] { return board.text().value_or(""); };
        // No model is installed: a take started here is offered one, and the offer is put off.
        later.setInterval(10);
        // A modal box runs its own event loop and holds up the test, so a repeating timer looks
        // for one from inside that loop. A box without the "later" button stays open, which leaves
        // other questions, such as the one on closing, to the test that expects them.
        QObject::connect(&later, &QTimer::timeout, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The loop is left right with the click, because the click may close the box whose
            // buttons are being walked.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == en("models.later"))
                    return button->click();
        });
        later.start();
    }

    gui_qt::Services services(bool with_backend = true) {
        gui_qt::Services s;
        // The flag is captured by value because the window calls this factory after services() has
        // returned. A null backend stands for a system without global hotkeys.
        s.make_backend = [this, with_backend]() -> std::unique_ptr<hotkey::_WindowsBackend> {
            if (!with_backend)
                return nullptr;
            return testkit::fake_hotkey_backend(desk);
        };
        s.input_api = &desk;
        s.clipboard = board.clipboard();
        s.system_audio = [] { return false; };
        // No model is installed: a take's offer of one is refused.
        s.dialogs.model_download = [](auto&&...) { return std::optional<gui_qt::ModelChoice>(); };
        return s;
    }

    // The configuration is taken by value and its language forced to English, so that the window's
    // texts can be compared with en(...) whatever the caller passed.
    std::unique_ptr<MainWindow> make(config::Config cfg = {}, bool with_backend = true) {
        cfg.ui_lang = "en";
        return std::make_unique<MainWindow>(cfg, services(with_backend));
    }

    // The lines of ours among what was printed, in order.
    static std::vector<std::string> lines(const std::string& out, const std::string& prefix) {
        std::vector<std::string> found;
        // Lines are split at '\n' and lose it, so expected strings are written without one. The
        // rfind call with position 0 tests for a prefix: it accepts a match at the start of the
        // line and looks no further.
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    Editor desk;
    testkit::FakeClipboard board;
    // Stopped by its own destructor, before the desktop and clipboard go, as members are destroyed
    // in reverse order.
    QTimer later;
};

} // namespace

// ---- Hotkeys -------------------------------------------------------------------------------

TEST_F(Live, HotkeyReportSaysWhichKeysWorkAndWhyTheOthersDoNot) {
    // vk_code yields an optional. It is dereferenced unchecked since plain letters are known to
    // have a code; for "Nope" below it is empty.
    const unsigned vk_d = *hotkey::vk_code("D");
    const unsigned vk_s = *hotkey::vk_code("S");
    // Builds the bracketed ending that names each key's role. An empty key adds no entry, so
    // role("Ctrl+Nope", "") mentions the record role alone, without a stray separator.
    const auto role = [](const std::string& record, const std::string& stop) {
        QStringList roles;
        if (!record.empty())
            roles << en("hotkeys.role_record", {{"key", record}});
        if (!stop.empty())
            roles << en("hotkeys.role_stop", {{"key", stop}});
        return QStringLiteral(" (") + roles.join("; ") + QStringLiteral(")");
    };
    const auto also = [](const QString& first, const QString& more) {
        return en("hotkeys.also", {{"first", first.toStdString()}, {"more", more.toStdString()}});
    };
    // One pair of configured keys, the virtual keys the system turns down, the exact text expected
    // in the window, and how many registrations should stand afterwards.
    struct Row {
        const char* what;
        std::string record;
        std::string stop;
        std::vector<unsigned> refused;
        QString report;
        std::size_t bound;
    };
    // In "partly", D is refused and S is not, so S is listed as free, D as taken, and one key is
    // bound. An invalid or repeated key never reaches the system's count either: "same keys" binds
    // one, although nothing was refused.
    const std::vector<Row> rows = {
        {"none", "", "", {}, en("hotkeys.none"), 0},
        {"on",
         "Ctrl+Alt+D",
         "Ctrl+Alt+S",
         {},
         en("hotkeys.on", {{"keys", "Ctrl+Alt+D, Ctrl+Alt+S"}}) + role("Ctrl+Alt+D", "Ctrl+Alt+S"),
         2},
        {"partly",
         "Ctrl+Alt+D",
         "Ctrl+Alt+S",
         {vk_d},
         en("hotkeys.partly", {{"free", "Ctrl+Alt+S"}, {"taken", "Ctrl+Alt+D"}}) +
             role("Ctrl+Alt+D", "Ctrl+Alt+S"),
         1},
        {"all taken",
         "Ctrl+Alt+D",
         "Ctrl+Alt+S",
         {vk_d, vk_s},
         en("hotkeys.all_taken", {{"keys", "Ctrl+Alt+D, Ctrl+Alt+S"}}) +
             role("Ctrl+Alt+D", "Ctrl+Alt+S"),
         0},
        // A key that is no combination is not called taken.
        {"invalid",
         "Ctrl+Nope",
         "Ctrl+Alt+S",
         {},
         also(en("hotkeys.on", {{"keys", "Ctrl+Alt+S"}}),
              en("hotkeys.invalid", {{"keys", "Ctrl+Nope"}})) +
             role("Ctrl+Nope", "Ctrl+Alt+S"),
         1},
        {"invalid alone",
         "Ctrl+Nope",
         "",
         {},
         also(en("hotkeys.not_working"), en("hotkeys.invalid", {{"keys", "Ctrl+Nope"}})) +
             role("Ctrl+Nope", ""),
         0},
        {"taken and invalid",
         "Ctrl+Alt+D",
         "Ctrl+Nope",
         {vk_d},
         also(en("hotkeys.all_taken", {{"keys", "Ctrl+Alt+D"}}),
              en("hotkeys.invalid", {{"keys", "Ctrl+Nope"}})) +
             role("Ctrl+Alt+D", "Ctrl+Nope"),
         0},
        // The record key works; the same key cannot stop as well.
        {"same keys",
         "Ctrl+Alt+D",
         "ctrl+alt+d",
         {},
         also(en("hotkeys.on", {{"keys", "Ctrl+Alt+D"}}),
              en("hotkeys.same_as_record", {{"keys", "ctrl+alt+d"}})) +
             role("Ctrl+Alt+D", ""),
         1},
        // Taken by another program, so taken for both roles.
        {"same keys, taken",
         "Ctrl+Alt+D",
         "Ctrl+Alt+D",
         {vk_d},
         en("hotkeys.all_taken", {{"keys", "Ctrl+Alt+D"}}) + role("Ctrl+Alt+D", "Ctrl+Alt+D"),
         0},
        {"no stop key",
         "Ctrl+Alt+D",
         "",
         {},
         en("hotkeys.on", {{"keys", "Ctrl+Alt+D"}}) + role("Ctrl+Alt+D", ""),
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one desktop, so refusals and registrations of the row before have to go,
        // or they would be counted in this one.
        desk.refused_hotkeys.clear();
        desk.registered.clear();
        for (unsigned vk : row.refused)
            desk.refused_hotkeys[vk] = hotkey::HOTKEY_ALREADY_REGISTERED;
        config::Config cfg;
        cfg.hotkey_record = row.record;
        cfg.hotkey_stop = row.stop;
        // Capturing starts before the window is built, because the keys are registered, and
        // refusals printed, while it is being constructed.
        testkit::ConsoleCapture console;
        const auto win = make(cfg);
        // The report is checked twice: as the hint shown in the empty text field, and as the
        // function returns it on a later call, which must give the same answer.
        EXPECT_EQ(win->text->placeholderText(), row.report);
        EXPECT_EQ(win->_hotkey_report(), row.report);
        // Every key the system took is bound to this window's own handle.
        for (const auto& [id, reg] : desk.registered)
            EXPECT_EQ(reg.hwnd, static_cast<insert::Handle>(win->winId()));
        EXPECT_EQ(desk.registered.size(), row.bound);
        const auto taken = lines(console.out(), "Горячая клавиша ");
        std::vector<std::string> expected;
        for (const std::string& key : {row.record, row.stop}) {
            // The code belongs to the part after the last '+'. For an empty key rfind gives npos,
            // and npos + 1 wraps to 0, so substr stays in range. "Ctrl+Nope" has no code and
            // therefore expects no "taken" line.
            const auto vk = hotkey::vk_code(key.substr(key.rfind('+') + 1));
            if (!key.empty() && vk &&
                std::find(row.refused.begin(), row.refused.end(), *vk) != row.refused.end())
                expected.push_back("Горячая клавиша " + key + " уже занята другой программой");
        }
        // Compared as a whole, so order and repeats matter: for "same keys, taken" the same line
        // is expected twice, once for each role.
        EXPECT_EQ(taken, expected);
    }
    // The console names the repeated key for what it is.
    {
        // The refusals left by the last row are cleared first; otherwise D would be reported as
        // taken by another program instead of as a repeat of the record key.
        desk.refused_hotkeys.clear();
        config::Config cfg;
        cfg.hotkey_record = "Ctrl+Alt+D";
        cfg.hotkey_stop = "Ctrl+Alt+D";
        testkit::ConsoleCapture console;
        const auto win = make(cfg);
        EXPECT_EQ(lines(console.out(), "[горячие клавиши] stop"),
                  std::vector<std::string>{
                      "[горячие клавиши] stop: Ctrl+Alt+D — совпадает с клавишей записи"});
    }
    // Without a backend nothing is registered and the line says so.
    desk.registered.clear();
    // The default configuration does name both keys, so the empty registration list below comes
    // from the null backend and not from a lack of keys.
    const auto bare = make({}, false);
    EXPECT_EQ(bare->text->placeholderText(), en("hotkeys.unsupported"));
    EXPECT_TRUE(desk.registered.empty());
}

// Presses are delivered by calling the handler with the action's name, without the backend. The
// window is built before capturing starts, so start-up output stays out of the exact comparisons.
TEST_F(Live, HotkeyPressesActByName) {
    const auto win = make();
    testkit::ConsoleCapture console;
    const std::string tag = "[горячие клавиши] ";

    // With no take running, a stop press is logged and has no further output.
    win->_on_hotkey("stop");
    EXPECT_EQ(console.out(), tag + "нажата «stop»\n");

    // The record key during a take names the stop key, or says there is none.
    console.clear();
    // Setting the flag by hand is enough to make the window believe a take is running; no
    // microphone is opened.
    win->_recording_active = true;
    win->_on_hotkey("record");
    EXPECT_EQ(console.out(),
              tag + "нажата «record»\n" + tag + "запись уже идёт — останавливает «Ctrl+Alt+S»\n");
    EXPECT_EQ(win->_status_key, "status.already_recording");
    EXPECT_EQ(win->status->text(), en("status.already_recording"));
    console.clear();
    // The stop key is read from the configuration at the time of the press, so clearing it on the
    // live window changes the message at once.
    win->cfg.hotkey_stop = std::nullopt;
    win->_on_hotkey("record");
    EXPECT_EQ(lines(console.out(), tag).back(),
              tag + "запись уже идёт — клавиша остановки не назначена");
    win->_recording_active = false;

    // A start that cannot be made now names why, and changes nothing else.
    struct Row {
        bool closing;
        bool not_ready;
        bool file;
        std::string values;
    };
    const std::vector<Row> rows = {
        {true, false, false, "окно закрывается=True, интерфейс не готов=False"},
        {false, true, false, "окно закрывается=False, интерфейс не готов=True"},
        {false, false, true, "окно закрывается=False, интерфейс не готов=False"},
    };
    for (const Row& row : rows) {
        console.clear();
        // A known status is set first, so the check that a refused start leaves it alone has
        // something to compare with.
        win->_set_status("app.ready");
        win->_closing = row.closing;
        win->_ui_ready = !row.not_ready;
        // A task that exists counts as a file being transcribed. It is constructed and never
        // started, so the missing "x.wav" does no harm.
        if (row.file)
            win->_file_task = std::make_shared<qt_workers::FileTranscribeTask>(
                "x.wav", "ru", std::nullopt, qt_workers::new_event());
        win->_on_hotkey("record");
        EXPECT_EQ(console.out(), tag + "нажата «record»\n" + tag + "запись сейчас начать нельзя: " +
                                     row.values + ", идёт запись=False, идёт распознавание файла=" +
                                     (row.file ? "True" : "False") + "\n");
        EXPECT_EQ(win->_status_key, "app.ready");
        // The refusal has to come before the window in front is remembered, or a later insertion
        // could go to a window noted for a take that did not happen.
        EXPECT_EQ(win->_focus_before_recording, std::nullopt);
        // Everything is put back so that the next row differs from a ready window in one flag
        // alone.
        win->_closing = false;
        win->_ui_ready = true;
        win->_file_task.reset();
    }
}

TEST_F(Live, RecordKeyRemembersTheProgramInFrontAndTypesLiveIntoIt) {
    // The remembered window and the live target are separate: with live typing off the first is
    // still kept, for the insertion at the end of the take, while the second stays empty.
    struct Row {
        insert::Handle front;
        bool live_setting;
        std::optional<Focus> remembered;
        std::optional<Focus> live;
    };
    const std::vector<Row> rows = {
        {TARGET, true, Focus{TARGET}, Focus{TARGET}},
        {TARGET, false, Focus{TARGET}, std::nullopt},
        // Our own window in front: nothing to type into, the take starts all the same.
        {OWN, true, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        config::Config cfg;
        cfg.live_insert = row.live_setting;
        const auto win = make(cfg);
        // Set after the window is built and just before the press, as the press is the moment at
        // which the window in front is looked up.
        desk.foreground = row.front;
        testkit::ConsoleCapture console;
        win->_on_hotkey("record");
        // Both lines are expected even when the answer is "нет": finding our own window in front
        // gives no target but does not stop the press from being handled.
        EXPECT_EQ(lines(console.out(), "[горячие клавиши] "),
                  (std::vector<std::string>{"[горячие клавиши] нажата «record»",
                                            std::string("[горячие клавиши] запомнил окно: ") +
                                                (row.remembered ? "да" : "нет")}));
        EXPECT_EQ(win->_focus_before_recording, row.remembered);
        EXPECT_EQ(win->_live_focus, row.live);
        // Live typing off: scheduling does nothing.
        win->_live_schedule(gui_qt::LIVE_FINAL_MS);
        // The timer is created on the first scheduling that has a live target, so a null pointer
        // shows that the call returned without arming anything.
        EXPECT_EQ(win->_live_timer != nullptr, row.live.has_value());
    }
}

namespace {
// Brings the inherited constructors and the event handler into a struct, where they are public, so
// that a test can hand in native messages directly.
struct Native : MainWindow {
    using MainWindow::MainWindow;
    using MainWindow::nativeEvent;
};
} // namespace

TEST_F(Live, NativeMessagesAlwaysGoOnToTheToolkit) {
    Native win(config::Config{}, services());
    testkit::ConsoleCapture console;
    // A buffer that holds the hotkey message number, to show that a plausible content alone
    // dispatches nothing. The 42 is a marker: the handler must leave the result untouched when it
    // returns false, which tells Qt to go on with the message.
    std::uint32_t fake_msg[8] = {0, hotkey::WM_HOTKEY, 1, 0, 0, 0, 0, 0};
    qintptr result = 42;
    for (const char* type : {"windows_generic_MSG", "xcb_generic_event_t", ""}) {
        EXPECT_FALSE(win.nativeEvent(QByteArray(type), fake_msg, &result)) << type;
        EXPECT_EQ(result, 42);
    }
    // A null message must be survived too, even under the type name that announces a Windows
    // message.
    EXPECT_FALSE(win.nativeEvent(QByteArray("windows_generic_MSG"), nullptr, &result));
    // Nothing here is a message of this system: nothing was dispatched.
    EXPECT_EQ(console.out(), "");
}

// ---- Live typing -----------------------------------------------------------------------------

TEST_F(Live, CommonPrefixCountsCharacters) {
    // Counting is by code point. "кот" and "кит" share one letter, although their UTF-8 forms
    // agree for three bytes, since о and и begin with the same byte; a byte count would cut a
    // letter in half. "🐈a" and "🐈b" share one character for the same reason.
    const std::vector<std::tuple<std::string, std::string, int>> rows = {
        {"", "abc", 0},    {"abc", "abd", 2}, {"abc", "abc", 3}, {"abc", "abcd", 3},
        {"кот", "кит", 1}, {"🐈a", "🐈b", 1},   {"мир", "", 0},    {"é", "e", 0},
    };
    for (const auto& [left, right, count] : rows) {
        // Checked in both directions, as the length of a common prefix cannot depend on the order
        // of the arguments.
        EXPECT_EQ(gui_qt::_common_prefix(left, right), count) << left << " / " << right;
        EXPECT_EQ(gui_qt::_common_prefix(right, left), count) << right << " / " << left;
    }
}

// The text already typed is compared with the wanted text, and what follows their common prefix is
// replaced. If there is new text, the old tail is selected and pasted over; if there is none, the
// tail is erased with Backspace.
TEST_F(Live, OnlyTheChangedTailIsTyped) {
    struct Row {
        std::string before;
        std::string desired;
        std::string pasted; // what went onto the clipboard, "" for none
        int selected;       // Shift+Left presses
        int erased;         // Backspace presses
    };
    // "the cat sat" and "the car" share "the ca", so the five characters "t sat" are selected and
    // "r" is pasted over them. "hello world" to "hello" has nothing to paste, so six Backspaces
    // remove the rest. In the cat row the prefix ends after "с": three characters go and "идит"
    // comes in.
    const std::vector<Row> rows = {
        {"the cat", "the cats", "s", 0, 0}, {"the cat sat", "the car", "r", 5, 0},
        {"hello world", "hello", "", 0, 6}, {"кот 🐈 спит", "кот 🐈 сидит", "идит", 3, 0},
        {"🙂🙂", "🙂", "", 0, 1},     {"", "Привет, мир 🌍", "Привет, мир 🌍", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.before + " → " + row.desired);
        const auto win = make();
        win->_start_live(Focus{TARGET});
        // The editor and the window's own record are set alike, because the difference is worked
        // out from _live_text and not by reading the target. If they disagreed, the keystrokes
        // would land in the wrong place.
        desk.text = u32(row.before);
        win->_live_text = row.before;
        // Cleared after live typing has been started, so the counts below cover this one update.
        desk.sent.clear();
        board.texts_set.clear();
        EXPECT_TRUE(win->_live_apply(row.desired));
        EXPECT_EQ(u8(desk.text), row.desired);
        EXPECT_EQ(win->_live_text, row.desired);
        EXPECT_TRUE(win->_live_inserted);
        EXPECT_EQ(board.texts_set, row.pasted.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{row.pasted});
        int selected = 0;
        int erased = 0;
        // Each entry of sent is one call with several key events. Zero flags pick out the presses;
        // releases carry a flag and would otherwise double the counts.
        for (const auto& call : desk.sent)
            for (const auto& e : call) {
                selected += e.vk == insert::_VK_LEFT && e.flags == 0;
                erased += e.vk == insert::_VK_BACK && e.flags == 0;
            }
        EXPECT_EQ(selected, row.selected);
        EXPECT_EQ(erased, row.erased);
        // The mark that a paste is running has to be taken off again, or the next paste would be
        // held back.
        EXPECT_FALSE(win->_paste_busy);
    }
    // The same text again sends nothing.
    const auto win = make();
    // The editor's own text is left different on purpose of this case: the wanted text equals
    // _live_text, and that alone decides that nothing is sent.
    win->_start_live(Focus{TARGET});
    win->_live_text = "same";
    desk.sent.clear();
    EXPECT_TRUE(win->_live_apply("same"));
    EXPECT_TRUE(desk.sent.empty());
}

// Two kinds of failure are told apart. With another window in front the update is skipped and the
// target kept for a later try; when the system refuses the keys, live typing is over for this
// take.
TEST_F(Live, SkippedWaitsAndBlockedEndsLiveTyping) {
    const auto win = make();
    win->_start_live(Focus{TARGET});
    testkit::ConsoleCapture console;
    // The user went to another program: nothing is typed and nothing recorded.
    desk.foreground = ELSEWHERE;
    EXPECT_FALSE(win->_live_apply("one"));
    EXPECT_EQ(win->_live_text, "");
    EXPECT_TRUE(desk.sent.empty());
    EXPECT_EQ(win->_live_focus, Focus{TARGET});
    // Back in it: the whole difference since the last success goes at once.
    desk.foreground = TARGET;
    // The skipped "one" was not recorded, so _live_text is still empty and the update is worked
    // out from nothing: all of "one two" goes in.
    EXPECT_TRUE(win->_live_apply("one two"));
    EXPECT_EQ(u8(desk.text), "one two");

    // The system refuses the selection: that ends live typing for the take.
    desk.send_answers.push_back({0, 5});
    EXPECT_FALSE(win->_live_apply("one too"));
    EXPECT_EQ(win->_live_focus, std::nullopt);
    // The record keeps the last text that went in, which is still what the target holds, so a
    // later insertion can start from it.
    EXPECT_EQ(win->_live_text, "one two");
    EXPECT_EQ(lines(console.out(), "[вставка] живая").back(),
              "[вставка] живая вставка не удалась: blocked");
    const auto typed = desk.sent.size();
    win->transcript.add_final("three");
    win->_live_schedule(gui_qt::LIVE_FINAL_MS);
    // Runs the event loop for a while, so that an update armed in spite of the missing target
    // would have a chance to show itself as extra keys.
    pump(300);
    EXPECT_EQ(desk.sent.size(), typed);
    // The target is in front again, so this refusal comes from live typing having ended and not
    // from a skip.
    EXPECT_FALSE(win->_live_apply("anything"));
}

// The error is raised inside a timer callback. Qt does not let exceptions pass through its event
// loop, so the window has to catch it, print it and clean up there.
TEST_F(Live, AnErrorInALivePasteEndsLiveTypingAndTheLoopGoesOn) {
    const auto win = make();
    win->_start_live(Focus{TARGET});
    win->transcript.add_final("one");
    desk.throws["SendInput"] = std::make_exception_ptr(insert::OsError("the desktop is locked"));
    testkit::ConsoleCapture console;
    // A delay of zero still goes through the event loop, so the failure takes the timer's path and
    // not a direct call from the test.
    win->_live_schedule(0);
    ASSERT_TRUE(settle([&] { return !console.err().empty(); }));
    EXPECT_EQ(console.err(), "OsError: the desktop is locked\n");
    // Both marks must be cleared on the way out of the error as well; one left set would block
    // every paste that checks it.
    EXPECT_FALSE(win->_live_busy);
    EXPECT_FALSE(win->_paste_busy);
    EXPECT_EQ(win->_live_focus, std::nullopt);
    EXPECT_EQ(win->_live_text, "");
    // The window goes on working.
    win->_set_status("app.ready");
    EXPECT_EQ(win->status->text(), en("app.ready"));
}

// Insertion on request, in the order in which it decides: no text at all, text without a window,
// then text with one. An empty transcript is reported first, whether or not a window is
// remembered.
TEST_F(Live, OneShotInsertionReportsItsResult) {
    const auto win = make();
    testkit::ConsoleCapture console;
    // Empty transcript: nothing to insert, with or without a window.
    win->act_insert->trigger();
    EXPECT_EQ(win->_status_key, "status.nothing_to_insert");
    win->_focus_before_recording = Focus{TARGET};
    win->act_insert->trigger();
    EXPECT_EQ(win->_status_key, "status.nothing_to_insert");
    // Text but no remembered window: blocked.
    win->transcript.add_final("кот 🐈");
    win->_focus_before_recording.reset();
    win->act_insert->trigger();
    EXPECT_EQ(win->_status_key, "status.insert_blocked");
    EXPECT_EQ(lines(console.out(), "[вставка] результат").back(),
              "[вставка] результат: blocked, символов: 5");
    // The remembered window gets the finalized text; the count is in characters.
    win->_focus_before_recording = Focus{TARGET};
    // Another window is in front, and the text goes in all the same: unlike a live update, this
    // insertion brings its target forward instead of skipping.
    desk.foreground = ELSEWHERE;
    win->act_insert->trigger();
    EXPECT_EQ(win->_status_key, "status.inserted");
    EXPECT_EQ(u8(desk.text), "кот 🐈");
    EXPECT_EQ(lines(console.out(), "[вставка] результат").back(),
              "[вставка] результат: ok, символов: 5");
    // A given window comes before the remembered one.
    desk.text.clear();
    win->_insert_into_active_window(Focus{ELSEWHERE}, std::string("x"));
    // The fake desktop keeps one text for all windows, so the window left in front is what shows
    // where the text was sent.
    EXPECT_EQ(desk.foreground, ELSEWHERE);
    EXPECT_EQ(win->_status_key, "status.inserted");
    // The action must be usable again once the insertion is over.
    EXPECT_TRUE(win->act_insert->isEnabled());
}

// The real application clipboard, holding text, rich text and a picture, borrowed while the
// window's own events run inside the paste's waits.
TEST_F(Live, PastesNeverNestAndTheClipboardComesBackWhole) {
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The clipboard takes ownership of this object in setMimeData, so it is not deleted here.
    auto* earlier = new QMimeData;
    earlier->setText("earlier");
    earlier->setHtml("<b>earlier</b>");
    earlier->setImageData(picture);
    QGuiApplication::clipboard()->setMimeData(earlier);

    // Counts borrowings: a snapshot adds one and a restore takes one away. A second paste starting
    // before the first has given the clipboard back would push the maximum to 2.
    int in_flight = 0;
    int most_in_flight = 0;
    // Declared before the window, like the counters, because the service callbacks hold references
    // to them and may be called for as long as the window lives.
    insert::Clipboard real = gui_qt::application_clipboard();
    gui_qt::Services s = services();
    s.clipboard.snapshot = [&] {
        most_in_flight = std::max(most_in_flight, ++in_flight);
        return real.snapshot();
    };
    s.clipboard.set_text = real.set_text;
    s.clipboard.restore = [&](const insert::ClipboardContent& content) {
        --in_flight;
        real.restore(content);
    };
    // Replaces the fixture's source: the editor must now paste from the real application
    // clipboard, since the window writes there.
    desk.clipboard_text = [] { return QGuiApplication::clipboard()->text().toStdString(); };
    config::Config cfg;
    cfg.ui_lang = "en";
    // Built directly and not with make(), which would bring back the fake clipboard; the language
    // is set by hand for the same reason.
    MainWindow win(cfg, s);
    win._start_live(Focus{TARGET});
    win.transcript.add_final("one");
    win._render();

    // While the first paste waits: the live timer fires, a final arrives, the user asks to
    // insert the whole text.
    testkit::ConsoleCapture console;
    bool arrived = false;
    // The two timers are nested so that the second starts counting inside the first one's
    // callback. Both are tied to the window and would be dropped with it.
    QTimer::singleShot(30, &win, [&] {
        win._live_schedule(0);
        QTimer::singleShot(30, &win, [&] {
            win.transcript.add_final("two");
            win._render();
            win._live_schedule(gui_qt::LIVE_FINAL_MS);
            win.act_insert->trigger();
            arrived = true;
        });
    });
    // Pastes in this very call. Its waits run the event loop, and that is what lets the timers
    // above fire before it returns; the assertion on arrived makes sure the overlap really took
    // place.
    win._live_flush();
    ASSERT_TRUE(arrived);
    // The words that came during the paste follow in a pass of their own.
    ASSERT_TRUE(settle([&] { return win._live_text == win._live_desired(); }, 5000));
    pump(100);
    // A maximum of 1 means no two pastes overlapped, and a balance of 0 that each snapshot was
    // followed by its restore.
    EXPECT_EQ(most_in_flight, 1);
    EXPECT_EQ(in_flight, 0);
    EXPECT_EQ(u8(desk.text), win._live_text);
    EXPECT_TRUE(QString::fromStdString(win._live_text).contains("two", Qt::CaseInsensitive))
        << win._live_text;
    // The insertion asked for during the paste printed no result: it was turned away and not run
    // later, which would have put the text in twice.
    EXPECT_EQ(lines(console.out(), "[вставка] результат"), std::vector<std::string>{});
    EXPECT_FALSE(win._paste_busy);
    EXPECT_FALSE(win._live_busy);

    // Asked for afresh, as the object set at the start may have been replaced by the restore.
    // Plain text, rich text and picture are checked one by one, because keeping the text alone
    // would lose the other two.
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text(), "earlier");
    EXPECT_EQ(now->html(), "<b>earlier</b>");
    ASSERT_TRUE(now->hasImage());
    EXPECT_EQ(testkit::differing_pixels(qvariant_cast<QImage>(now->imageData()), picture, 0), 0);
}

// A live update that comes due while the one-shot insertion borrows the clipboard waits for
// it, then runs alone.
TEST_F(Live, ALiveUpdateDueDuringAnotherPasteWaitsForIt) {
    // The same borrowing count as in the test before, now over the fake clipboard and with the
    // roles swapped: the insertion on request runs first and the live update comes due inside it.
    int in_flight = 0;
    int most_in_flight = 0;
    insert::Clipboard inner = board.clipboard();
    gui_qt::Services s = services();
    s.clipboard.snapshot = [&] {
        most_in_flight = std::max(most_in_flight, ++in_flight);
        return inner.snapshot();
    };
    s.clipboard.set_text = inner.set_text;
    s.clipboard.restore = [&](const insert::ClipboardContent& content) {
        --in_flight;
        inner.restore(content);
    };
    config::Config cfg;
    cfg.ui_lang = "en";
    MainWindow win(cfg, s);
    win._start_live(Focus{TARGET});
    win._focus_before_recording = Focus{TARGET};
    win.transcript.add_final("one");
    win._render();

    bool due = false;
    QTimer::singleShot(30, &win, [&] {
        win._live_schedule(0);
        due = true;
    });
    // Called without arguments, so it goes to the remembered window. The timer fires during its
    // waits, as the check on due confirms.
    win._insert_into_active_window();
    ASSERT_TRUE(due);
    EXPECT_EQ(win._status_key, "status.inserted");
    // Waiting for the text alone could catch the paste between its keys and its restore, so the
    // clipboard must have been given back too.
    ASSERT_TRUE(settle([&] { return win._live_inserted && in_flight == 0; }, 5000));
    EXPECT_EQ(most_in_flight, 1) << "two pastes borrowed the clipboard at once";
    EXPECT_EQ(win._live_text, win._live_desired());
    EXPECT_FALSE(win._paste_busy);
    EXPECT_FALSE(win._live_busy);
}

// The last words and the end of the take arrive while a live paste waits for its target:
// the final text goes in, and no live update follows it.
TEST_F(Live, TheEndOfATakeEndsLiveTypingBeforeTheFinalText) {
    config::Config cfg;
    // Ending a take may write its text to disk, so the output goes under the test's own directory.
    cfg.output_dir = (dir() / "out").string();
    const auto win = make(cfg);
    desk.foreground = TARGET;
    win->_focus_before_recording = Focus{TARGET};
    win->_start_live(Focus{TARGET});
    win->_recording_active = true;
    // The partial result arms the live timer, which is why the timer can be expected to exist
    // below.
    win->_on_mic_event(QStringLiteral("partial"), QStringLiteral("hello"), QStringLiteral("mic"));

    bool ended = false;
    // Fires inside the flush and delivers the last words and the end of the take while that paste
    // is still waiting.
    QTimer::singleShot(30, win.get(), [&] {
        win->_on_mic_event(QStringLiteral("final"), QStringLiteral("hello world"),
                           QStringLiteral("mic"));
        transcribe::Capture capture;
        capture.segments = {"hello world"};
        win->_on_mic_done(capture);
        ended = true;
    });
    ASSERT_TRUE(win->_live_timer);
    // Stopped so that the direct flush is the one live update in play and its start does not
    // depend on the timer.
    win->_live_timer->stop();
    win->_live_flush();
    ASSERT_TRUE(ended);
    const std::string final_text = win->transcript.finalized();
    ASSERT_EQ(final_text, "Hello world.");
    // The final text has to wait until the live paste has finished, so it is not there yet when
    // the flush returns. Exact equality also rules out a leftover "hello" in front of it.
    ASSERT_TRUE(settle([&] { return u8(desk.text) == final_text; }, 5000)) << u8(desk.text);
    // Counted after the final text has arrived; a live update still armed would add to it during
    // the wait.
    const std::size_t sent = desk.sent.size();
    // Longer than either live delay.
    pump(2 * gui_qt::LIVE_INTERVAL_MS);
    EXPECT_EQ(u8(desk.text), final_text);
    EXPECT_EQ(desk.sent.size(), sent) << "keys sent after the end of the take";
    EXPECT_EQ(win->_status_key, "status.inserted");
    EXPECT_FALSE(win->_live_timer->isActive());
}

// Closing with unsaved text asks first. Until the answer is yes, nothing may be given up: the keys
// stay registered and no geometry is written.
TEST_F(Live, ClosingAsksFirstThenReleasesTheKeysAndKeepsTheGeometry) {
    const auto win = make();
    win->show();
    ASSERT_EQ(desk.registered.size(), 2u);
    // Marks the text as unsaved, which is what brings up the question.
    win->_text_dirty = true;
    win->_remember_geometry = true;
    // Makes a handler that checks the box and then presses the given button. No has to be the
    // default, so that a hasty Enter does not throw the text away.
    const auto answer = [this](QMessageBox::StandardButton button) {
        return [this, button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle(), en("confirm.exit_title"));
            EXPECT_EQ(box->text(), en("confirm.exit_text"));
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(button)->click();
        };
    };
    // Set up before close(), which does not return until the box has been answered.
    testkit::ModalAnswer no(answer(QMessageBox::No));
    // close() returns false when the window declines the close event, so it stays open and in use.
    EXPECT_FALSE(win->close());
    EXPECT_TRUE(no.answered());
    EXPECT_FALSE(win->_closing);
    EXPECT_EQ(desk.registered.size(), 2u);
    EXPECT_FALSE(QSettings().contains("window/geometry"));

    testkit::ModalAnswer yes(answer(QMessageBox::Yes));
    EXPECT_TRUE(win->close());
    EXPECT_TRUE(yes.answered());
    EXPECT_TRUE(win->_closing);
    EXPECT_FALSE(win->_recording_active);
    // The keys are released on closing itself, while the window object still exists; other
    // programs can take them from then on.
    EXPECT_TRUE(desk.registered.empty());
    EXPECT_EQ(QSettings().value("window/geometry").toByteArray(), win->saveGeometry());
    // Nothing starts any more.
    EXPECT_FALSE(win->_can_start_job());
}

// ---- The end of a hotkey take ----------------------------------------------------------------

TEST_F(Live, TheEndOfAHotkeyTakeTypesWhatLiveTypingLeftOut) {
    struct Row {
        const char* what;
        bool hotkey;      // the record key started the take
        bool auto_insert; // the setting
        bool live_first;  // live typing put the raw words in first
        bool refused;     // the system refused live typing's first keys
        bool busy;        // a live paste still runs when the take ends
        std::string target;
        std::vector<std::string> pasted;
        std::string status;
    };
    // In the first row "Hello world" is already in the target, so the final "Hello world." adds
    // just the full stop. Where live typing put nothing in, the whole text is pasted. The last two
    // rows insert nothing and end as finished.
    const std::vector<Row> rows = {
        {"live, then the rest",
         true,
         true,
         true,
         false,
         false,
         "Hello world.",
         {"."},
         "status.inserted"},
        {"live given up",
         true,
         true,
         false,
         true,
         false,
         "Hello world.",
         {"Hello world."},
         "status.inserted"},
        {"a paste still running",
         true,
         true,
         false,
         false,
         true,
         "Hello world.",
         {"Hello world."},
         "status.inserted"},
        {"started by the button", false, true, false, false, false, "", {}, "status.finished"},
        {"no insertion wanted", true, false, false, false, false, "", {}, "status.finished"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config::Config cfg;
        cfg.auto_insert = row.auto_insert;
        cfg.output_dir = (dir() / "out").string();
        const auto win = make(cfg);
        // The desktop and clipboard outlive each row's window, so their contents are cleared
        // before the next take.
        desk.text.clear();
        desk.sent.clear();
        board.texts_set.clear();
        desk.foreground = TARGET;
        // Stands for the record key having been pressed. A take started by the button has no
        // remembered window, so its end has nowhere to type even with the setting on.
        if (row.hotkey) {
            win->_focus_before_recording = Focus{TARGET};
            win->_start_live(Focus{TARGET});
        }
        win->_recording_active = true;
        win->transcript.add_final("hello world");
        if (row.refused) {
            // The refusal hits the first keys of the live paste, after the text has gone onto the
            // clipboard. That is why the list of set texts is cleared afterwards: it would
            // otherwise count as the final insertion.
            desk.send_answers.push_back({0, 5});
            EXPECT_FALSE(win->_live_apply("hello world"));
            desk.send_answers.clear();
            board.texts_set.clear();
            EXPECT_EQ(win->_live_focus, std::nullopt);
        }
        if (row.live_first) {
            ASSERT_TRUE(win->_live_apply("Hello world"));
            board.texts_set.clear();
        }
        // Setting the mark alone imitates a paste in progress, and lets the test decide when it
        // ends.
        if (row.busy)
            win->_paste_busy = true;
        transcribe::Capture capture;
        capture.segments = {"hello world"};
        win->_on_mic_done(capture);
        EXPECT_FALSE(win->_focus_before_recording) << "a remembered window serves one take";
        if (row.busy) {
            // While the mark is set the final insertion must hold off, and it must not give up
            // either: it goes through once the mark is cleared.
            pump(400);
            EXPECT_TRUE(board.texts_set.empty()) << "one paste at a time";
            win->_paste_busy = false;
            // The result is not checked here; if the wait runs out, the comparisons below fail and
            // show what is missing.
            settle([&] { return !board.texts_set.empty(); }, 3000);
        }
        // Read at once: the start-up's model check writes the status line later.
        EXPECT_EQ(win->_status_key, row.status);
        EXPECT_EQ(u8(desk.text), row.target);
        EXPECT_EQ(board.texts_set, row.pasted);
    }
}
