// What the history store's test files share: a second reader of the file (the sqlite3
// program), fresh database paths, and entries and cues to store.
#pragma once

#include "orthavel/core/history/storage.h"

#include "support/env.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace storage_fixture {

namespace fs = std::filesystem;
using namespace orthavel;
using storage::Connection;
using storage::Entry;
using storage::Row;
using storage::Storage;
using transcribe::TimedSegment;
using transcribe::Word;

// Runs the sqlite3 program on a file, so the tests read the file with a second tool.
inline std::string sql(const fs::path& db, const std::string& statement) {
    const auto r = testkit::run({"sqlite3", db.string(), statement});
    if (r.status != 0)
        throw std::runtime_error("sqlite3 failed: " + r.err);
    return r.out;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

inline fs::path fresh_db(const std::string& name = "history.db") {
    return testkit::make_temp_dir("db") / name;
}

inline Entry entry(std::string kind, std::string text) {
    Entry e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    return e;
}

inline TimedSegment cue(double start, double end, std::string text, std::vector<Word> words = {}) {
    TimedSegment s;
    s.start_s = start;
    s.end_s = end;
    s.text = std::move(text);
    s.words = std::move(words);
    return s;
}

const std::vector<std::string> ALL_COLUMNS = {
    "id",     "created_at", "kind",  "source", "lang",        "model_size", "model_name",
    "device", "audio_s",    "chars", "text",   "output_path", "audio_path"};

} // namespace storage_fixture
