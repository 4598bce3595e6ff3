// Asks a window whether its program answers, the way a desktop decides that a program is not
// responding: a ping (_NET_WM_PING) every 20 ms, which the program's event loop sends back to
// the root window. Prints "answering" at the first answer; once standard input closes, prints
// "longest <ms> answered <count>": the longest time a ping waited for its answer, a ping still
// unanswered counted up to that moment.
#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto INTERVAL = std::chrono::milliseconds(20);

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Display* display = XOpenDisplay(nullptr);
    if (!display || !window)
        return 1;
    const Window root = DefaultRootWindow(display);
    // The answer goes to the root window, for whoever watches its structure (the toolkit sends
    // it so) or its children (as the protocol asks).
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);

    std::map<long, Clock::time_point> waiting;
    long next = 1;
    long long longest = 0;
    long answered = 0;
    auto due = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= due) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(ping);
            event.xclient.data.l[1] = CurrentTime;
            event.xclient.data.l[2] = static_cast<long>(window);
            // Carried back unchanged: which ping this is.
            event.xclient.data.l[3] = next;
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
            waiting[next++] = now;
            due = now + INTERVAL;
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.message_type != protocols ||
                static_cast<Atom>(event.xclient.data.l[0]) != ping ||
                static_cast<Window>(event.xclient.data.l[2]) != window)
                continue;
            const auto sent = waiting.find(event.xclient.data.l[3]);
            if (sent == waiting.end())
                continue;
            longest = std::max(longest, ms(Clock::now() - sent->second));
            waiting.erase(sent);
            if (answered++ == 0) {
                std::printf("answering\n");
                std::fflush(stdout);
            }
        }
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        const int wait = static_cast<int>(std::max<long long>(0, ms(due - Clock::now())));
        if (::poll(fds, 2, wait) > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char byte;
            if (::read(0, &byte, 1) <= 0)
                break;
        }
    }
    const auto end = Clock::now();
    for (const auto& [id, sent] : waiting)
        longest = std::max(longest, ms(end - sent));
    std::printf("longest %lld answered %ld\n", longest, answered);
    XCloseDisplay(display);
    return 0;
}
