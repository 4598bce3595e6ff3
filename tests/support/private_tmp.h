// A temporary directory of the test's own as TMPDIR, to see what a step leaves behind in it.
// TMPDIR is restored when the object goes.
#pragma once

#include "support/env.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orthavel::testkit {

class PrivateTmp {
public:
    explicit PrivateTmp(const std::string& prefix)
        : dir(make_temp_dir(prefix)), _env("TMPDIR", dir.string()) {}

    // What stands in the directory now.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path());
        return out;
    }

    const std::filesystem::path dir;

private:
    ScopedEnv _env;
};

} // namespace orthavel::testkit
