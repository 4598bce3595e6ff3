// Key combinations as people write them ("Ctrl+Alt+D"), the key table and modifier masks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

} // namespace orthavel::hotkey

template <> struct std::hash<orthavel::hotkey::Hotkey> {
    std::size_t operator()(const orthavel::hotkey::Hotkey& h) const noexcept;
};
