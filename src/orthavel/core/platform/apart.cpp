/*
 * Runs a named job of the program in a fresh process of the same program and brings its result
 * back as text. On the calling side, run builds the command line, and platform::run starts the
 * process, reads its two output pipes until a deadline and collects its exit status. In the
 * started process, answer does the work and writes the result to standard output behind a
 * one-letter mark, which both sides must agree on. A failure is told on the console and returned
 * as no value, so that the caller can do the work itself.
 */
#include "orthavel/core/platform/apart.h"
#include "orthavel/core/platform/apart_platform.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#ifndef _WIN32
#include "orthavel/core/platform/brand.h"
#include "orthavel/core/platform/console.h"
#include "orthavel/core/platform/dynlib.h"
#include "orthavel/core/text/utf8text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;
#endif

namespace orthavel::apart {

namespace fs = std::filesystem;

namespace {

// Guards g_program, which any thread may read through program().
std::mutex g_mutex;
// Empty means that no replacement is set and the program's own file is used.
fs::path g_program;

} // namespace

fs::path program() {
    {
        const std::lock_guard lock(g_mutex);
        if (!g_program.empty())
            return g_program;
    }
    // Looked up after the lock is released, as it does not touch the guarded path.
    return platform::program_beside();
}

void _set_program_for_tests(fs::path program) {
    const std::lock_guard lock(g_mutex);
    g_program = std::move(program);
}

std::optional<std::string> run(const std::string& job, const std::vector<std::string>& words,
                               std::chrono::milliseconds limit) {
    // The order matters: platform::run starts the first word and takes the third, the job's name,
    // for its messages.
    std::vector<std::string> argv{program().string(), COMMAND, job};
    argv.insert(argv.end(), words.begin(), words.end());
    return platform::run(argv, limit);
}

// The return value is meant as the exit code: platform::run accepts a result only with code 0.
int answer(const std::function<std::string()>& work) {
    platform::end_with_parent();
    std::string out;
    try {
        out = work();
    } catch (const std::exception& e) {
        // Goes to standard error, whose last line platform::run adds to its failure message.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
    // A mark first: output of no job (a library's note) never passes for a result.
    std::fputc('r', stdout);
    // Written by length, so a result may contain zero bytes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Output is buffered, so a failed write may show up only at the flush; without this check a
    // cut result could pass with code 0.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

#ifndef _WIN32

fs::path platform::program_beside() {
    const std::string dir = dynlib::program_dir();
    if (dir.empty())
        return {};
    // An unknown directory has given an empty path above, which platform::run refuses before it
    // starts anything.
    return fs::path(dir) / brand::EXE_NAME();
}

// On Linux the kernel kills this process when the thread that started it ends. That thread waits
// inside platform::run until the process is over, so a normal run is not cut short.
void platform::end_with_parent() {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

namespace {

// The last line a process wrote that says something, shortened, as valid UTF-8.
std::string last_words(const std::string& text) {
    // Trailing blank lines are skipped first: of "loading", "no route" and two empty lines, "no
    // route" is returned.
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    const std::size_t newline = text.rfind('\n', end);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    std::string line = text.substr(begin, end - begin + 1);
    constexpr std::size_t LONGEST = 300;
    if (line.size() > LONGEST) {
        // The cut counts bytes and may fall inside a character, so the bytes of an unfinished one
        // are dropped before the ellipsis is added.
        line.resize(LONGEST);
        line.resize(line.size() - utf8text::unfinished_tail(line));
        line += "…";
    }
    return utf8text::replace_invalid(line);
}

// A pipe whose ends close at exec; the child's copies are made by the spawn's actions.
bool pipe_pair(int fds[2]) {
    // The flag is set as the pipe is created, so a process started by another thread at that
    // moment cannot inherit an end and hold the pipe open.
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

} // namespace

// posix_spawn: the new process is the program file itself, started with exec; nothing of this
// process runs in it. Its standard output carries the result, its standard error the reason of
// a failure.
std::optional<std::string> platform::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit) {
    const std::string job = argv.size() > 2 ? argv[2] : std::string();
    const auto failed = [&job](const std::string& why) -> std::optional<std::string> {
        console::line(console::Stream::err, "[отдельный процесс] задача «" + job +
                                                "» не выполнена: " + why +
                                                "; она выполняется в этом процессе");
        return std::nullopt;
    };
    if (argv.empty() || argv[0].empty())
        return failed("не найден файл программы");
    int out[2];
    int err[2];
    if (!pipe_pair(out))
        return failed(std::string("канал не создан: ") + std::strerror(errno));
    if (!pipe_pair(err)) {
        // Saved first, because the close calls may change errno.
        const int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        return failed(std::string("канал не создан: ") + std::strerror(code));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A job that reads its standard input finds the end at once instead of taking the window's
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not close at exec, unlike the pipe ends they come from.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // No other descriptor of this process (a lock file, a database) lives on in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new process inherits the signal mask of the thread that starts it; an empty one keeps
    // signals blocked here from being blocked there.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t ending;
    sigemptyset(&ending);
    // Ignored signals stay ignored across exec, so the ones that ask a process to end get their
    // default action back.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, signal);
    posix_spawnattr_setsigdefault(&attributes, &ending);
    // Without these flags the two sets above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> words;
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    // The argument list must end with a null pointer.
    words.push_back(nullptr);
    pid_t pid = -1;
    // The file is started by its path, without a search of PATH, and with this process's
    // environment. The error comes back as the return value, not in errno.
    const int started =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, words.data(), environ);
    // Not needed after the spawn, whether or not it succeeded. The write ends closed next must not
    // stay open here either, or the reads would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (started != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return failed(argv[0] + " не запущена: " + std::strerror(started));
    }

    std::string got;
    std::string said;
    // A steady clock, so setting the system time does not stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    pollfd open[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&got, &said};
    // Both pipes are read together: a process that filled an unread one would block and never
    // finish. poll skips an entry whose descriptor is -1, and the loop ends when both are.
    while (open[0].fd >= 0 || open[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(open, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (open[i].fd < 0 || open[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the end of the output, and an error is treated the same way.
            if (n <= 0) {
                ::close(open[i].fd);
                open[i].fd = -1;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(n));
            // Only the end of what a failing process says is told.
            constexpr std::size_t KEPT = 16384;
            // Trimmed to 16384 bytes only once it exceeds 32768, so the text is not shifted at
            // every read.
            if (i == 1 && said.size() > 2 * KEPT)
                said.erase(0, said.size() - KEPT);
        }
    }
    // Pipes are still open here if the loop ended early, at the deadline or on a poll error.
    for (const pollfd& p : open)
        if (p.fd >= 0)
            ::close(p.fd);
    // Must come before the wait below, which has no time limit of its own.
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the exit status, without which the ended process would remain as a zombie; a wait
    // interrupted by a signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string words_said = last_words(said);
    const std::string detail = words_said.empty() ? std::string() : " (" + words_said + ")";
    // Tested before the signal, as a process killed at the deadline would otherwise be reported as
    // ended by signal 9.
    if (timed_out)
        return failed("нет ответа за " + std::to_string(limit.count()) + " мс");
    if (WIFSIGNALED(status))
        return failed("процесс завершён сигналом " + std::to_string(WTERMSIG(status)) + detail);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failed("процесс завершился с кодом " + std::to_string(WEXITSTATUS(status)) + detail);
    if (got.empty() || got[0] != 'r')
        return failed("ответ не прочитан" + detail);
    // A lone mark is a valid empty result, distinct from no value.
    return got.substr(1);
}

#endif

} // namespace orthavel::apart
