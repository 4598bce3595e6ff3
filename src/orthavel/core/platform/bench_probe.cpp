/*
 * Times how long a text takes from partial_returned to partial_shown. The first call queues the
 * text with its time, the second finds the oldest equal entry and writes the difference. Both take
 * the clock before the lock, so waiting for the mutex is not measured.
 */
#include "orthavel/core/platform/bench_probe.h"

#ifdef ORTHAVEL_BENCH_PROBES

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace orthavel::bench_probe {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::deque<std::pair<std::string, Clock::time_point>> g_returned;

} // namespace

void partial_returned(const std::string& text) {
    const auto now = Clock::now();
    std::lock_guard lock(g_mutex);
    g_returned.emplace_back(text, now);
    // A view that never shows some of them must not make this grow for a whole take.
    while (g_returned.size() > 256)
        g_returned.pop_front();
}

void partial_shown(const std::string& text) {
    const auto now = Clock::now();
    Clock::time_point returned;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_returned.begin();
        while (it != g_returned.end() && it->first != text)
            ++it;
        if (it == g_returned.end())
            return;
        returned = it->second;
        // Entries older than the match go too: with A, B, C queued, showing B leaves only C.
        g_returned.erase(g_returned.begin(), it + 1);
    }
    // Opened once, at the first match, and kept open; without a path nothing is written.
    static std::FILE* out = [] {
        const char* path = std::getenv("ORTHAVEL_BENCH_PARTIALS");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (!out)
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - returned);
    std::fprintf(out, "%lld\n", static_cast<long long>(us.count()));
    std::fflush(out);
}

} // namespace orthavel::bench_probe

#endif
