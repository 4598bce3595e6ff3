/*
 * Records, for the child windows of an X screen's root, when each was mapped and when drawing
 * first reached it. The constructor asks the server for the root's events. pump takes them off the
 * connection and gives them one by one to _handle, which adds a record to _windows for a new
 * window and finds it again through _live, keyed by X id. Records outlive their windows, so mapped
 * and count also cover destroyed ones. Nothing is read in the background: the results are as old
 * as the last pump or settle.
 */
#include "support/frame_watch.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace orthavel::testkit {

namespace {

// xcb replies come from malloc, so they must go back through free, not delete.
struct Free {
    void operator()(void* p) const { std::free(p); }
};

template <class T> using Reply = std::unique_ptr<T, Free>;

} // namespace

FrameWatch::FrameWatch(const std::string& display) {
    _conn = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and that object must be disconnected too. The
    // destructor does not run when a constructor throws, so each failure path disconnects by
    // itself.
    if (xcb_connection_has_error(_conn)) {
        xcb_disconnect(_conn);
        throw std::runtime_error("no X display to watch: " + display);
    }
    // This reply belongs to the connection's cache and must not be freed, unlike the version reply
    // below.
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(_conn, &xcb_damage_id);
    if (!damage || !damage->present) {
        xcb_disconnect(_conn);
        throw std::runtime_error("the X server has no damage extension");
    }
    // The server assigns extension event codes at run time, so damage events are recognised by
    // their offset from this base.
    _damage_event = damage->first_event;
    // The extension answers nothing before its version is asked.
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        _conn, xcb_damage_query_version(_conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));
    if (!version) {
        xcb_disconnect(_conn);
        throw std::runtime_error("the X server's damage extension does not answer");
    }
    _root = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(_conn, _root, XCB_CW_EVENT_MASK, &mask);
    // Every window made after the constructor returns is told.
    settle();
}

FrameWatch::~FrameWatch() {
    xcb_disconnect(_conn);
}

void FrameWatch::_handle(void* raw) {
    const auto* event = static_cast<const xcb_generic_event_t*>(raw);
    // The top bit only marks events sent by another client through SendEvent.
    const std::uint8_t type = event->response_type & 0x7f;
    const auto now = Clock::now();
    // The pointer leads into _windows and is void after the next emplace_back, so it must not be
    // kept beyond one event.
    const auto live = [&](std::uint32_t id) -> Window* {
        const auto it = _live.find(id);
        return it == _live.end() ? nullptr : &_windows[it->second.index];
    };
    if (type == XCB_CREATE_NOTIFY) {
        const auto* e = static_cast<const xcb_create_notify_event_t*>(raw);
        if (e->parent != _root)
            return;
        const xcb_damage_damage_t damage = xcb_generate_id(_conn);
        // At this level the server reports once when the damage goes from empty to non-empty, then
        // stays silent until it is subtracted.
        const xcb_void_cookie_t made =
            xcb_damage_create(_conn, damage, e->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // Without the flush the request could wait in the output buffer while the window is
        // already being drawn.
        xcb_flush(_conn);
        _windows.emplace_back();
        // A reused id is pointed at the new record here. If the watch was request 12, a map event
        // carrying 11 makes the window unseen, one carrying 12 or more makes it seen.
        _live[e->window] = Live{_windows.size() - 1, made.sequence};
    } else if (type == XCB_MAP_NOTIFY) {
        const auto* e = static_cast<const xcb_map_notify_event_t*>(raw);
        Window* window = live(e->window);
        if (!window)
            return;
        // The event carries the number of the last request of ours the server had handled:
        // from the watch's on, the mapping came after it.
        if (!window->mapped)
            window->seen = event->full_sequence >= _live[e->window].watched_from;
        window->mapped = true;
        window->mapped_at = now;
    } else if (type == XCB_DESTROY_NOTIFY) {
        const auto* e = static_cast<const xcb_destroy_notify_event_t*>(raw);
        if (Window* window = live(e->window)) {
            window->gone = true;
            _live.erase(e->window);
        }
    } else if (type == _damage_event + XCB_DAMAGE_NOTIFY) {
        const auto* e = static_cast<const xcb_damage_notify_event_t*>(raw);
        Window* window = live(e->drawable);
        if (!window)
            return;
        if (window->mapped && !window->drawn) {
            window->drawn = true;
            window->drawn_at = now;
        } else if (!window->mapped) {
            // Told again for the next drawing.
            xcb_damage_subtract(_conn, e->damage, XCB_NONE, XCB_NONE);
            xcb_flush(_conn);
        }
    }
}

void FrameWatch::pump(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        // Events may already sit in xcb's own queue, where poll on the descriptor would not show
        // them, so the queue is emptied before each wait.
        while (xcb_generic_event_t* event = xcb_poll_for_event(_conn)) {
            _handle(event);
            std::free(event);
        }
        // A null event means either an empty queue or a lost connection; only this check tells
        // them apart.
        if (xcb_connection_has_error(_conn))
            throw std::runtime_error("the watched X display went away");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd{xcb_get_file_descriptor(_conn), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

int FrameWatch::descriptor() const {
    return xcb_get_file_descriptor(_conn);
}

void FrameWatch::settle() {
    // Twice: the watches the first round's events made are in place after the second.
    for (int round = 0; round < 2; ++round) {
        // The server answers requests in order, so once this reply is here, the events it made
        // earlier are queued for the pump below.
        std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr));
        pump(std::chrono::milliseconds(0));
    }
}

std::vector<FrameWatch::Window> FrameWatch::mapped() const {
    std::vector<Window> shown;
    for (const Window& window : _windows)
        if (window.mapped)
            shown.push_back(window);
    return shown;
}

// A window still alive and undrawn counts in mapped alone, so mapped can exceed drawn plus
// undrawn_gone.
FrameWatch::Count FrameWatch::count() const {
    Count c;
    for (const Window& window : _windows) {
        if (!window.mapped)
            continue;
        if (!window.seen) {
            ++c.unseen;
            continue;
        }
        ++c.mapped;
        if (window.drawn)
            ++c.drawn;
        else if (window.gone)
            ++c.undrawn_gone;
    }
    return c;
}

} // namespace orthavel::testkit
