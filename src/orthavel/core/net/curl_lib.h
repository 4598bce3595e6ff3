// libcurl, bound on first use: most runs never touch the network, and the library with its
// TLS and directory dependencies is the largest part of a cold start.
#pragma once

#include "orthavel/core/text/errors.h"

#include <curl/curl.h>

#include <string_view>
#include <type_traits>

namespace orthavel::curl_lib {

struct Api {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

inline constexpr const char* LIBRARY_FILE = "libcurl.so.4";

// Environment variable naming the file of trusted certificate authorities for every HTTPS
// request, the model downloads and the release check alike (replaces the system's bundle).
inline constexpr const char* CA_BUNDLE_ENV = "ORTHAVEL_CA_BUNDLE";

// One use of the library, from before its first handle to after its last call. The first of
// them loads and initialises the library; when the last one ends, the library is cleaned up
// and unloaded with the TLS and directory libraries it brought in, which a window that asks
// for a release once a day would otherwise carry for the rest of its life. Thread-safe.
class Use {
public:
    // Throws dynlib::LibraryMissing with the install hint.
    Use();
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    const Api& api() const;
    // The transfer of `handle` is over (its easy_perform returned `rc`). One that timed out
    // or was stopped before its name lookup was done can leave the library's resolver thread
    // running on its own, so the library is then kept loaded for the life of the process.
    void transfer_ended(CURL* handle, CURLcode rc) const;
};

// The bound library: valid while a Use exists.
const Api& api();

// What a failed transfer's code says failed: no connection (no name, no route, no answer in
// time), a certificate not trusted, a connection broken on the way, an answer that cannot be
// used.
errors::Cause cause_of(CURLcode code);
// What an HTTP status of 400 or more says: nothing at the address (404, 410), a refusal
// (403), the server's request limit (429, or a 403 that says so through `limited`), else an
// answer that cannot be used.
errors::Cause cause_of_status(long status, bool limited = false);
// Whether a response header line says the server's request limit is reached
// ("x-ratelimit-remaining: 0", or a "retry-after").
bool says_limited(std::string_view header_line);

// Sets an option with the argument types libcurl reads for it: long, curl_off_t, a pointer or
// a function pointer (a plain int would be read as a long from a variadic slot).
template <typename T> CURLcode setopt(CURL* handle, CURLoption option, T value) {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> ||
                      std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "pass long, curl_off_t or a pointer");
    return api().easy_setopt(handle, option, value);
}

// Reads a piece of information into `out` (long*, char**, curl_off_t*, double*).
template <typename T> CURLcode getinfo(CURL* handle, CURLINFO info, T* out) {
    return api().easy_getinfo(handle, info, out);
}

} // namespace orthavel::curl_lib
