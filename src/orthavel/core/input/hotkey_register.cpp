// System-wide registration of combinations and the presses that come back.
#include "orthavel/core/input/hotkey.h"

#include "orthavel/core/platform/console.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace orthavel::hotkey {

// ---- Registration --------------------------------------------------------------------------

const std::map<std::string_view, std::string_view>& _REASONS() {
    // OK has no wording here, so at() may be used just with the three listed statuses; another one
    // would throw.
    static const std::map<std::string_view, std::string_view> reasons{
        {TAKEN, "занята другой программой"},
        {INVALID, "не разобралась как сочетание клавиш"},
        {UNSUPPORTED, "система не поддерживает глобальные клавиши"}};
    return reasons;
}

void _log(std::string_view text) {
    std::string whole = "[горячие клавиши] ";
    whole += text;
    console::line(console::Stream::out, whole);
}

// Keeps a reference without owning it: the input service must outlive the backend.
_WindowsBackend::_WindowsBackend(insert::InputApi& user32) : _user32(user32) {}

// Turns the names into a mask and a key code and asks the system. For Ctrl+Alt+D the mask is
// 0x4000 | 2 | 1 = 0x4003 and the key code 0x44.
std::string_view _WindowsBackend::register_(const Hotkey& hotkey, int ident,
                                            std::optional<insert::Handle> hwnd) {
    // Without it, holding the keys down would repeat the press.
    unsigned mask = _MOD_NOREPEAT;
    for (const auto& m : hotkey.mods) {
        if (m == "Ctrl")
            mask |= _MOD_CONTROL;
        else if (m == "Alt")
            mask |= _MOD_ALT;
        else if (m == "Shift")
            mask |= _MOD_SHIFT;
        else if (m == "Win")
            mask |= _MOD_WIN;
    }
    const auto vk = vk_code(hotkey.key);
    if (!vk)
        return INVALID;
    const insert::Handle window = hwnd.value_or(0);
    const auto answer = _user32.RegisterHotKey(window, ident, mask, *vk);
    if (answer.value) {
        // Remembered because the system releases a hotkey by window and identifier together, so
        // unregister must name the same window.
        _windows[ident] = window;
        return OK;
    }
    // INVALID also covers refusals other than an already held combination, so the logged code is
    // what tells them apart.
    _log("RegisterHotKey вернул код " + std::to_string(answer.last_error));
    return answer.last_error == HOTKEY_ALREADY_REGISTERED ? TAKEN : INVALID;
}

// An identifier without an entry is still passed on, with window 0. The entry is erased before the
// system call, so a throwing call leaves none behind.
void _WindowsBackend::unregister(int ident) {
    const auto it = _windows.find(ident);
    const insert::Handle window = it != _windows.end() ? it->second : 0;
    if (it != _windows.end())
        _windows.erase(it);
    _user32.UnregisterHotKey(window, ident);
}

bool _WindowsBackend::matches(std::uint32_t message) {
    return message == WM_HOTKEY;
}

namespace {

bool hotkeys_switched_off() {
    // A non-empty value switches hotkeys off, even "0"; a variable set to nothing counts as unset.
    const char* value = std::getenv(std::string(NO_HOTKEYS_ENV).c_str());
    return value && *value;
}

} // namespace

std::unique_ptr<_WindowsBackend> _make_backend() {
    if (hotkeys_switched_off())
        return nullptr;
    insert::InputApi* api = insert::system_api();
    if (!api)
        return nullptr;
    return std::make_unique<_WindowsBackend>(*api);
}

HotkeyManager::HotkeyManager(OnPress on_press)
    : HotkeyManager(std::move(on_press), _make_backend()) {}

HotkeyManager::HotkeyManager(OnPress on_press, std::unique_ptr<_WindowsBackend> backend)
    : _on_press(std::move(on_press)), _backend(std::move(backend)) {
    if (_backend) {
        _log("система отдаёт глобальные клавиши");
        return;
    }
    std::string line = "система не отдаёт глобальные клавиши";
    // Read again just to word the log line, since a null backend does not say why it is null.
    if (hotkeys_switched_off())
        line += " (" + std::string(NO_HOTKEYS_ENV) + " задан)";
    _log(line);
}

bool HotkeyManager::available() const {
    return _backend != nullptr;
}

std::string_view HotkeyManager::register_(const std::string& name, std::string_view sequence,
                                          std::optional<insert::Handle> hwnd) {
    // A failed re-binding leaves the name unbound rather than holding two combinations.
    unregister(name);
    const std::string seq(sequence);
    // Tested before the backend, so clearing a binding answers OK even where hotkeys are
    // unsupported.
    if (sequence.empty()) {
        _log(name + ": не назначена");
        return OK;
    }
    if (!_backend) {
        _log(name + ": " + std::string(_REASONS().at(UNSUPPORTED)));
        return UNSUPPORTED;
    }
    const auto hotkey = parse(sequence);
    if (!hotkey) {
        _log(name + ": «" + seq + "» " + std::string(_REASONS().at(INVALID)));
        return INVALID;
    }
    // Handed out before the attempt: an identifier is never used twice.
    const int ident = _next_id++;
    const std::string_view result = _backend->register_(*hotkey, ident, hwnd);
    // A failed attempt uses up its number but does not enter the map, so dispatch finds live
    // bindings alone.
    if (result == OK) {
        _ids[ident] = name;
        _log(name + ": " + seq + " назначена (идентификатор " + std::to_string(ident) + ", окно " +
             (hwnd ? std::to_string(*hwnd) : "None") + ")");
    } else {
        const auto reason = _REASONS().find(result);
        _log(name + ": " + seq + " — " +
             std::string(reason != _REASONS().end() ? reason->second : result));
    }
    return result;
}

void HotkeyManager::unregister(const std::string& name) {
    if (!_backend)
        return;
    // Walks a copy, because erasing from the map being walked would invalidate the loop's current
    // entry.
    const auto snapshot = _ids;
    for (const auto& [ident, bound] : snapshot) {
        if (bound != name)
            continue;
        _backend->unregister(ident);
        _ids.erase(ident);
        _log(name + ": снята с системы");
    }
}

void HotkeyManager::unregister_all() {
    // Names are copied out first, since unregister changes the map.
    std::vector<std::string> names;
    for (const auto& [ident, name] : _ids)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    for (const auto& name : names)
        unregister(name);
}

bool HotkeyManager::dispatch(std::uint32_t message, std::uintptr_t wparam) {
    if (!_backend)
        return false;
    // A hotkey message carries the identifier in its word parameter. A larger value must not reach
    // the cast: cut to 32 bits, 0x100000001 would look like identifier 1.
    if (wparam > static_cast<std::uintptr_t>(std::numeric_limits<int>::max()))
        return false;
    const auto it = _ids.find(static_cast<int>(wparam));
    if (it == _ids.end())
        return false;
    // Other messages can carry a small number equal to a live identifier, so the message number
    // has to match as well.
    if (!_WindowsBackend::matches(message))
        return false;
    // Copied because the callback may re-bind or release this very name, which erases the entry
    // the iterator points to.
    const std::string name = it->second;
    _log("нажата " + name);
    _on_press(name);
    return true;
}

} // namespace orthavel::hotkey
