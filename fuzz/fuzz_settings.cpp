// The settings file, the installer preset beside it and the command line's edits of them:
// seeded, loaded in layers, validated, adopted, saved and loaded back.
//
// Input: the settings file, then optionally SEP and the preset (install-config.json in the
// data directory, where the installer's payload puts it), then optionally SEP and the words
// of a `config` command, one per line. An empty settings part with a preset means no
// settings file at all.
#include "orthavel/cli/cli.h"
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/settings/config.h"
#include "support/fuzzkit.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace orthavel;

namespace {

constexpr std::string_view SEP = "\n=====\n";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A record saved and loaded back from a file of its own (no preset beneath it) is the same
// record, except that a field left without a value is not written and so comes back as its
// default; from then on saving and loading change nothing.
void check_round_trip(const config::Config& cfg) {
    const fs::path first = fuzzkit::scratch() / "saved.json";
    const fs::path second = fuzzkit::scratch() / "saved-again.json";
    config::save_config(cfg, first);
    const config::Config back = config::load_config(first);
    config::save_config(back, second);
    FUZZ_CHECK(config::load_config(second) == back || back != back);
    config::save_config(config::load_config(second), first);
    FUZZ_CHECK(read(first) == read(second));

    config::Config expected = cfg;
    expected.first_run = false; // any existing file reads as confirmed
    const config::Config defaults;
    for (const auto& name : config::Config::field_names())
        if (config::get_field(expected, name).is_null())
            config::set_field(expected, name, config::get_field(defaults, name));
    if (expected == expected) // NaN values compare unequal to themselves
        FUZZ_CHECK(back == expected);
}

bool loads() {
    try {
        config::load_config();
        return true;
    } catch (const config::ConfigError&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzkit::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzzkit::split(fuzzkit::as_text(data, size), SEP);
    const fs::path home = brand::app_home();
    fs::create_directories(home);
    const fs::path settings = config::default_config_path();
    if (!(parts.size() > 1 && parts[0].empty()))
        fuzzkit::write_file(settings, parts[0]);
    if (parts.size() > 1)
        fuzzkit::write_file(home / "install-config.json", parts[1]);

    // The window's start: seeding never fails, then the load, then the adoption.
    config::seed_from_installer();
    const bool loaded = loads();
    if (loaded) {
        config::Config cfg = config::load_config();
        check_round_trip(cfg);
        config::adopt_installer_language(cfg);
        check_round_trip(cfg);
    }

    // The command line's edit: whatever it saved loads again.
    if (parts.size() > 2) {
        std::vector<std::string> argv{"config", "--"};
        for (const auto word : fuzzkit::split(parts[2], "\n"))
            argv.emplace_back(word);
        std::ostringstream out, err;
        try {
            cli::main(argv, out, err);
        } catch (const cli::Stop&) {
        }
        if (loaded)
            FUZZ_CHECK(loads());
    }

    fuzzkit::remove_tree(home);
    fuzzkit::remove_tree(fuzzkit::scratch());
    fs::create_directories(fuzzkit::scratch());
    return 0;
}
