// The processes the built program starts, seen from outside (strace, one trace file per process
// and thread): every process that it, or a process of its, makes runs a program of its own
// (exec); none is a copy of a process with threads, which would inherit whatever lock another
// thread held at that moment. The window's start probes the devices and asks for a release,
// the history window builds its media engine, a take runs and SIGTERM ends it.
#include "support/program_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orthavel;
using namespace std::chrono_literals;

namespace {

const auto* const g_sound = ::testing::AddGlobalTestEnvironment(new testkit::SoundServer);

// The trace of one process or thread: "<prefix>.<pid>".
struct Task {
    int pid = 0;
    std::vector<std::string> lines;

    // Whether it asked for a program of its own; one the program's end killed during that
    // call (a clean-up's converter) asked all the same.
    bool ran_a_program() const {
        for (const std::string& line : lines)
            if (line.starts_with("execve("))
                return true;
        return false;
    }
    std::string program() const {
        static const std::regex started(R"(^execve\("([^"]*)\".*)");
        std::smatch m;
        std::string last;
        for (const std::string& line : lines)
            if (std::regex_match(line, m, started))
                last = m[1];
        return last;
    }
};

std::map<int, Task> read_traces(const fs::path& dir) {
    std::map<int, Task> tasks;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        Task task;
        task.pid = std::stoi(name.substr(dot + 1));
        std::ifstream in(item.path());
        for (std::string line; std::getline(in, line);)
            task.lines.push_back(line);
        tasks[task.pid] = std::move(task);
    }
    return tasks;
}

// A new task made by a line of a trace: its pid and whether it is a process (no thread).
struct Made {
    int pid = 0;
    bool process = false;
};
std::optional<Made> made_by(const std::string& line) {
    static const std::regex call(R"(^(clone3?|v?fork)\((.*)\) = (\d+)$)");
    std::smatch m;
    if (!std::regex_match(line, m, call))
        return std::nullopt;
    Made made;
    made.pid = std::stoi(m[3]);
    made.process = m[2].str().find("CLONE_THREAD") == std::string::npos;
    return made;
}

bool any_started(const std::map<int, Task>& tasks, const std::string& words) {
    for (const auto& [pid, task] : tasks)
        for (const std::string& line : task.lines)
            if (line.starts_with("execve(") && line.find(words) != std::string::npos)
                return true;
    return false;
}

} // namespace

TEST(ProgramProcesses, EveryProcessOfTheWindowRunsAProgramOfItsOwn) {
    testkit::ProgramWindow app;
    const fs::path dir = testkit::make_temp_dir("trace");
    app.start({QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-ff"),
               QStringLiteral("--seccomp-bpf"), QStringLiteral("-e"),
               QStringLiteral("trace=process"), QStringLiteral("-o"),
               QString::fromStdString((dir / "task").string())});
    app.record_button();
    // The device probe and the release check of the window's start, each in its process.
    const auto end = std::chrono::steady_clock::now() + testkit::ProgramWindow::WAIT;
    while (!(any_started(read_traces(dir), "\"--apart\", \"devices\"") &&
             any_started(read_traces(dir), "\"--apart\", \"release\"")) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(app.open_history());
    app.close_history();
    app.take_with_words();

    // The program is strace's one child.
    std::string children;
    std::ifstream(fs::path("/proc") / std::to_string(app.program.processId()) / "task" /
                  std::to_string(app.program.processId()) / "children") >>
        children;
    ASSERT_FALSE(children.empty());
    app.end_with_sigterm(std::stoi(children));

    const std::map<int, Task> tasks = read_traces(dir);
    EXPECT_TRUE(any_started(tasks, "\"--apart\", \"devices\"")) << "no device probe was seen";
    EXPECT_TRUE(any_started(tasks, "\"--apart\", \"release\"")) << "no release check was seen";
    // Who made whom, so that a thread is named by the program of its process.
    std::map<int, int> maker;
    for (const auto& [pid, task] : tasks)
        for (const std::string& line : task.lines)
            if (const auto made = made_by(line))
                maker[made->pid] = pid;
    const std::function<std::string(int)> name = [&](int pid) -> std::string {
        const auto task = tasks.find(pid);
        if (task != tasks.end() && !task->second.program().empty())
            return task->second.program();
        const auto up = maker.find(pid);
        return up == maker.end() ? std::string("?") : name(up->second);
    };
    std::set<int> processes;
    std::string copies;
    for (const auto& [pid, task] : tasks)
        for (const std::string& line : task.lines)
            if (const auto made = made_by(line); made && made->process) {
                processes.insert(made->pid);
                const auto child = tasks.find(made->pid);
                if (child == tasks.end() || !child->second.ran_a_program()) {
                    copies += "\n  " + name(pid) + " (" + std::to_string(pid) + "): " + line;
                    if (child != tasks.end())
                        for (const std::string& then : child->second.lines)
                            copies += "\n    " + then;
                }
            }
    std::string seen;
    for (const int pid : processes)
        seen += " " + name(pid);
    std::printf("processes started:%s\n", seen.c_str());
    EXPECT_GE(processes.size(), 2u) << "the trace saw too few processes to say anything";
    EXPECT_EQ(copies, "") << "processes that ran no program of their own";
}
