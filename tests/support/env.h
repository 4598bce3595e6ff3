// Test environment: every test runs with a fresh temporary HOME and none of the program's
// environment variables set, so no test can read or write the real user's data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orthavel::testkit {

// The current test's temporary home directory (also $HOME while the test runs).
std::filesystem::path home();

// A fresh temporary directory below the test's home; removed with it.
std::filesystem::path make_temp_dir(const std::string& prefix = "tmp");

// Writes bytes to a file, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The names in a directory, sorted; none when it is missing.
std::vector<std::string> names(const std::filesystem::path& dir);

// Sets or unsets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Result of running a program of ours (or any command) to completion.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments, standard input closed (or fed `input`),
// and the current environment changed by `env` ("NAME=VALUE" sets, a bare "NAME" unsets).
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& input = {});

// For a forked child: changes the environment by `env` as run() does and becomes argv[0], or
// ends with 127 when that cannot start.
[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env);

// Path of the built program.
std::string program();

} // namespace orthavel::testkit
