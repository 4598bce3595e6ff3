#include "orthavel/core/net/curl_lib.h"

#include "orthavel/core/platform/dynlib.h"

#include <mutex>
#include <optional>

namespace orthavel::curl_lib {

namespace {

std::mutex g_mutex;
std::optional<dynlib::Library> g_library;
Api g_api{};
int g_uses = 0;
// A resolver thread of the library may still run: it stays loaded.
bool g_kept = false;

void load() {
    dynlib::Library lib(LIBRARY_FILE, "библиотека HTTPS libcurl",
                        "Установите её: sudo apt install libcurl4");
    Api a{};
    lib.bind(a.global_init, "curl_global_init");
    lib.bind(a.global_cleanup, "curl_global_cleanup");
    lib.bind(a.easy_init, "curl_easy_init");
    lib.bind(a.easy_setopt, "curl_easy_setopt");
    lib.bind(a.easy_perform, "curl_easy_perform");
    lib.bind(a.easy_getinfo, "curl_easy_getinfo");
    lib.bind(a.easy_cleanup, "curl_easy_cleanup");
    lib.bind(a.easy_strerror, "curl_easy_strerror");
    lib.bind(a.slist_append, "curl_slist_append");
    lib.bind(a.slist_free_all, "curl_slist_free_all");
    // Before any handle, while no other thread uses the library.
    a.global_init(CURL_GLOBAL_DEFAULT);
    g_api = a;
    g_library = lib;
}

} // namespace

Use::Use() {
    std::lock_guard lock(g_mutex);
    if (!g_library)
        load();
    ++g_uses;
}

Use::~Use() {
    std::lock_guard lock(g_mutex);
    if (--g_uses > 0 || g_kept || !g_library)
        return;
    // No handle is left and no other thread is inside the library.
    g_api.global_cleanup();
    g_library->unload();
    g_library.reset();
    g_api = Api{};
}

const Api& Use::api() const {
    return g_api;
}

void Use::transfer_ended(CURL* handle, CURLcode rc) const {
    // Only a time-out or a stop can end a transfer in the middle of its name lookup.
    if (rc != CURLE_OPERATION_TIMEDOUT && rc != CURLE_ABORTED_BY_CALLBACK)
        return;
    curl_off_t lookup_us = 0;
    if (g_api.easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us) != CURLE_OK ||
        lookup_us <= 0) {
        std::lock_guard lock(g_mutex);
        g_kept = true;
    }
}

const Api& api() {
    return g_api;
}

} // namespace orthavel::curl_lib
