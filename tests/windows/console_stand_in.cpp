// The console sink's two calls, for a Windows program built from the input units alone.
#include "orthavel/core/platform/console.h"

#include <cstdio>

namespace orthavel::console {

void write(Stream stream, std::string_view text) {
    std::FILE* f = stream == Stream::out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

void line(Stream stream, std::string_view text) {
    write(stream, text);
    write(stream, "\n");
}

} // namespace orthavel::console
