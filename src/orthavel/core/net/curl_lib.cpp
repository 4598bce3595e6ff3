/*
 * Loads libcurl at run time and shares one table of its functions among all live Use objects. The
 * first Use loads the library and the last one to go unloads it, with a mutex guarding the count
 * and both steps. A transfer cut off during its name lookup pins the library for the rest of the
 * process. The remaining functions turn curl codes, HTTP statuses and header lines into error
 * causes.
 */
#include "orthavel/core/net/curl_lib.h"

#include "orthavel/core/platform/dynlib.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <string>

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
    // Published only after the binds and global init, so an exception thrown earlier leaves both
    // globals as they were and the next Use tries again.
    g_api = a;
    g_library = lib;
}

} // namespace

Use::Use() {
    std::lock_guard lock(g_mutex);
    if (!g_library)
        load();
    // Counted last: if load() throws, no destructor runs for this object, so the count must not
    // have grown.
    ++g_uses;
}

Use::~Use() {
    std::lock_guard lock(g_mutex);
    // The decrement comes first, so the count stays right even when the library is kept; a later
    // Use then finds g_library set and skips load().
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
    // A lookup time of zero means the lookup never finished, and a failed query is treated the
    // same way. The handle must still be open here.
    if (g_api.easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us) != CURLE_OK ||
        lookup_us <= 0) {
        std::lock_guard lock(g_mutex);
        g_kept = true;
    }
}

// Takes no lock; the pointers are valid only while some Use is alive, since the last one may clear
// the table.
const Api& api() {
    return g_api;
}

errors::Cause cause_of(CURLcode code) {
    using C = errors::Cause;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        return C::net_offline;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return C::net_untrusted;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
        return C::net_bad_answer;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
        return C::unknown;
    default:
        return C::net_failed;
    }
}

errors::Cause cause_of_status(long status, bool limited) {
    using C = errors::Cause;
    if (status == 404 || status == 410)
        return C::net_not_found;
    // A 403 counts as rate limiting only when the caller passes limited; otherwise it is a plain
    // refusal.
    if (status == 429 || (status == 403 && limited))
        return C::net_rate_limited;
    if (status == 403)
        return C::net_refused;
    return C::net_bad_answer;
}

// "X-RateLimit-Remaining: 0\r\n" becomes the name "x-ratelimit-remaining" and the value "0",
// giving true. A status line without a colon gives false, while Retry-After counts with any value.
bool says_limited(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string name(line.substr(0, colon));
    for (char& ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    return (name == "x-ratelimit-remaining" && value == "0") || name == "retry-after";
}

} // namespace orthavel::curl_lib
