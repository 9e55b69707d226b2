// Start-up of Pelvane against a minimal Qt Widgets window; the same window opening the module
// link, and a plain Qt window with Pelvane's controls, tell the library's and the widgets'
// shares of the difference. Each program is started offscreen with the shown probe preloaded,
// and timed from process start to the exit that the probe makes once the first window has been
// drawn; its peak resident memory is that of the ended process. Counters NAME_ms and NAME_kB
// give each program's means.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "shown_probe.h"

extern char** environ;

namespace {

struct Run {
    bool shown = false;
    double seconds = 0;
    long maxRssKb = 0;
};

// The environment of the benchmark with the offscreen platform and the probe added.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "QT_QPA_PLATFORM=", 16) != 0 &&
            std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*entry);
        }
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    env.emplace_back(std::string("LD_PRELOAD=") + PELVANE_SHOWN_PROBE);
    return env;
}

Run StartOnce(const char* program, const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};

    Run run;
    auto start = std::chrono::steady_clock::now();
    // Qt's warnings about the offscreen platform are of no interest here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.shown = WIFEXITED(status) && WEXITSTATUS(status) == ShownExitCode;
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

struct Program {
    const char* name;
    const char* path;
};

// Pelvane first: its time is the benchmark's own.
constexpr Program Programs[] = {
    {"Pelvane", PELVANE_PROGRAM},
    {"minimal_window", PELVANE_MINIMAL_WINDOW},
    {"minimal_window_open", PELVANE_MINIMAL_WINDOW_OPEN},
    {"same_controls_window", PELVANE_SAME_CONTROLS_WINDOW},
};
constexpr std::size_t ProgramCount = std::size(Programs);

// Every iteration starts each program once, in an order that turns from one iteration to the
// next, so that a shared machine's slow moments weigh on all of them alike.
void BM_Startup(benchmark::State& state) {
    const std::vector<std::string> env = ChildEnvironment();
    double seconds[ProgramCount] = {};
    double rssKb[ProgramCount] = {};
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < ProgramCount; ++k) {
            std::size_t i = (turn + k) % ProgramCount;
            Run run = StartOnce(Programs[i].path, env);
            if (!run.shown) {
                state.SkipWithError(
                    (std::string(Programs[i].name) + " ended without showing its window").c_str());
                return;
            }
            seconds[i] += run.seconds;
            rssKb[i] += static_cast<double>(run.maxRssKb);
            if (i == 0) {
                state.SetIterationTime(run.seconds);
            }
        }
        ++turn;
    }
    for (std::size_t i = 0; i < ProgramCount; ++i) {
        using benchmark::Counter;
        state.counters[std::string(Programs[i].name) + "_ms"] =
            Counter(seconds[i] * 1e3, Counter::kAvgIterations);
        state.counters[std::string(Programs[i].name) + "_kB"] =
            Counter(rssKb[i], Counter::kAvgIterations);
    }
}

}  // namespace

BENCHMARK(BM_Startup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

BENCHMARK_MAIN();
