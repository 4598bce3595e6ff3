// What the models unit's test files share: model folders and archives made on disk, the
// fixtures that reset the unit's places and serve archives from a local HTTPS server.
#pragma once

#include "orthavel/core/net/curl_lib.h"
#include "orthavel/core/speech/models.h"

#include "support/env.h"
#include "support/https_server.h"
#include "support/zip_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace models_fixture {

namespace fs = std::filesystem;
using namespace orthavel;
using orthavel::testkit::make_temp_dir;
using orthavel::testkit::read_file;
using orthavel::testkit::ScopedEnv;
using orthavel::testkit::write_file;
using Dirs = std::vector<fs::path>;

inline constexpr const char* SMALL_RU = "vosk-model-small-ru-0.22";
inline constexpr const char* LARGE_RU = "vosk-model-ru-0.42";
// Spells out the name in SMALL_RU again, so the two must change together.
inline constexpr const char* SMALL_RU_PATH = "/vosk/models/vosk-model-small-ru-0.22.zip";

// A directory with the four required parts in the modern layout (enough for the lookups).
inline fs::path fake_model(const fs::path& parent, const std::string& name) {
    const fs::path dir = parent / name;
    write_file(dir / "am/final.mdl", "am");
    write_file(dir / "conf/mfcc.conf", "conf");
    write_file(dir / "graph/phones/word_boundary.int", "1 nonword\n");
    write_file(dir / "graph/HCLG.fst", "fst");
    return dir;
}

using ZipItem = testkit::ZipMember;

// The bytes of a stored archive of the items, written in `where`.
inline std::string make_zip_bytes(const fs::path& where, std::vector<ZipItem> items) {
    // The items were taken by value, so marking them leaves the caller's list alone.
    for (auto& it : items)
        it.stored = true;
    const fs::path path = testkit::make_zip(where / "archive.zip", items);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

// The archive of a model directory, its files below `top`.
inline std::string zip_model(const fs::path& model_dir, const std::string& top,
                             const std::vector<ZipItem>& extra = {},
                             const std::set<std::string>& skip = {}) {
    // Names in `skip` are relative to the model directory with forward slashes, such as
    // "am/final.mdl", without `top`.
    std::vector<ZipItem> items;
    for (const auto& entry : fs::recursive_directory_iterator(model_dir)) {
        if (!entry.is_regular_file())
            continue;
        const std::string rel = fs::relative(entry.path(), model_dir).generic_string();
        if (skip.count(rel))
            continue;
        items.push_back({top + "/" + rel, read_file(entry.path())});
    }
    // Directory iteration has no set order, so sorting keeps the archive's member order the same
    // between runs. The extras go in after it, in the order given and with their names untouched:
    // they get no `top` prefix and `skip` does not apply to them.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const auto& e : extra)
        items.push_back(e);
    return make_zip_bytes(make_temp_dir("zipwork"), items);
}

// Repeatable bytes: the seed is fixed, so a shorter result is a prefix of a longer one. The first
// step from 12345 wraps at 32 bits to 87628868, whose top byte is 5. Zero gives an empty string.
inline std::string noise(size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The other fields keep their defaults: status 200, no pause, and the whole body sent at once.
inline testkit::HttpResponse ok(const std::string& body) {
    testkit::HttpResponse r;
    r.body = body;
    return r;
}

// Only a StopRequest is caught; another exception passes through to the caller. If nothing is
// thrown, the test is marked failed and goes on with an empty message.
inline std::string stop_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const errors::StopRequest& e) {
        return e.message();
    }
    ADD_FAILURE() << "no stop request";
    return {};
}

// Permissions do not bind the superuser, so checks of them run as an ordinary account then.
class Models : public ::testing::Test {
protected:
    // The unit's state is process-wide, so it is reset both before and after each test; otherwise
    // one test's places would reach the next.
    void SetUp() override { models::_reset_for_tests(); }
    void TearDown() override {
        models::set_installed_build(false);
        models::_set_executable_dir_for_tests(std::nullopt);
        models::_reset_for_tests();
    }

    // An installed build whose executable lies in a fresh directory.
    fs::path install_into(bool with_models) {
        const fs::path exe_dir = make_temp_dir("install");
        if (with_models)
            fs::create_directories(exe_dir / "models");
        models::set_installed_build(true);
        models::_set_executable_dir_for_tests(exe_dir);
        // canonical resolves symbolic links, so the result can differ in spelling from the path
        // set above when the temporary directory lies behind a link. Expected paths should be
        // built from the returned one.
        return fs::canonical(exe_dir);
    }
};

// Adds a running server and a ready archive to the reset above. SetUp only prepares the archive's
// bytes: a test must route them itself, at SMALL_RU_PATH for url() to reach them.
class Download : public Models {
protected:
    void SetUp() override {
        Models::SetUp();
        _host = std::make_unique<ScopedEnv>(models::MODEL_HOST_ENV, server.url(""));
        _ca = std::make_unique<ScopedEnv>(curl_lib::CA_BUNDLE_ENV, server.ca_file().string());
        const fs::path src = make_temp_dir("src");
        fake_model(src, SMALL_RU);
        archive = zip_model(src / SMALL_RU, SMALL_RU);
    }
    // Undoes SetUp in reverse, so the base class's last reset runs with the overrides already
    // gone. The server is a member and still runs at this point.
    void TearDown() override {
        _ca.reset();
        _host.reset();
        Models::TearDown();
    }

    std::string url() const { return server.url(SMALL_RU_PATH); }
    // Counts exact path matches in a snapshot of the requests noted so far, and does not wait for
    // connections still being answered.
    size_t requests_for(const std::string& path) const {
        const auto reqs = server.requests();
        return static_cast<size_t>(
            std::count_if(reqs.begin(), reqs.end(), [&](auto& r) { return r.path == path; }));
    }
    // Lists whatever lies directly in `dir` beside the installed model folder, such as a partial
    // download; a missing directory gives an empty list. The order is unspecified, so sort before
    // comparing several entries.
    std::vector<fs::path> leftovers(const fs::path& dir) const {
        std::vector<fs::path> out;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != SMALL_RU)
                    out.push_back(e.path());
        return out;
    }

    testkit::HttpsServer server;
    std::string archive;

private:
    std::unique_ptr<ScopedEnv> _host, _ca;
};

} // namespace models_fixture
