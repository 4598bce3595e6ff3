/*
 * Puts text into another program's window by borrowing the clipboard and synthesising Ctrl+V. A
 * caller first takes a Focus from remember_focus and later hands it to paste, which raises that
 * window when allowed, checks that its program has the keyboard, sends the keys and then gives the
 * clipboard back. Window calls and keystrokes go through the InputApi passed in, and no state is
 * kept between calls. A null api means there is no input service, and the entry points then
 * decline without calling the system.
 */
#include "orthavel/core/input/insert.h"

#include "orthavel/core/platform/console.h"

#include <chrono>
#include <thread>
#include <variant>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orthavel::insert {

namespace {

void log(std::string_view text) {
    std::string whole = "[вставка] ";
    whole += text;
    console::line(console::Stream::out, whole);
}

const char* truth(bool b) {
    return b ? "True" : "False";
}

std::string handle_text(Handle hwnd) {
    return hwnd ? std::to_string(hwnd) : "None";
}

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

#ifndef _WIN32
// No input service here: everything that would type reports itself unavailable.
InputApi* system_api() {
    return nullptr;
}

std::optional<std::pair<std::uint32_t, std::uintptr_t>> _read_msg(const void*) {
    return std::nullopt;
}

std::uint32_t _own_process_id() {
    return static_cast<std::uint32_t>(getpid());
}
#endif

std::string Focus::text() const {
    return "Focus(hwnd=" + std::to_string(hwnd) + ")";
}

// ---- Focus ---------------------------------------------------------------------------------

bool available(InputApi* api) {
    return api != nullptr;
}

std::optional<Focus> remember_focus(InputApi* api) {
    if (!available(api)) {
        log("система не windows — искать нечего");
        return std::nullopt;
    }
    Handle hwnd = 0;
    try {
        hwnd = api->GetForegroundWindow().value;
        const std::uint32_t own = _own_process_id();
        log("активное окно: " + handle_text(hwnd) + ", наш pid: " + std::to_string(own));
        if (!hwnd)
            return std::nullopt;
        // Typing into our own window is not what the hotkey is for.
        if (_process_of(hwnd, *api) == own)
            return std::nullopt;
    } catch (const SystemCallError& e) {
        log("не смог определить активное окно: " + std::string(e.kind()) + ": " + e.what());
        return std::nullopt;
    }
    return Focus{hwnd};
}

// Compares owning processes, not handles, so a dialog of the target program in front still counts.
bool foreground_is(Handle hwnd, InputApi* api) {
    if (!available(api))
        return false;
    try {
        const Handle front = api->GetForegroundWindow().value;
        if (!front)
            return false;
        const std::uint32_t theirs = _process_of(front, *api);
        // A process the system does not name is nobody's: a window closed meanwhile must not
        // count as the same program as another unnamed one.
        return theirs != 0 && theirs == _process_of(hwnd, *api);
    } catch (const SystemCallError&) {
        return false;
    }
}

bool _is_foreground(Handle hwnd, InputApi& api) {
    return api.GetForegroundWindow().value == hwnd;
}

std::uint32_t _process_of(Handle hwnd, InputApi& api) {
    // Starts at 0 because the system leaves it untouched for a window that is gone; foreground_is
    // reads 0 as unknown.
    std::uint32_t process = 0;
    api.GetWindowThreadProcessId(hwnd, &process);
    return process;
}

std::uint32_t _current_thread_id(InputApi& api) {
    return api.GetCurrentThreadId().value;
}

void _aim_at(Handle hwnd, InputApi& api) {
    // Restored first: taking the foreground alone would leave a minimised window minimised.
    if (api.IsIconic(hwnd).value)
        api.ShowWindow(hwnd, _SW_RESTORE);
    const Handle front = api.GetForegroundWindow().value;
    const std::uint32_t ours = _current_thread_id(api);
    std::uint32_t theirs = 0;
    if (front)
        theirs = api.GetWindowThreadProcessId(front, nullptr).value;
    // The system lets only the foreground's own input take the foreground: join it briefly.
    bool attached = false;
    // 0 means no front window or no answer, and a thread cannot be joined to itself.
    if (theirs != 0 && theirs != ours)
        attached = api.AttachThreadInput(ours, theirs, true).value;
    try {
        api.SetForegroundWindow(hwnd);
    } catch (...) {
        // Parted on the error path too; otherwise both threads would go on sharing their input
        // state.
        if (attached)
            api.AttachThreadInput(ours, theirs, false);
        throw;
    }
    if (attached)
        api.AttachThreadInput(ours, theirs, false);
}

bool _quietly(const std::function<void()>& what) {
    // Anything not derived from std::exception still passes through to the caller.
    try {
        what();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Keystrokes ----------------------------------------------------------------------------

_INPUT _key(std::uint16_t vk, std::uint32_t flags) {
    _INPUT input{};
    input.type = _INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = 0;
    input.ki.dwFlags = flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

Sent _send(const std::vector<_INPUT>& events, InputApi& api) {
    const auto count = static_cast<std::uint32_t>(events.size());
    const auto answer =
        api.SendInput(count, events.data(), static_cast<std::int32_t>(sizeof(_INPUT)));
    // A batch taken in part counts as failed, although its first events have already gone in.
    if (answer.value == count)
        return {true, 0};
    return {false, answer.last_error};
}

Sent _send_ctrl_v(InputApi& api) {
    // All four, in one call: a lone Ctrl down would stay held for the user's next key.
    return _send({_key(_VK_CONTROL, 0), _key(_VK_V, 0), _key(_VK_V, _KEYEVENTF_KEYUP),
                  _key(_VK_CONTROL, _KEYEVENTF_KEYUP)},
                 api);
}

// Called by paste when Ctrl+V did not go, since a batch cut short can leave Ctrl or Shift held
// down.
void _release_modifiers(InputApi& api) {
    try {
        for (const std::uint8_t vk :
             {std::uint8_t{17}, std::uint8_t{18}, std::uint8_t{160}, std::uint8_t{162}})
            api.keybd_event(vk, 0, _KEYEVENTF_KEYUP, 0);
    } catch (const SystemCallError&) {
    }
}

Sent _select_back(int count, InputApi& api) {
    if (count <= 0)
        return {true, 0};
    std::vector<_INPUT> events;
    // For count 2: Shift down, two Left presses with their releases, Shift up, so 2 * 2 + 2 = 6
    // events. The cast comes before the doubling, which could overflow an int.
    events.reserve(2 * static_cast<std::size_t>(count) + 2);
    events.push_back(_key(_VK_SHIFT, 0));
    for (int i = 0; i < count; ++i) {
        events.push_back(_key(_VK_LEFT, 0));
        events.push_back(_key(_VK_LEFT, _KEYEVENTF_KEYUP));
    }
    events.push_back(_key(_VK_SHIFT, _KEYEVENTF_KEYUP));
    return _send(events, api);
}

Sent _erase_back(int count, InputApi& api) {
    if (count <= 0)
        return {true, 0};
    std::vector<_INPUT> events;
    events.reserve(2 * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        events.push_back(_key(_VK_BACK, 0));
        events.push_back(_key(_VK_BACK, _KEYEVENTF_KEYUP));
    }
    return _send(events, api);
}

// ---- Paste ---------------------------------------------------------------------------------

std::string_view paste(std::string_view text, const std::optional<Focus>& focus,
                       const Clipboard& clipboard, const Wait& wait, const PasteOptions& options,
                       InputApi* api) {
    // Refusals that need no clipboard come first. Once the text is on the clipboard, SKIPPED means
    // the earlier content is put back if it could be read, while CLIPBOARD means the text is left
    // there for pasting by hand.
    const int replace = options.replace;
    if (text.empty() && replace <= 0)
        return NOTHING;
    if (!focus || !available(api)) {
        log(std::string("вставлять некуда: окно=") + (focus ? focus->text() : "None") +
            ", поддерживается=" + truth(available(api)));
        return BLOCKED;
    }
    const Handle hwnd = focus->hwnd;
    const auto user_left = [] {
        log("пользователь ушёл в другую программу — текст ждёт конца записи");
    };
    // Tested here before the clipboard is touched, and again after the settling pause, since the
    // user may switch programs meanwhile.
    if (options.require_foreground && !foreground_is(hwnd, api)) {
        user_left();
        return SKIPPED;
    }

    if (text.empty()) {
        // Backspaces go to whichever window has the keyboard, so only to the target's program.
        if (!options.require_foreground && !foreground_is(hwnd, api)) {
            log("целевая программа не на переднем плане — ничего не стёрто");
            return BLOCKED;
        }
        const auto [went, error] = _erase_back(replace, *api);
        if (went)
            return OK;
        log("не смог стереть " + std::to_string(replace) + " символов (код " +
            std::to_string(error) + ")");
        return BLOCKED;
    }

    const Wait pause = wait ? wait : Wait(sleep_for);

    // The variant separates a failed snapshot from an empty clipboard: the first is not restored,
    // the second is put back as empty.
    std::variant<_Missing, ClipboardContent> earlier = _MISSING;
    _quietly([&] { earlier = clipboard.snapshot(); });
    const auto put_back = [&] {
        if (const auto* content = std::get_if<ClipboardContent>(&earlier))
            _quietly([&] { clipboard.restore(*content); });
    };

    if (!_quietly([&] { clipboard.set_text(std::string(text)); })) {
        log("буфер обмена не взял текст");
        return BLOCKED;
    }

    // Steers the cleanup: once Ctrl+V went, the clipboard is returned; until then, the modifiers
    // are released instead.
    bool typed = false;
    std::uint32_t error = 0;
    std::string_view result;
    try {
        // Errors are swallowed because the foreground check after the pause decides whether to
        // type. With require_foreground the window is not raised at all.
        if (!options.require_foreground && !_is_foreground(hwnd, *api))
            _quietly([&] { _aim_at(hwnd, *api); });
        log("целевое окно " + std::to_string(hwnd) + ", на переднем плане " +
            std::to_string(api->GetForegroundWindow().value));
        pause(SETTLE_S);
        // Keys reach whichever window has the keyboard: none unless the target's program does.
        if (!foreground_is(hwnd, api)) {
            if (options.require_foreground) {
                put_back();
                user_left();
                return SKIPPED;
            }
            // No put_back here: the text has to stay for the user to paste it.
            log("целевая программа не на переднем плане — текст оставлен в буфере обмена");
            return CLIPBOARD;
        }
        if (replace != 0) {
            const auto [selected, select_error] = _select_back(replace, *api);
            if (!selected) {
                log("не смог выделить " + std::to_string(replace) + " символов (код " +
                    std::to_string(select_error) + ")");
                // Without the selection, Ctrl+V would add the text beside the characters it should
                // replace, so a set result skips it.
                result = BLOCKED;
            }
        }
        if (result.empty()) {
            // The target fetches the clipboard when it handles Ctrl+V, which can be after the keys
            // were accepted; returning the old content at once could paste that instead. The flag
            // is set before the wait, so an error during the wait still returns the clipboard.
            std::tie(typed, error) = _send_ctrl_v(*api);
            if (typed)
                pause(CLIPBOARD_S);
        }
    } catch (...) {
        // Same cleanup as the normal path below, then the error goes on to the caller.
        if (typed)
            put_back();
        else
            _release_modifiers(*api);
        throw;
    }
    if (typed)
        put_back();
    else
        _release_modifiers(*api);
    if (!result.empty())
        return result;
    if (typed)
        return OK;
    // Reached when the system took fewer than the four Ctrl+V events.
    log("систему не пустило (код " + std::to_string(error) + "); текст оставлен в буфере обмена");
    return CLIPBOARD;
}

} // namespace orthavel::insert
