/*
 * Gives tests throwaway directories, whole-file reads and writes, scoped environment changes and a
 * way to run a command and collect its output. New directories go under $HOME, so the value of
 * HOME at the time of the call decides where they land. run() forks, and the child uses
 * exec_child() to change its environment and become the command, which keeps those changes out of
 * the test process. The parent feeds the input and drains both outputs in one poll loop, then
 * reaps the child for its exit status.
 */
#include "support/env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orthavel::testkit {

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::temp_directory_path();
}

fs::path make_temp_dir(const std::string& prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    for (int i = 0; i < 100; ++i) {
        fs::path p = home() / (prefix + "-" + std::to_string(rng() % 1000000000ULL));
        std::error_code ec;
        // create_directories returns false for a directory that already exists, so a name that is
        // taken leads to another draw instead of a shared directory.
        if (fs::create_directories(p, ec))
            return p;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(dir, error))
        found.push_back(item.path().filename().string());
    // Directory iteration has no specified order; sorting lets tests compare the result with a
    // fixed list.
    std::sort(found.begin(), found.end());
    return found;
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
    // Copied into a string before the change below, because setenv and unsetenv may invalidate the
    // pointer getenv returned. An unset variable leaves _old empty, which differs from one set to
    // an empty string.
    if (const char* old = std::getenv(_name.c_str()))
        _old = old;
    if (value)
        setenv(_name.c_str(), value->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (_old)
        setenv(_name.c_str(), _old->c_str(), 1);
    else
        unsetenv(_name.c_str());
}

void exec_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    for (const auto& kv : env) {
        // Only the first equals sign splits, so "A=b=c" sets A to "b=c".
        const auto eq = kv.find('=');
        if (eq == std::string::npos)
            unsetenv(kv.c_str());
        else
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // The pointers refer to the strings in argv, and execvp needs the list to end with a null
    // pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers the child inherited by fork, which belong to
    // the parent.
    _exit(127);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input) {
    RunResult r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the input pipe's write end too, or it would hold its own
        // standard input open and not see the end of it.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        exec_child(argv, env);
    }
    // With the child's ends closed here, the reads below reach end of file once the last writer is
    // gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    size_t written = 0;
    bool in_open = true;
    if (input.empty()) {
        close(in_pipe[1]);
        in_open = false;
    } else {
        // A blocking write of a large input could stall while the child itself waits for its
        // output to be read; non-blocking writes take what fits and return to the loop.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || in_open) {
        std::vector<pollfd> fds;
        if (out_open)
            fds.push_back({out_pipe[0], POLLIN, 0});
        if (err_open)
            fds.push_back({err_pipe[0], POLLIN, 0});
        if (in_open)
            fds.push_back({in_pipe[1], POLLOUT, 0});
        // The timeout is in milliseconds: four minutes without an event, or a failed poll, ends
        // the collecting.
        if (poll(fds.data(), fds.size(), 240000) <= 0)
            break;
        for (const auto& p : fds) {
            if (!p.revents)
                continue;
            if (p.fd == in_pipe[1]) {
                ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
                if (n > 0)
                    written += static_cast<size_t>(n);
                // Closing the pipe after the last byte tells the child its input is complete; a
                // failed write also ends the feeding.
                if (n < 0 || written == input.size()) {
                    close(in_pipe[1]);
                    in_open = false;
                }
                continue;
            }
            // A hang-up also sets revents, so a stream's end shows up as a read of 0, which takes
            // it out of the next round.
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                close(p.fd);
                (p.fd == out_pipe[0] ? out_open : err_open) = false;
            } else {
                (p.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A command that could not start gives 127 from exec_child(); one ended by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string program() {
    return ORTHAVEL_PROGRAM;
}

} // namespace orthavel::testkit
