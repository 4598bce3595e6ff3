// The built program as a person meets it: a private X display, a private session bus with
// the accessibility bus on it, the program's windows read back through accessibility (roles,
// names, texts, places on the screen) and driven with xdotool. While a Desktop lives, this
// process's DISPLAY and DBUS_SESSION_BUS_ADDRESS point at it, so every program it starts
// (the program under test, xdotool, ImageMagick) uses it.
#pragma once

#include "support/xvfb.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::testkit {

// One object of a window as accessibility shows it.
struct Accessible {
    std::string role;   // "push button", "label", "dialog", "menu item"…
    std::string name;   // a label's text, a button's name
    std::string window; // the title of its window, without the application's name
    std::optional<std::string> text;
    // The text's stretches with the colour each is drawn in ("r,g,b"; empty: the default).
    struct Run {
        std::string text;
        std::string colour;
    };
    std::vector<Run> runs;
    std::vector<std::string> states;  // "showing", "enabled", "checked", "focused"…
    std::vector<std::string> actions; // the names of what it can be made to do
    int x = 0, y = 0, width = 0, height = 0;

    bool has(const std::string& state) const;
    // On the screen now, with a place to click.
    bool visible() const { return has("showing") && width > 0 && height > 0; }
};

class Desktop {
public:
    // Throws std::runtime_error when a part cannot be started.
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& display() const { return _xvfb.display(); }

    // The environment changes a program started here needs ("NAME=VALUE", bare "NAME"
    // unsets): accessibility on, the real display instead of the offscreen one.
    static std::vector<std::string> program_env();

    // Every object of the windows of the applications with these accessible names.
    std::vector<Accessible> tree(const std::vector<std::string>& apps) const;
    // The first visible object that `match` accepts, once there is one; none after `limit`.
    std::optional<Accessible> wait_for(const std::vector<std::string>& apps,
                                       const std::function<bool(const Accessible&)>& match,
                                       std::chrono::milliseconds limit) const;

    // A click of the left button at the middle of the object.
    void click(const Accessible& object) const;
    // Keys (xdotool's names, such as "Return", "ctrl+o", "Down") to the window whose title
    // starts with `title`, focused first.
    bool keys(const std::string& title, const std::vector<std::string>& keys) const;
    // Text typed into the focused widget of that window.
    bool type(const std::string& title, const std::string& text) const;
    // The X window id of the visible window whose title starts with `title`; empty if none.
    std::string window_id(const std::string& title) const;
    // The whole screen into a PNG file.
    bool screenshot(const std::filesystem::path& file) const;
    // One window into a PNG file.
    bool screenshot(const std::string& title, const std::filesystem::path& file) const;

private:
    Xvfb _xvfb;
    int _bus_pid = -1;
    int _a11y_pid = -1;
};

} // namespace orthavel::testkit
