/*
 * Gives user interface tests a desktop of their own: a display, a session bus and an accessibility
 * bus, which the constructor starts in that order because each later step finds the earlier one
 * through the environment. tree() reads the accessible objects through a Python helper, and
 * wait_for() repeats that until one matches. Clicks, keys and typed text go through xdotool and
 * pictures through import, all as separate processes that inherit the same environment.
 */
#include "support/desktop.h"

#include "support/env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orthavel::testkit {

namespace {

// Starts argv with its output to /dev/null, except for the write end of `report`, which the
// child keeps as the given descriptor number; returns its PID.
pid_t spawn(const std::vector<std::string>& argv, int report = -1) {
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The pipe is created close-on-exec so that other children do not hold it open. Clearing
        // the flag here, after the fork, lets only this child keep it.
        if (report >= 0)
            ::fcntl(report, F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs the closing null pointer. If it fails, _exit ends the child at once without
        // running the exit handlers copied from the test process.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The caller gets a PID even when the program could not be started, so the constructor checks
    // separately that each service answers.
    return pid;
}

// Asks politely first: 150 looks 20 ms apart give the process about 3 seconds before SIGKILL. The
// PID becomes -1 once reaped, so a second call does nothing.
void stop(int& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 150; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string helper(const char* name) {
    return (fs::path(ORTHAVEL_TEST_SOURCE_DIR) / "support" / name).string();
}

} // namespace

bool Accessible::has(const std::string& state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
}

Desktop::Desktop() {
    setenv("DISPLAY", _xvfb.display().c_str(), 1);
    // With this variable set, a toolkit could choose a Wayland session over the test's display.
    unsetenv("WAYLAND_DISPLAY");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    // --nofork keeps the daemon a direct child, so that stop() can signal and reap it by this PID.
    _bus_pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                      "--print-address=" + std::to_string(fds[1])},
                     fds[1]);
    ::close(fds[1]);
    std::string address;
    // The parent has closed its own write end, so if the daemon dies the read reports the end of
    // the pipe instead of waiting on.
    pollfd p{fds[0], POLLIN, 0};
    // The 10 seconds apply to each byte, not to the whole address, which ends at the newline.
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        address += c;
    }
    ::close(fds[0]);
    if (address.empty()) {
        // A constructor that throws gets no destructor call, so whatever is already running must
        // be stopped here.
        stop(_bus_pid);
        throw std::runtime_error("the session bus did not start");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The toolkit looks for the accessibility bus once, at its start: it must be up first.
    _a11y_pid = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // Up to 200 tries with 50 ms between them, so at least 10 seconds pass before giving up.
    for (int i = 0; i < 200; ++i) {
        if (run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress"})
                .status == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop(_a11y_pid);
    stop(_bus_pid);
    throw std::runtime_error("the accessibility bus did not start");
}

Desktop::~Desktop() {
    stop(_a11y_pid);
    stop(_bus_pid);
}

std::vector<std::string> Desktop::program_env() {
    // Entries in the form Background takes, where a bare name unsets the variable. Without
    // QT_QPA_PLATFORM a Qt program is not forced onto another platform such as offscreen, and
    // NO_AT_BRIDGE would turn GTK's accessibility bridge off.
    return {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM", "NO_AT_BRIDGE"};
}

std::vector<Accessible> Desktop::tree(const std::vector<std::string>& apps) const {
    std::vector<std::string> argv = {"/usr/bin/python3", helper("atspi_tree.py")};
    argv.insert(argv.end(), apps.begin(), apps.end());
    const RunResult r = run(argv);
    std::vector<Accessible> objects;
    // A failed helper looks like an empty desktop, so wait_for() simply tries again.
    if (r.status != 0)
        return objects;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions switched off, a broken line parses to a discarded value, which is not an
        // object and is skipped below.
        const auto data = nlohmann::json::parse(line, nullptr, false);
        if (!data.is_object())
            continue;
        Accessible a;
        a.role = data.value("role", "");
        a.name = data.value("name", "");
        a.window = data.value("window", "");
        if (data.contains("text") && data["text"].is_string())
            a.text = data["text"].get<std::string>();
        if (data.contains("runs") && data["runs"].is_array())
            for (const auto& run : data["runs"])
                a.runs.push_back({run.value("text", ""), run.value("fg", "")});
        if (data.contains("states"))
            a.states = data["states"].get<std::vector<std::string>>();
        if (data.contains("actions") && data["actions"].is_array())
            for (const auto& action : data["actions"])
                if (action.is_string())
                    a.actions.push_back(action.get<std::string>());
        if (data.contains("rect") && data["rect"].size() == 4) {
            a.x = data["rect"][0];
            a.y = data["rect"][1];
            a.width = data["rect"][2];
            a.height = data["rect"][3];
        }
        objects.push_back(std::move(a));
    }
    return objects;
}

std::optional<Accessible> Desktop::wait_for(const std::vector<std::string>& apps,
                                            const std::function<bool(const Accessible&)>& match,
                                            std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Looks at least once, even with a limit of zero. The limit is checked only between looks, so
    // a slow one can overrun it.
    do {
        for (const Accessible& a : tree(apps))
            if (a.visible() && match(a))
                return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

void Desktop::click(const Accessible& object) const {
    // Aims at the middle: x 100 and width 50 give 125. --sync waits until the pointer has moved
    // before the click is sent.
    run({"xdotool", "mousemove", "--sync", std::to_string(object.x + object.width / 2),
         std::to_string(object.y + object.height / 2), "click", "1"});
}

std::string Desktop::window_id(const std::string& title) const {
    // xdotool reads the name as a regular expression, so a title matches as a prefix and its
    // special characters count as such.
    const RunResult r = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title});
    if (r.status != 0)
        return {};
    // Several windows may match, one ID per line: "41\n57\n" gives "41".
    return r.out.substr(0, r.out.find('\n'));
}

bool Desktop::keys(const std::string& title, const std::vector<std::string>& keys) const {
    const std::string id = window_id(title);
    if (id.empty())
        return false;
    // The keys below are sent without a window ID and go to whichever window has the focus, so
    // this must finish first.
    run({"xdotool", "windowfocus", "--sync", id});
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "60"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return run(argv).status == 0;
}

bool Desktop::type(const std::string& title, const std::string& text) const {
    const std::string id = window_id(title);
    if (id.empty())
        return false;
    run({"xdotool", "windowfocus", "--sync", id});
    return run({"xdotool", "type", "--delay", "20", text}).status == 0;
}

bool Desktop::screenshot(const fs::path& file) const {
    return run({"import", "-window", "root", file.string()}).status == 0;
}

bool Desktop::screenshot(const std::string& title, const fs::path& file) const {
    const std::string id = window_id(title);
    // An empty ID stops here, so import is never run without a window.
    return !id.empty() && run({"import", "-window", id, file.string()}).status == 0;
}

} // namespace orthavel::testkit
