/*
 * Turns typed key combinations into a normal form and claims them from Windows as global hotkeys.
 * parse() reads the text into a Hotkey; HotkeyManager::register_() passes it to the backend under
 * a fresh number and remembers which name the number stands for. When a hotkey message arrives,
 * read_message() unpacks it from Qt's native event, and dispatch() looks the number up and calls
 * the handler with the name. Without a backend, because the environment switches it off or the
 * system offers no such interface, registering a combination answers UNSUPPORTED and dispatch()
 * does nothing.
 */
#include "orthavel/core/hotkey.h"

#include "orthavel/core/console.h"
#include "orthavel/core/utf8text.h"

#include <QByteArray>
#include <QByteArrayView>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace orthavel::hotkey {

namespace {

// Full Unicode case mapping, as a user may type any script into the field.
std::string upper(std::string_view s) {
    std::string out;
    // The root locale keeps the mapping independent of the user's language. Turkish rules would
    // turn "i" into a dotted capital, which the key table does not hold.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Modifier words are compared in this form. Under Turkish rules "SHIFT" would get a dotless i and
// match nothing.
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Key names with their Windows virtual-key codes. Letters and digits have the code of their ASCII
// character, and F1 to F12 run on from 0x70, so F5 is 0x70 + 5 - 1 = 0x74.
std::vector<std::pair<std::string, unsigned>> build_table() {
    std::vector<std::pair<std::string, unsigned>> t;
    for (char c = 'A'; c <= 'Z'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    for (char c = '0'; c <= '9'; ++c)
        t.emplace_back(std::string(1, c), static_cast<unsigned>(c));
    for (unsigned n = 1; n <= 12; ++n)
        t.emplace_back("F" + std::to_string(n), 0x70 + n - 1);
    // The space bar's name is a blank, which parsing always trims away.
    t.emplace_back(" ", 0x20);
    // "+" has no entry: parse() splits the text at it, so it could not be reached as a key.
    const std::array<std::pair<const char*, unsigned>, 11> punctuation{{{";", 0xBA},
                                                                        {"=", 0xBB},
                                                                        {",", 0xBC},
                                                                        {"-", 0xBD},
                                                                        {".", 0xBE},
                                                                        {"/", 0xBF},
                                                                        {"`", 0xC0},
                                                                        {"[", 0xDB},
                                                                        {"\\", 0xDC},
                                                                        {"]", 0xDD},
                                                                        {"'", 0xDE}}};
    for (const auto& [name, code] : punctuation)
        t.emplace_back(name, code);
    return t;
}

// `name` is what a parsed combination holds, `words` the lower-case spellings accepted for it.
// Unused places are null and are skipped when comparing.
struct Modifier {
    const char* name;
    std::array<const char*, 3> words;
};

// In the order a combination lists them.
const std::array<Modifier, 4> kModifiers{{{"Ctrl", {"ctrl", "control", nullptr}},
                                          {"Alt", {"alt", nullptr, nullptr}},
                                          {"Shift", {"shift", nullptr, nullptr}},
                                          {"Win", {"win", "super", "meta"}}}};

} // namespace

std::string Hotkey::text() const {
    std::string out;
    for (const auto& m : mods)
        out += m + "+";
    return out + key;
}

const std::vector<std::pair<std::string, unsigned>>& _VK() {
    static const auto table = build_table();
    return table;
}

// The comparison is exact: "a" is not found, so a caller passes the upper-case name, as parse()
// does.
std::optional<unsigned> vk_code(std::string_view name) {
    for (const auto& [key, code] : _VK())
        if (key == name)
            return code;
    return std::nullopt;
}

std::optional<Hotkey> parse(std::string_view text) {
    try {
        if (text.empty())
            return std::nullopt;
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            const std::size_t plus = text.find('+', start);
            const std::string_view piece = utf8text::strip(text.substr(
                start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
            if (!piece.empty())
                parts.push_back(piece);
            if (plus == std::string_view::npos)
                break;
            start = plus + 1;
        }
        // A combination needs a modifier and a key. "F5" alone has one part, and so has "Ctrl+",
        // whose blank second piece was left out.
        if (parts.size() < 2)
            return std::nullopt;
        std::string key = upper(parts.back());
        if (!vk_code(key))
            return std::nullopt;
        // One mark for each modifier instead of a list, so repeats collapse and the result follows
        // the order of kModifiers. "shift+control+shift+a" marks places 2 and 0 and gives Ctrl,
        // Shift and the key A.
        std::array<bool, kModifiers.size()> seen{};
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string word = lower(parts[i]);
            bool known = false;
            for (std::size_t m = 0; m < kModifiers.size() && !known; ++m)
                for (const char* w : kModifiers[m].words)
                    if (w && word == w) {
                        seen[m] = true;
                        known = true;
                        break;
                    }
            if (!known)
                return std::nullopt;
        }
        Hotkey result;
        for (std::size_t m = 0; m < kModifiers.size(); ++m)
            if (seen[m])
                result.mods.emplace_back(kModifiers[m].name);
        result.key = std::move(key);
        return result;
    } catch (...) {
        // Runs while the user is still typing: a failure here only means "no combination".
        return std::nullopt;
    }
}

// Without this overload a std::string argument would be ambiguous, as it converts equally well to
// a string_view and to an optional string.
std::optional<Hotkey> parse(const std::string& text) {
    return parse(std::string_view(text));
}

// A null pointer has to be caught here, because a string_view must not be built from one.
std::optional<Hotkey> parse(const char* text) {
    return text ? parse(std::string_view(text)) : std::nullopt;
}

std::optional<Hotkey> parse(const std::optional<std::string>& text) {
    return text ? parse(std::string_view(*text)) : std::nullopt;
}

} // namespace orthavel::hotkey

// The mixing depends on the order of the modifiers. parse() lists them in one fixed order, so
// different spellings of a combination get the same hash.
std::size_t
std::hash<orthavel::hotkey::Hotkey>::operator()(const orthavel::hotkey::Hotkey& h) const noexcept {
    std::size_t seed = std::hash<std::string>{}(h.key);
    for (const auto& m : h.mods)
        seed ^= std::hash<std::string>{}(m) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

namespace orthavel::hotkey {

// ---- Registration --------------------------------------------------------------------------

const std::map<std::string_view, std::string_view>& _REASONS() {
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

_WindowsBackend::_WindowsBackend(insert::InputApi& user32) : _user32(user32) {}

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
    // With window 0, Windows posts the presses to the message queue of the thread that registers.
    const insert::Handle window = hwnd.value_or(0);
    const auto answer = _user32.RegisterHotKey(window, ident, mask, *vk);
    if (answer.value) {
        // Kept because UnregisterHotKey has to be given the same window.
        _windows[ident] = window;
        return OK;
    }
    _log("RegisterHotKey вернул код " + std::to_string(answer.last_error));
    // A combination that is already registered is told apart; any other error counts as INVALID.
    return answer.last_error == HOTKEY_ALREADY_REGISTERED ? TAKEN : INVALID;
}

// An ident not found in _windows goes to Windows with window 0. Windows frees a hotkey for the
// thread that registered it, so this has to run on that thread.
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
    const char* value = std::getenv(std::string(NO_HOTKEYS_ENV).c_str());
    // A variable that is set but empty does not switch the hotkeys off.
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
    // The backend is missing for one of two reasons, so the environment is asked again to name the
    // right one in the log.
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
    // Checked before the backend, so that clearing a binding succeeds even where hotkeys are not
    // available.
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
    if (result == OK) {
        // A combination is remembered once it is claimed, so dispatch() does not answer to a
        // number whose attempt failed.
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
    // The loop walks a copy, since it erases from _ids on the way.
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
    // The names are gathered first, each once, because unregister() changes _ids and drops all the
    // numbers of a name in one call.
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
    // The numbers are ints. Without this check a 64-bit wparam of 4294967297 would be cut down to
    // 1 and taken for a press of number 1.
    if (wparam > static_cast<std::uintptr_t>(std::numeric_limits<int>::max()))
        return false;
    const auto it = _ids.find(static_cast<int>(wparam));
    if (it == _ids.end())
        return false;
    if (!_WindowsBackend::matches(message))
        return false;
    // A copy, as the handler may register or unregister and so remove the entry that `it` points
    // to.
    const std::string name = it->second;
    _log("нажата " + name);
    _on_press(name);
    return true;
}

// Gives the message number and its wparam in the form dispatch() takes. The result is empty for an
// event of another type, for a null pointer and when reading throws.
std::optional<std::pair<std::uint32_t, std::uintptr_t>> read_message(const QByteArray& event_type,
                                                                     void* message) {
    try {
        if (message && event_type == QByteArrayView("windows_generic_MSG"))
            return insert::_read_msg(message);
    } catch (...) {
        // Inside Qt's event delivery an error could not be handled usefully.
    }
    return std::nullopt;
}

} // namespace orthavel::hotkey
