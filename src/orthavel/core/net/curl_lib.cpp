#include "orthavel/core/net/curl_lib.h"

#include "orthavel/core/platform/dynlib.h"

namespace orthavel::curl_lib {

namespace {

Api load() {
    dynlib::Library lib(LIBRARY_FILE, "библиотека HTTPS libcurl",
                        "Установите её: sudo apt install libcurl4");
    Api a{};
    lib.bind(a.global_init, "curl_global_init");
    lib.bind(a.easy_init, "curl_easy_init");
    lib.bind(a.easy_setopt, "curl_easy_setopt");
    lib.bind(a.easy_perform, "curl_easy_perform");
    lib.bind(a.easy_getinfo, "curl_easy_getinfo");
    lib.bind(a.easy_cleanup, "curl_easy_cleanup");
    lib.bind(a.easy_strerror, "curl_easy_strerror");
    lib.bind(a.slist_append, "curl_slist_append");
    lib.bind(a.slist_free_all, "curl_slist_free_all");
    // Once, before any handle and before other threads use the library.
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
}

} // namespace

const Api& api() {
    static const Api bound = load();
    return bound;
}

} // namespace orthavel::curl_lib
