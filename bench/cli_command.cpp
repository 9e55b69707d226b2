// One `pelvanectl set` from process start to exit against a minimal program that makes the same
// one command on raw libusb; run under `virtual-module -- ...`. Three more programs tell shares
// of the difference: each program started and loaded, doing nothing (`pelvanectl --version`,
// the raw program with "load"), and libusb started and stopped alone. Counters NAME_ms give
// each program's median.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
    const char* name;
    std::vector<const char*> argv;
};

// pelvanectl first: its time is the benchmark's own.
const Program kPrograms[] = {
    {"pelvanectl_set", {PELVANECTL, "set", "1", "3"}},
    {"raw_libusb", {PELVANE_RAW_COMMAND}},
    {"pelvanectl_version", {PELVANECTL, "--version"}},
    {"libusb_init", {PELVANE_RAW_COMMAND, "init"}},
    {"raw_libusb_load", {PELVANE_RAW_COMMAND, "load"}},
};
constexpr std::size_t kProgramCount = std::size(kPrograms);

// Seconds from spawn to exit, or a negative number when the program failed.
double TimeOnce(const Program& program) {
    std::vector<char*> argv;
    for (const char* word : program.argv) {
        argv.push_back(const_cast<char*>(word));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Every iteration starts each program once, in an order that turns from one iteration to the
// next, so that a shared machine's slow moments weigh on all of them alike.
void BM_CliCommand(benchmark::State& state) {
    std::vector<double> seconds[kProgramCount];
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kProgramCount; ++k) {
            const std::size_t i = (turn + k) % kProgramCount;
            const double taken = TimeOnce(kPrograms[i]);
            if (taken < 0) {
                state.SkipWithError(
                    (std::string(kPrograms[i].name) + " failed: run under virtual-module").c_str());
                return;
            }
            seconds[i].push_back(taken);
            if (i == 0) {
                state.SetIterationTime(taken);
            }
        }
        ++turn;
    }
    for (std::size_t i = 0; i < kProgramCount; ++i) {
        state.counters[std::string(kPrograms[i].name) + "_ms"] = Median(seconds[i]) * 1e3;
    }
}

}  // namespace

BENCHMARK(BM_CliCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

BENCHMARK_MAIN();
