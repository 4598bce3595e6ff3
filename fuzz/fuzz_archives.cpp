// Downloaded model archives and the installer's payload: the entries' names, the size
// budget, the unpack into a temporary directory and what stays behind.
//
// Input: the ZIP archive's bytes.
#include "orthavel/core/archive/zipnames.h"
#include "orthavel/core/install/payload.h"
#include "orthavel/core/settings/config.h"
#include "orthavel/core/speech/models.h"
#include "orthavel/core/speech/transcribe.h"
#include "orthavel/core/text/errors.h"
#include "support/fuzzkit.h"

#include <sys/resource.h>

#include <csignal>
#include <system_error>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

constexpr std::string_view ARCHIVE_NAME = "vosk-model-small-ru-0.22";

// The fuzzer's own ceiling on what one input may write: a small archive may legitimately
// promise gigabytes, and the runs must not fill the disk.
constexpr std::uint64_t WRITE_CEILING = 64ull << 20;

// Every path below `root`, links not followed.
std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

bool below(const fs::path& path, const fs::path& root) {
    const auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    // A write past the ceiling fails like a full disk instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{WRITE_CEILING, WRITE_CEILING};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path work = fuzzkit::scratch();
    const fs::path zip = work / "archive.zip";
    const fs::path models_dir = work / "models";
    const fs::path root = work / "root";
    fuzzkit::write_file(zip, fuzzkit::as_text(data, size));
    fs::create_directories(models_dir);

    std::uint64_t promised = 0;
    try {
        zipnames::ZipReader archive(zip);
        for (const auto& entry : archive.entries()) {
            (void)zipnames::is_unsafe_member(entry.name);
            promised += std::min<std::uint64_t>(entry.size, WRITE_CEILING);
        }
    } catch (const zipnames::BadZipFile&) {
    }

    if (promised <= WRITE_CEILING) {
        // A model: unpacked beside the models and moved in only when complete.
        try {
            models::_extract_verified(zip, models_dir, std::string(ARCHIVE_NAME));
            FUZZ_CHECK(models::validate_model_dir(models_dir / ARCHIVE_NAME).empty());
        } catch (const errors::StopRequest&) {
            FUZZ_CHECK(!fs::exists(models_dir / ARCHIVE_NAME));
        } catch (const fs::filesystem_error&) {
        }
        for (const auto& path : tree(models_dir)) {
            FUZZ_CHECK(below(path, models_dir / ARCHIVE_NAME) || path == models_dir / ARCHIVE_NAME);
        }

        // The installer's payload, then what the program reads back from it.
        (void)payload::unpack_payload(root, zip);
        (void)payload::_read_manifest(root);
        try {
            (void)config::_read_json_object(root / "install-config.json");
        } catch (const config::ConfigError&) {
        } catch (const config::JsonParseError&) {
        } catch (const fs::filesystem_error&) {
        }
        for (const auto& path : tree(work))
            FUZZ_CHECK(path == zip || below(path, root) || path == root ||
                       below(path, models_dir) || path == models_dir);
    }

    fuzzkit::remove_tree(models_dir);
    fuzzkit::remove_tree(root);
    std::error_code ec;
    fs::remove(zip, ec);
    return 0;
}
