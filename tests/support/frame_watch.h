// What the X server itself saw of the windows made on a display: each top-level window made
// while the watcher lives, whether it was mapped, and whether the server received drawing on it
// while it was mapped (the damage extension), before it went. A window the watcher began to
// watch only after its mapping is unseen: drawing may have come before the watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace orthavel::testkit {

class FrameWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Window {
        bool seen = false;   // watched before its mapping
        bool mapped = false; // mapped at least once
        bool drawn = false;  // drawing reached it while it was mapped
        bool gone = false;   // destroyed
        Clock::time_point mapped_at{};
        Clock::time_point drawn_at{};
    };

    // Watches the display of DISPLAY (or the one given); throws std::runtime_error when it
    // cannot connect or the server lacks the damage extension.
    explicit FrameWatch(const std::string& display = {});
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    // Handles what the server sent within `wait` (at least what has arrived).
    void pump(std::chrono::milliseconds wait);
    // The connection's descriptor, readable when the server has sent something: for a caller
    // that waits for it beside other things, then calls pump(0).
    int descriptor() const;
    // Handles everything the server made before this call, and puts in place the watch of
    // every window made by then.
    void settle();

    // The top-level windows in the order they were made (the server reuses the ids of
    // windows that are gone).
    const std::vector<Window>& windows() const { return _windows; }
    // Of them, those that were mapped (a toolkit makes windows it never shows).
    std::vector<Window> mapped() const;

    struct Count {
        int mapped = 0;       // windows seen from before their mapping and mapped
        int drawn = 0;        // of them, those that received drawing while mapped
        int unseen = 0;       // mapped windows watched too late to tell
        int undrawn_gone = 0; // of the mapped ones, destroyed before any drawing reached them
    };
    Count count() const;

private:
    void _handle(void* event);

    xcb_connection_t* _conn = nullptr;
    std::uint32_t _root = 0;
    std::uint8_t _damage_event = 0;
    std::vector<Window> _windows;
    struct Live {
        std::size_t index;          // in _windows
        std::uint32_t watched_from; // the sequence number of the request that made the watch
    };
    // The windows that exist, by their X id.
    std::map<std::uint32_t, Live> _live;
};

} // namespace orthavel::testkit
