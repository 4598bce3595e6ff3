/*
 * Checks the lock that admits one running copy of the program: where its file lies, which
 * variables switch it off, and who gets it when another process holds it, releases it or dies.
 * Contention is staged with real processes, which report through a marker file or an exit status
 * before the test tries the lock itself. The assertions keep two answers apart: acquired() says
 * that the launch may go on, while holds_lock() says that a lock was really taken.
 */
#include "orthavel/core/platform/single_instance.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using namespace orthavel;
using single_instance::SingleInstance;

namespace {

std::string hold_lock_tool() {
    return std::string(ORTHAVEL_TEST_BIN_DIR) + "/hold_lock";
}

// Another process that holds the lock until the returned pipe is closed.
struct Holder {
    FILE* pipe = nullptr;
    // The marker goes two directories above the lock file: for deep/dir/run.lock it is
    // deep/holder.marker. The command runs through a shell, so both paths are put in single quotes
    // to survive spaces.
    explicit Holder(const fs::path& path) {
        const fs::path marker = path.parent_path().parent_path() / "holder.marker";
        pipe = popen(
            (hold_lock_tool() + " '" + path.string() + "' '" + marker.string() + "'").c_str(), "w");
        // Polls for at most 1000 times 10 ms, about ten seconds, so a tool that does not start
        // cannot hang the test; the caller then finds a state other than "locked".
        for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
            usleep(10000);
        state = testkit::read_file(marker);
    }
    std::string state;
    ~Holder() { stop(); }
    // pclose ends the tool's input and then waits for it to exit, so the lock is free once this
    // returns. Clearing the pointer makes the destructor's second call do nothing.
    void stop() {
        if (pipe)
            pclose(pipe);
        pipe = nullptr;
    }
};

} // namespace

TEST(SingleInstance, LockDirectoryFollowsRuntimeThenCacheThenHome) {
    const fs::path home = testkit::home();
    {
        testkit::ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/77");
        testkit::ScopedEnv c("XDG_CACHE_HOME", "/elsewhere");
        EXPECT_EQ(single_instance::lock_dir(), fs::path("/run/user/77/Talvoria"));
    }
    {
        // An empty XDG_RUNTIME_DIR counts as unset, so the cache directory decides; with that one
        // empty too, the next block falls back to .cache under the home directory.
        testkit::ScopedEnv r("XDG_RUNTIME_DIR", "");
        testkit::ScopedEnv c("XDG_CACHE_HOME", "/cachebase");
        EXPECT_EQ(single_instance::lock_dir(), fs::path("/cachebase/Talvoria"));
    }
    {
        testkit::ScopedEnv r("XDG_RUNTIME_DIR", std::nullopt);
        testkit::ScopedEnv c("XDG_CACHE_HOME", "");
        EXPECT_EQ(single_instance::lock_dir(), home / ".cache" / "Talvoria");
        SingleInstance lock;
        EXPECT_EQ(lock.path(), home / ".cache" / "Talvoria" / "run.lock");
        EXPECT_EQ(lock.app_id(), "Talvoria");
        // Neither computing the directory nor constructing creates anything.
        EXPECT_FALSE(fs::exists(home / ".cache"));
    }
}

TEST(SingleInstance, LockDirectoryWithoutHomeIsTheAccountsOwn) {
    // Without HOME the account's home directory still decides, never the working directory:
    // two starts from different directories must meet the same lock.
    const passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    testkit::ScopedEnv r("XDG_RUNTIME_DIR", std::nullopt);
    testkit::ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
    // Both an unset and an empty HOME must lead to the directory from the account record.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        testkit::ScopedEnv h("HOME", value);
        EXPECT_EQ(single_instance::lock_dir(), fs::path(pw->pw_dir) / ".cache" / "Talvoria");
    }
}

TEST(SingleInstance, ConstructionFixesThePath) {
    testkit::ScopedEnv r("XDG_RUNTIME_DIR", (testkit::home() / "run1").string());
    SingleInstance lock;
    // The variable changes between construction and acquire; the file must still appear under
    // run1, because the path was settled in the constructor.
    setenv("XDG_RUNTIME_DIR", (testkit::home() / "run2").c_str(), 1);
    EXPECT_EQ(lock.path(), testkit::home() / "run1" / "Talvoria" / "run.lock");
    ASSERT_TRUE(lock.acquire());
    EXPECT_TRUE(fs::exists(testkit::home() / "run1" / "Talvoria" / "run.lock"));
    lock.release();
}

TEST(SingleInstance, OptOutVariablesSkipTheLockEntirely) {
    const fs::path path = testkit::home() / "locks" / "run.lock";
    for (const char* name : {single_instance::NO_LOCK_ENV, single_instance::LEGACY_NO_LOCK_ENV}) {
        // Even "0" and "false" opt out: what counts is that the value is not empty, not what it
        // says. The launch is then allowed with no lock held and no directory created.
        for (const char* value : {"0", "false", "1"}) {
            testkit::ScopedEnv e(name, value);
            SingleInstance lock("x", path);
            EXPECT_TRUE(lock.acquire()) << name << "=" << value;
            EXPECT_TRUE(lock.acquired());
            EXPECT_FALSE(lock.holds_lock());
            EXPECT_FALSE(fs::exists(path.parent_path()));
            lock.release();
            EXPECT_FALSE(lock.acquired());
        }
    }
    // An empty value counts as unset: the lock is really taken.
    testkit::ScopedEnv e(single_instance::NO_LOCK_ENV, "");
    SingleInstance lock("x", path);
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.holds_lock());
    EXPECT_TRUE(fs::exists(path));
}

TEST(SingleInstance, SecondProcessIsRefusedUntilTheHolderReleases) {
    const fs::path path = testkit::home() / "deep" / "dir" / "run.lock";
    Holder holder(path);
    // Stops here unless the other process confirmed its lock; otherwise the refusals below would
    // prove nothing.
    ASSERT_EQ(holder.state, "locked");
    SingleInstance lock("x", path);
    EXPECT_FALSE(lock.acquire());
    EXPECT_FALSE(lock.acquired());
    EXPECT_FALSE(lock.holds_lock());
    EXPECT_TRUE(fs::exists(path)) << "the holder's file was left alone";
    lock.release(); // harmless on a refused object
    {
        single_instance::SingleInstance again("x", path);
        // Scope turns a refused acquire into an exception, so guarded code cannot run without
        // permission.
        EXPECT_THROW(single_instance::Scope scope(again), std::runtime_error);
    }
    holder.stop();
    // The object that was refused earlier can try again; a refusal leaves no lasting state in it.
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.acquired());
    lock.release();
}

TEST(SingleInstance, LockOfADeadProcessIsTakenOver) {
    const fs::path path = testkit::home() / "run.lock";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SingleInstance lock("x", path);
        // _exit skips destructors, so no release code runs and the lock ends with the process
        // alone. The status tells the parent whether the child had got it.
        _exit(lock.acquire() ? 0 : 1); // dies holding the lock
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(path));
    SingleInstance lock("x", path);
    EXPECT_TRUE(lock.acquire());
}

TEST(SingleInstance, LockOfAKilledHolderIsTakenOver) {
    const fs::path path = testkit::home() / "locks" / "run.lock";
    const fs::path marker = testkit::home() / "killed.marker";
    // The tool reads its input from this pipe. The parent keeps the write end open until after the
    // kill, so the holder cannot end early by reaching end of input.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string tool = hold_lock_tool();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], 0);
        close(feed[1]);
        execl(tool.c_str(), tool.c_str(), path.c_str(), marker.c_str(),
              static_cast<char*>(nullptr));
        // Reached just when execl fails; leaving at once keeps the forked child from running the
        // rest of the test.
        _exit(127);
    }
    close(feed[0]);
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
        usleep(10000);
    ASSERT_EQ(testkit::read_file(marker), "locked");
    SingleInstance lock("x", path);
    EXPECT_FALSE(lock.acquire()) << "the holder is alive";
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it is gone, and its lock with it, before the next acquire.
    waitpid(pid, &status, 0);
    close(feed[1]);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(path)) << "a killed holder leaves its file behind";
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.holds_lock());
    lock.release();
}

TEST(SingleInstance, ScopeReleasesOnError) {
    const fs::path path = testkit::home() / "run.lock";
    SingleInstance lock("x", path);
    try {
        // Unwinding destroys scope before the handler runs, which is how the lock is released
        // although release is not called here.
        single_instance::Scope scope(lock);
        EXPECT_TRUE(lock.acquired());
        throw std::logic_error("leaving");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "leaving");
    }
    EXPECT_FALSE(lock.acquired());
    EXPECT_FALSE(lock.holds_lock());
}

TEST(SingleInstance, UnwritableDirectoryAllowsTheLaunch) {
    // A regular file stands where a directory is needed, so creating the path fails even for root,
    // which permission bits would not guarantee. Being unable to lock must not stop the program
    // from starting.
    testkit::write_file(testkit::home() / "afile", "x");
    SingleInstance lock("x", testkit::home() / "afile" / "sub" / "run.lock");
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.acquired());
    EXPECT_FALSE(lock.holds_lock());
}
