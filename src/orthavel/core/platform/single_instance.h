// One window per user account: a launch lock on "run.lock" in a per-user directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QLockFile;

namespace orthavel::single_instance {

const std::string& APP_ID();
inline constexpr const char* NO_LOCK_ENV = "TALVORIA_NO_SINGLE_INSTANCE";
inline constexpr const char* LEGACY_NO_LOCK_ENV = "MEROVANE_NO_SINGLE_INSTANCE";
inline constexpr const char* LOCK_FILE_NAME = "run.lock";

// Directory of the lock file; computed only, never created.
std::filesystem::path lock_dir();

class SingleInstance {
public:
    explicit SingleInstance(std::string app_id = APP_ID(),
                            std::optional<std::filesystem::path> path = std::nullopt);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& app_id() const { return _app_id; }
    const std::filesystem::path& path() const { return _path; }
    bool acquired() const { return acquired_; }
    bool holds_lock() const { return _lock != nullptr; }

    // True: this process may run. False: another live process holds the lock.
    bool acquire();
    // Gives the lock back; safe in every state, any number of times.
    void release();

private:
    std::unique_ptr<QLockFile> _make_lock();

    std::string _app_id;
    std::filesystem::path _path;
    std::unique_ptr<QLockFile> _lock;
    bool acquired_ = false;
};

// Scoped use: acquires on construction (throws std::runtime_error "Приложение уже запущено"
// when refused) and releases when the scope ends, however it ends.
class Scope {
public:
    explicit Scope(SingleInstance& instance);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    SingleInstance& instance() { return _instance; }

private:
    SingleInstance& _instance;
};

} // namespace orthavel::single_instance
