// libzip, bound on first use: only model and payload archives need it, and linking it would
// load its compression and crypto dependencies into every start of the program.
#pragma once

#include <zip.h>

namespace orthavel::zip_lib {

struct Api {
    zip_t* (*open)(const char*, int, int*);
    void (*discard)(zip_t*);
    zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t);
    void (*stat_init)(zip_stat_t*);
    int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*);
    zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t);
    zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t);
    int (*fclose)(zip_file_t*);
    zip_error_t* (*get_error)(zip_t*);
    zip_error_t* (*file_get_error)(zip_file_t*);
    void (*error_init_with_code)(zip_error_t*, int);
    void (*error_fini)(zip_error_t*);
    const char* (*error_strerror)(zip_error_t*);
    int (*error_code_zip)(const zip_error_t*);
    int (*error_code_system)(const zip_error_t*);
};

inline constexpr const char* LIBRARY_FILE = "libzip.so.4";

// The bound library (thread-safe). Throws dynlib::LibraryMissing with the install hint.
const Api& api();

} // namespace orthavel::zip_lib
