// Watches the display of DISPLAY until it is asked to end (SIGTERM, SIGINT) and then writes
// what the X server saw of the top-level windows made meanwhile, one line:
//   mapped N drawn D unseen U
// N: windows watched from before their mapping that were mapped; D: of them, those on which
// the server received drawing while they were mapped; U: mapped windows watched too late.
// "watching" on standard error once every window made from then on is watched.
#include "support/frame_watch.h"

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

volatile std::sig_atomic_t g_end = 0;

void on_end(int) {
    g_end = 1;
}

} // namespace

int main() {
    try {
        orthavel::testkit::FrameWatch watch;
        std::signal(SIGTERM, on_end);
        std::signal(SIGINT, on_end);
        std::fprintf(stderr, "watching\n");
        while (!g_end)
            watch.pump(std::chrono::milliseconds(50));
        watch.settle();
        const auto count = watch.count();
        std::printf("mapped %d drawn %d unseen %d\n", count.mapped, count.drawn, count.unseen);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "watch_frames: %s\n", e.what());
        return 1;
    }
}
