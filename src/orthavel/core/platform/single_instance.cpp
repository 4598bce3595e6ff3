#include "orthavel/core/platform/single_instance.h"
#include "orthavel/core/platform/single_instance_platform.h"

#include "orthavel/core/platform/brand.h"

#include <QLockFile>
#include <QString>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace orthavel::single_instance {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v)
        return std::string(v);
    return std::nullopt;
}

} // namespace

const std::string& APP_ID() {
    return brand::NAME();
}

fs::path lock_dir() {
    return platform::lock_base() / APP_ID();
}

#ifndef _WIN32
// Windows keeps such files elsewhere (single_instance_win.cpp).
fs::path platform::lock_base() {
    if (auto runtime = non_empty_env("XDG_RUNTIME_DIR"))
        return fs::path(*runtime);
    if (auto cache = non_empty_env("XDG_CACHE_HOME"))
        return fs::path(*cache);
    // The account's home as the data directory finds it (HOME, else the user database), so
    // that a start without HOME never puts its lock under the working directory.
    return brand::app_home().parent_path() / ".cache";
}
#endif

SingleInstance::SingleInstance(std::string app_id, std::optional<fs::path> path)
    : _app_id(std::move(app_id)), _path(path ? *path : lock_dir() / LOCK_FILE_NAME) {}

SingleInstance::~SingleInstance() = default;

std::unique_ptr<QLockFile> SingleInstance::_make_lock() {
    std::error_code ec;
    fs::create_directories(_path.parent_path(), ec);
    if (ec)
        return nullptr;
    auto lock = std::make_unique<QLockFile>(QString::fromStdString(_path.string()));
    // A lock counts as stale only when its writer is gone, never because of its age.
    lock->setStaleLockTime(0);
    return lock;
}

bool SingleInstance::acquire() {
    if (non_empty_env(NO_LOCK_ENV) || non_empty_env(LEGACY_NO_LOCK_ENV)) {
        acquired_ = true;
        return true;
    }
    auto lock = _make_lock();
    if (!lock) {
        acquired_ = true;
        return true;
    }
    _lock = std::move(lock);
    if (_lock->tryLock(0)) {
        acquired_ = true;
        return true;
    }
    _lock.reset();
    return false;
}

void SingleInstance::release() {
    if (_lock)
        _lock->unlock();
    _lock.reset();
    acquired_ = false;
}

Scope::Scope(SingleInstance& instance) : _instance(instance) {
    if (!_instance.acquire())
        throw std::runtime_error("Приложение уже запущено");
}

Scope::~Scope() {
    _instance.release();
}

} // namespace orthavel::single_instance
