/*
 * Binds the libzip functions at run time into one table of pointers, which load() fills on the
 * first call of api() and later calls hand out unchanged.
 */
#include "orthavel/core/archive/zip_lib.h"

#include "orthavel/core/platform/dynlib.h"

namespace orthavel::zip_lib {

namespace {

Api load() {
    dynlib::Library lib(LIBRARY_FILE, "библиотека архивов libzip",
                        "Установите её: sudo apt install libzip4");
    Api a{};
    lib.bind(a.open, "zip_open");
    lib.bind(a.discard, "zip_discard");
    lib.bind(a.get_num_entries, "zip_get_num_entries");
    lib.bind(a.stat_init, "zip_stat_init");
    lib.bind(a.stat_index, "zip_stat_index");
    lib.bind(a.fopen_index, "zip_fopen_index");
    lib.bind(a.fread, "zip_fread");
    lib.bind(a.fclose, "zip_fclose");
    lib.bind(a.get_error, "zip_get_error");
    lib.bind(a.file_get_error, "zip_file_get_error");
    lib.bind(a.error_init_with_code, "zip_error_init_with_code");
    lib.bind(a.error_fini, "zip_error_fini");
    lib.bind(a.error_strerror, "zip_error_strerror");
    lib.bind(a.error_code_zip, "zip_error_code_zip");
    lib.bind(a.error_code_system, "zip_error_code_system");
    return a;
}

} // namespace

// If load() throws, the static stays uninitialised and the next call tries again, so a failed
// attempt is not remembered.
const Api& api() {
    static const Api bound = load();
    return bound;
}

} // namespace orthavel::zip_lib
