// Start-up of Pelvane against a minimal Qt Widgets window, and against the same window opening
// the module link (which tells the library's share). Each iteration starts the program
// offscreen with the shown probe preloaded, and times process start to the exit that the probe
// makes once the first window has been drawn; the peak resident memory of each run is reported
// as the counter maxrss_kB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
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

void BM_Startup(benchmark::State& state, const char* program) {
    const std::vector<std::string> env = ChildEnvironment();
    long rssTotal = 0;
    for (auto _ : state) {
        Run run = StartOnce(program, env);
        if (!run.shown) {
            state.SkipWithError("the program ended without showing its window");
            return;
        }
        state.SetIterationTime(run.seconds);
        rssTotal += run.maxRssKb;
    }
    state.counters["maxrss_kB"] =
        benchmark::Counter(static_cast<double>(rssTotal), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Startup, minimal_window, PELVANE_MINIMAL_WINDOW)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Startup, minimal_window_open, PELVANE_MINIMAL_WINDOW_OPEN)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Startup, Pelvane, PELVANE_PROGRAM)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
