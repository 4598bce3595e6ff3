// A new store's file set up while a take runs, put in place when the take is saved.
#include "orthavel/core/history/storage.h"

#include "orthavel/core/speech/models_platform.h"

#include <atomic>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::storage {

namespace {

constexpr std::string_view SIDE_MARK = ".new-";
// What SQLite keeps beside a database file while it is open or after a crash.
constexpr std::string_view COMPANIONS[] = {"-wal", "-shm", "-journal"};

// "<store>.new-<process>-<count>": a name of its own for every object of every process.
fs::path side_of(const fs::path& path) {
    static std::atomic<unsigned> made{0};
    fs::path side = path;
    side += std::string(SIDE_MARK) + std::to_string(models::platform::process_id()) + "-" +
            std::to_string(++made);
    return side;
}

void remove_file_and_companions(const fs::path& file) noexcept {
    std::error_code ec;
    fs::remove(file, ec);
    for (std::string_view companion : COMPANIONS) {
        fs::path other = file;
        other += std::string(companion);
        fs::remove(other, ec);
    }
}

// Side files of processes that ended without tidying up (a kill during a take).
void remove_abandoned_sides(const fs::path& path) {
    const fs::path prefix = fs::path(path.filename()) += std::string(SIDE_MARK);
    const auto& own = prefix.native();
    std::vector<fs::path> abandoned;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().native();
        if (name.size() <= own.size() || name.size() > own.size() + 20 ||
            name.compare(0, own.size(), own) != 0)
            continue;
        // The process number up to the dash; a side of this process is never abandoned.
        int pid = 0;
        std::size_t digits = 0;
        for (auto c : name.substr(own.size())) {
            if (c == '-')
                break;
            if (c < '0' || c > '9') {
                digits = 0;
                break;
            }
            if (++digits < 10)
                pid = pid * 10 + static_cast<int>(c - '0');
        }
        if (digits > 0 && digits < 10 && pid != models::platform::process_id() &&
            !models::platform::process_alive(pid))
            abandoned.push_back(it->path());
    }
    for (const fs::path& side : abandoned)
        remove_file_and_companions(side);
}

} // namespace

StoreAhead::StoreAhead(std::optional<fs::path> db_path)
    : path(db_path ? *db_path : default_db_path()), side(side_of(path)) {
    std::error_code ec;
    // A name that cannot be looked at counts as taken (the error is not "not found").
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
        return;
    // The folders are made here, on the caller's thread, so that the ones made for the side
    // file are known and go with it.
    for (fs::path folder = path.parent_path(); !folder.empty() && !fs::exists(folder, ec);
         folder = folder.parent_path()) {
        if (ec || folder == folder.parent_path())
            break;
        _made_folders.insert(_made_folders.begin(), folder);
    }
    try {
        if (const fs::path parent = path.parent_path(); !parent.empty())
            fs::create_directories(parent);
        _worker = std::thread([this] {
            try {
                remove_abandoned_sides(path);
                remove_file_and_companions(side);
                // The store's own set-up, closed at once: its close leaves the file whole.
                Storage made(side);
                _ready = true;
            } catch (...) {
                _ready = false;
            }
        });
    } catch (...) {
        _remove_side();
    }
}

StoreAhead::~StoreAhead() {
    if (_worker.joinable())
        _worker.join();
    if (!_published)
        _remove_side();
}

void StoreAhead::publish() noexcept {
    if (!_worker.joinable() || _published)
        return;
    _worker.join();
    if (!_ready)
        return;
    // A second name for the whole file: it fails when the store's name is taken, so a store
    // made meanwhile by another process is never replaced.
    std::error_code ec;
    fs::create_hard_link(side, path, ec);
    if (ec)
        return;
    _published = true;
    fs::remove(side, ec);
}

void StoreAhead::_remove_side() noexcept {
    remove_file_and_companions(side);
    std::error_code ec;
    for (auto it = _made_folders.rbegin(); it != _made_folders.rend(); ++it)
        if (!fs::remove(*it, ec)) // only an empty folder goes
            break;
}

} // namespace orthavel::storage
