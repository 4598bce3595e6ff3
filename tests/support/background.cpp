/*
 * Runs a child program whose output goes to two files in a fresh temporary directory, so the test
 * can read it while the program runs without a pipe that could fill up. The constructor forks,
 * wait() polls for the end and keeps the result, and that kept result tells signal() and the
 * destructor that the process is already reaped.
 */
#include "support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orthavel::testkit {

Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const fs::path dir = make_temp_dir("background");
    _out = dir / "out";
    _err = dir / "err";
    const int out = ::open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0)
        throw std::runtime_error("cannot open the output files of a background program");
    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        // dup2 leaves the copies on 0, 1 and 2 without the close-on-exec flag, so these three stay
        // open in the program while the originals close at exec.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A process group of its own: a signal meant for it never reaches the test.
        setpgid(0, 0);
        exec_child(argv, env);
    }
    ::close(out);
    ::close(err);
    ::close(in);
}

Background::~Background() {
    // Once a result is stored the PID has been reaped and may belong to another process, so it
    // must not be signalled.
    if (!_result && _pid > 0) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
    }
}

void Background::signal(int sig) const {
    if (!_result && _pid > 0)
        ::kill(_pid, sig);
}

std::optional<RunResult> Background::wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!_result) {
        int status = 0;
        // WNOHANG makes this return 0 while the program runs. The clock is checked only
        // afterwards, so even a limit of zero looks once.
        const pid_t done = waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            RunResult r;
            // A program ended by SIGKILL (9) gives 137.
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            r.out = read_file(_out);
            r.err = read_file(_err);
            _result = r;
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return _result;
}

std::string Background::out_so_far() const {
    return read_file(_out);
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    // The "--" keeps setpriv from taking the program's own options as its own.
    std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

} // namespace orthavel::testkit
