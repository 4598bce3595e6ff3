// ZIP entry names as an archive gives them: the name rules alone, then the place each name
// would be written to below a destination that holds a link out of it.
//
// Input: one entry name (any bytes, NUL included).
#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/install/payload.h"
#include "orthavel/core/text/utf8text.h"
#include "support/fuzzkit.h"

#include <system_error>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    const fs::path dest = fuzzkit::scratch() / "dest";
    fs::create_directories(dest / "models");
    fs::create_directory_symlink("/", dest / "out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name = fuzzkit::as_text(data, size);
    const fs::path dest = fs::canonical(fuzzkit::scratch() / "dest");
    const bool unsafe = zipnames::is_unsafe_member(name);
    (void)payload::_is_unsafe(name);
    (void)utf8text::to_path(name);
    try {
        const fs::path target = zipnames::check_member(name, dest);
        // Whatever the rules let through lands inside the destination, never through the link.
        FUZZ_CHECK(!unsafe);
        FUZZ_CHECK(inside(target, dest));
        FUZZ_CHECK(!inside(target, dest / "out"));
    } catch (const zipnames::UnsafeMember&) {
    }
    return 0;
}
