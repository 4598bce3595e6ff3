// What the command line's test files share: the dispatcher run in this process with its
// streams captured, the places of the settings and the history, and the fixture.
#pragma once

#include "orthavel/cli/cli.h"

#include "orthavel/core/platform/brand.h"
#include "orthavel/core/speech/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace cli_fixture {

namespace fs = std::filesystem;
using namespace orthavel;

struct CliRun {
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the dispatcher in this process with standard output and error captured, ending the
// way the process entry does: a stop gives its status (and its message on standard error).
inline CliRun cli_run(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    // Put the real streams back however the run ends, an escaping error included.
    struct Redirect {
        std::ostream& stream;
        std::streambuf* old;
        ~Redirect() { stream.rdbuf(old); }
    };
    Redirect keep_out{std::cout, std::cout.rdbuf(out.rdbuf())};
    Redirect keep_err{std::cerr, std::cerr.rdbuf(err.rdbuf())};
    CliRun r;
    try {
        cli::main(argv);
    } catch (const cli::Stop& stop) {
        r.status = stop.status();
        if (stop.message())
            std::cerr << *stop.message() << "\n";
    }
    r.out = out.str();
    r.err = err.str();
    return r;
}

inline fs::path data_dir() {
    return brand::app_home();
}
inline fs::path config_file() {
    return data_dir() / "config.json";
}
inline fs::path db_file() {
    return data_dir() / "history.db";
}

inline std::string known_codes() {
    std::string out;
    for (const auto& code : models::known_langs())
        out += (out.empty() ? "" : ", ") + code;
    return out;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { models::_reset_for_tests(); }
};

} // namespace cli_fixture
