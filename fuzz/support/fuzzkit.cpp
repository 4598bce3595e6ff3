/*
 * Gives the fuzz targets a throwaway home and turns their raw bytes into views, files and pieces.
 * The setup call must come first, since it fills the two global paths that the scratch accessor
 * and the cleanup read. The cleanup hangs on normal exit, sanitizer death and std::terminate, and
 * a broken property runs it directly.
 */
#include "support/fuzzkit.h"

#include "orthavel/core/platform/console.h"

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::fuzzkit {

namespace {

const char* const CLEARED[] = {"ORTHAVEL_CONFIG",     "ORTHAVEL_DB",         "TALVORIA_PRESET",
                               "MEROVANE_PRESET",     "ORTHAVEL_BUNDLE_DIR", "XDG_RUNTIME_DIR",
                               "XDG_CACHE_HOME",      "XDG_CONFIG_HOME",     "XDG_DATA_HOME",
                               "ORTHAVEL_MODEL_HOST", "ORTHAVEL_CA_BUNDLE"};

class Silent : public console::Sink {
public:
    void write(console::Stream, std::string_view) override {}
};

class NullBuffer : public std::streambuf {
protected:
    // Handing the character back reports success, so the silenced streams do not go bad.
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

fs::path g_home;
fs::path g_scratch;

// May run more than once: a tree already gone is no error, and the error code keeps filesystem
// failures from throwing.
void remove_home() {
    std::error_code ec;
    fs::remove_all(g_home, ec);
}

} // namespace

void init() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvoria-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern then holds the real directory name.
    if (!mkdtemp(pattern.data()))
        std::abort();
    g_home = pattern;
    g_scratch = g_home / "scratch";
    fs::create_directories(g_scratch);
    // Also when the run ends in a finding: the fuzzer keeps the input, nothing else stays.
    std::atexit(remove_home);
    __sanitizer_set_death_callback(remove_home);
    // Static, so that the captureless lambda can reach the earlier handler.
    static const std::terminate_handler previous = std::set_terminate([] {
        remove_home();
        previous();
    });
    setenv("HOME", g_home.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    for (const char* name : CLEARED)
        unsetenv(name);

    // These objects are static because the sink and stream buffers stay in use after this function
    // returns.
    static Silent silent;
    static console::ScopedSink sink(silent);
    static NullBuffer null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
}

const fs::path& scratch() {
    return g_scratch;
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::abort();
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The pieces point into the caller's bytes. "a,,b" cut at "," gives "a", "" and "b"; an empty text
// gives one empty piece. The separator must not be empty, or the loop would never end.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + sep.size());
    }
}

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    // abort() skips atexit handlers, hence the direct call.
    remove_home();
    std::abort();
}

} // namespace orthavel::fuzzkit
