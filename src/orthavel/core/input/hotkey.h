// Key combinations as people write them ("Ctrl+Alt+D"), the key table and modifier masks.
#pragma once

#include "orthavel/core/input/insert.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QByteArray;

namespace orthavel::hotkey {

// Windows MOD_ flags.
inline constexpr unsigned _MOD_ALT = 1;
inline constexpr unsigned _MOD_CONTROL = 2;
inline constexpr unsigned _MOD_SHIFT = 4;
inline constexpr unsigned _MOD_WIN = 8;
inline constexpr unsigned _MOD_NOREPEAT = 0x4000;

inline constexpr std::string_view DEFAULT_RECORD = "Ctrl+Alt+D";
inline constexpr std::string_view DEFAULT_STOP = "Ctrl+Alt+S";

// One combination: modifiers among "Ctrl", "Alt", "Shift", "Win" (in that order, none twice)
// and a key name of the table.
struct Hotkey {
    std::vector<std::string> mods;
    std::string key;

    bool operator==(const Hotkey&) const = default;

    // "Ctrl+Shift+F9"
    std::string text() const;
};

// Key names and their Windows virtual-key codes, in table order (60 entries).
const std::vector<std::pair<std::string, unsigned>>& _VK();

// Virtual-key code of a key name of the table.
std::optional<unsigned> vk_code(std::string_view name);

// The combination a text names, or none when it names none; never throws.
std::optional<Hotkey> parse(std::string_view text);
std::optional<Hotkey> parse(const std::string& text);
std::optional<Hotkey> parse(const char* text);
std::optional<Hotkey> parse(const std::optional<std::string>& text);

// ---- Registration --------------------------------------------------------------------------

// Registration statuses.
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view TAKEN = "taken";
inline constexpr std::string_view UNSUPPORTED = "unsupported";
inline constexpr std::string_view INVALID = "invalid";

inline constexpr std::uint32_t WM_HOTKEY = 786;
inline constexpr std::uint32_t HOTKEY_ALREADY_REGISTERED = 1409;
inline constexpr std::string_view NO_HOTKEYS_ENV = "TALVORIA_NO_HOTKEYS";

// The words the log lines give for a status.
const std::map<std::string_view, std::string_view>& _REASONS();

// One console line: "[горячие клавиши] " and the text.
void _log(std::string_view text);

// System-wide registration through the system's RegisterHotKey and UnregisterHotKey.
class _WindowsBackend {
public:
    explicit _WindowsBackend(insert::InputApi& user32);

    // OK, TAKEN (another program holds the combination) or INVALID. A left-out or zero
    // window registers for the thread instead.
    std::string_view register_(const Hotkey& hotkey, int ident,
                               std::optional<insert::Handle> hwnd = std::nullopt);
    void unregister(int ident);
    // Whether a message number is a hotkey press.
    static bool matches(std::uint32_t message);

private:
    insert::InputApi& _user32;
    std::map<int, insert::Handle> _windows; // the window each live identifier used (0: none)
};

// The system's backend, or none: hotkeys switched off, or no input service on this system.
std::unique_ptr<_WindowsBackend> _make_backend();

// Binds names ("record", "stop") to combinations and turns presses into calls with the name.
class HotkeyManager {
public:
    using OnPress = std::function<void(const std::string& name)>;

    explicit HotkeyManager(OnPress on_press);
    // With a backend of the caller's (none: no hotkeys).
    HotkeyManager(OnPress on_press, std::unique_ptr<_WindowsBackend> backend);
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    bool available() const;
    // Binds `sequence` to `name`, releasing what the name held first; an empty text only
    // releases. `hwnd` is the window that receives the presses.
    std::string_view register_(const std::string& name, std::string_view sequence,
                               std::optional<insert::Handle> hwnd = std::nullopt);
    void unregister(const std::string& name);
    void unregister_all();
    // Whether a native message was a press of ours; runs the callback if so.
    bool dispatch(std::uint32_t message, std::uintptr_t wparam);

private:
    OnPress _on_press;
    std::unique_ptr<_WindowsBackend> _backend;
    std::map<int, std::string> _ids;
    int _next_id = 1;
};

// The message number and word parameter of what Qt hands a window's nativeEvent; none for
// anything but a Windows message, and always on other systems. Never throws.
std::optional<std::pair<std::uint32_t, std::uintptr_t>> read_message(const QByteArray& event_type,
                                                                     void* message);

} // namespace orthavel::hotkey

template <> struct std::hash<orthavel::hotkey::Hotkey> {
    std::size_t operator()(const orthavel::hotkey::Hotkey& h) const noexcept;
};
