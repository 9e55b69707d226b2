// The programs on pelvaned against their baselines, in one run under `virtual-module -- ...`:
// the benchmark starts pelvaned on the module, and runs the programs that use it without the
// emulation in their environment, so that they reach the module through the service only.
//   - BM_ServiceCli: one `pelvanectl set` from process start to exit, against the raw libusb
//     one-shot program (which runs on the emulation itself);
//   - BM_ServiceSend: SendPelvane through the service against SendPelvane in-process on the
//     same module, each a mean over a run of commands;
//   - BM_ServiceStartup: the window's start-up (offscreen, to the first frame drawn) with the
//     service, against the plain Qt window with Pelvane's controls; time and peak memory.
// Counters NAME_ms (medians) and NAME_kB give each program's figures.
// pelvaned keeps its module prepared a moment after each program (here 200 ms, --hold), so a
// program that opens the module itself finds it in use meanwhile:
//   - BM_ServiceCli runs on one module, as the raw program's start-up depends on how many
//     devices libusb finds: `virtual-module -- ... --benchmark_filter=Cli`. Each program runs
//     after a pause longer than the hold, so that the raw program finds the module free. The
//     raw program and pelvanectl run twice in a row, the first time untimed, so that the timed
//     pelvanectl finds the module held as a program right after another does, and both run
//     equally warm; a third pelvanectl, run once after the pause, tells what the first program
//     after a pause pays, and `pelvanectl --version` what its start and exit alone take;
//   - the others run under `virtual-module --modules=2 -- ...`: pelvaned serves the module at
//     1-1 (PELVANE_MODULE), the in-process program is pointed at 1-2.
#include <benchmark/benchmark.h>

#include "shown_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The modules' places: the service's, and the one the programs that open it themselves use.
constexpr const char* kServiceModule = "1-1";
constexpr const char* kOwnModule = "1-2";
// How long pelvaned holds its module after a program, and the pause before each program of
// BM_ServiceCli, by which the hold has ended.
constexpr const char* kHoldArgument = "200";
constexpr auto kHoldEnded = 300ms;

struct Outcome {
    bool ok = false;
    double seconds = 0;
    long maxRssKb = 0;
    std::string output;
};

std::vector<std::string> Environment(bool emulated, const std::string& socket,
                                     const char* preload = nullptr) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string each = *entry;
        const bool emulation =
            each.starts_with("LD_PRELOAD=") || each.starts_with("UMOCKDEV_DIR=") ||
            each.starts_with("PELVANE_SOCKET=") || each.starts_with("QT_QPA_PLATFORM=");
        if (each.starts_with("PELVANE_MODULE=")) {
            continue;
        }
        if (!emulation || (emulated && !each.starts_with("PELVANE_SOCKET=") &&
                           !each.starts_with("QT_QPA_PLATFORM="))) {
            env.push_back(each);
        }
    }
    if (emulated) {
        env.push_back(std::string("PELVANE_MODULE=") + kOwnModule);
    }
    env.push_back("PELVANE_SOCKET=" + socket);
    if (preload != nullptr) {
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back(std::string("LD_PRELOAD=") + preload);
    }
    return env;
}

// Runs `argv` to its end; `expected` is the exit status that counts as success.
Outcome Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int expected = 0) {
    std::vector<char*> args;
    for (const auto& each : argv) {
        args.push_back(const_cast<char*>(each.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& each : env) {
        envp.push_back(const_cast<char*>(each.c_str()));
    }
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        return {};
    }
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.maxRssKb = usage.ru_maxrss;
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == expected;
    return outcome;
}

// pelvaned on the module for the whole run, on a socket of its own.
class Service {
public:
    Service() {
        char pattern[] = "/tmp/pelvane-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        socket_ = directory_ + "/pelvaned.sock";
        std::vector<char*> args{const_cast<char*>(PELVANED),        const_cast<char*>("--socket"),
                                const_cast<char*>(socket_.c_str()), const_cast<char*>("--hold"),
                                const_cast<char*>(kHoldArgument),   nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env{std::string("PELVANE_MODULE=") + kServiceModule};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("PELVANE_MODULE=")) {
                env.emplace_back(*entry);
            }
        }
        std::vector<char*> envp;
        for (const auto& each : env) {
            envp.push_back(const_cast<char*>(each.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn(&pid_, PELVANED, &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && !Answers(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Service() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::unlink(socket_.c_str());
        ::rmdir(directory_.c_str());
    }
    const std::string& socket() const { return socket_; }

    bool Answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        const bool answered =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return answered;
    }

private:
    std::string directory_;
    std::string socket_;
    pid_t pid_ = -1;
};

Service& TheService() {
    static Service service;
    return service;
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

struct Program {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int expected = 0;
    bool warmUp = false;  // run once untimed right before
};

// Every iteration runs each program once, in an order that turns from one iteration to the
// next, so that a shared machine's slow moments weigh on all of them alike. The first
// program's time is the benchmark's own; `value` reads the figure to keep from an outcome.
// `pause` is slept before each program (and its warm-up run).
template <typename Value>
void Alternate(benchmark::State& state, const std::vector<Program>& programs, Value value,
               std::chrono::milliseconds pause = 0ms) {
    if (!TheService().Answers()) {
        state.SkipWithError("pelvaned did not start: run this under virtual-module");
        return;
    }
    std::vector<std::vector<double>> figures(programs.size());
    std::vector<double> memory(programs.size());
    std::size_t turn = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t i = (turn + k) % programs.size();
            std::this_thread::sleep_for(pause);
            if (programs[i].warmUp &&
                !Run(programs[i].argv, programs[i].env, programs[i].expected).ok) {
                state.SkipWithError((std::string(programs[i].name) + " failed").c_str());
                return;
            }
            const Outcome outcome = Run(programs[i].argv, programs[i].env, programs[i].expected);
            if (!outcome.ok) {
                // Unless the round waited for it, the module pelvaned keeps prepared is not free
                // for the programs that open one themselves: they need a second module.
                state.SkipWithError((std::string(programs[i].name) +
                                     " failed (Send and Startup: run under virtual-module "
                                     "--modules=2)")
                                        .c_str());
                return;
            }
            figures[i].push_back(value(outcome));
            memory[i] += static_cast<double>(outcome.maxRssKb);
            if (i == 0) {
                state.SetIterationTime(value(outcome));
            }
        }
        ++turn;
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        state.counters[std::string(programs[i].name) + "_ms"] = Median(figures[i]) * 1e3;
        state.counters[std::string(programs[i].name) + "_kB"] =
            memory[i] / static_cast<double>(figures[i].size());
    }
}

double Elapsed(const Outcome& outcome) {
    return outcome.seconds;
}

void BM_ServiceCli(benchmark::State& state) {
    const std::string& socket = TheService().socket();
    Alternate(
        state,
        {// Right after another program: the module is still held for it.
         {"pelvanectl_set_service",
          {PELVANECTL, "set", "1", "3"},
          Environment(false, socket),
          0,
          true},
         {"raw_libusb", {PELVANE_RAW_COMMAND}, Environment(true, ""), 0, true},
         // The first program after a pause: pelvaned opens the module for it.
         {"pelvanectl_set_service_first",
          {PELVANECTL, "set", "1", "3"},
          Environment(false, socket)},
         // The program's start and exit alone, a share of the first.
         {"pelvanectl_version", {PELVANECTL, "--version"}, Environment(false, socket), 0, true}},
        Elapsed, kHoldEnded);
}
BENCHMARK(BM_ServiceCli)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ServiceSend(benchmark::State& state) {
    const std::string& socket = TheService().socket();
    Alternate(state,
              {{"send_service", {SEND_TIMER, "300"}, Environment(false, socket)},
               {"send_in_process", {SEND_TIMER, "300"}, Environment(true, "")}},
              [](const Outcome& outcome) { return std::strtod(outcome.output.c_str(), nullptr); });
}
BENCHMARK(BM_ServiceSend)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(12);

void BM_ServiceStartup(benchmark::State& state) {
    const std::string& socket = TheService().socket();
    Alternate(state,
              {{"Pelvane_service",
                {PELVANE_PROGRAM},
                Environment(false, socket, PELVANE_SHOWN_PROBE),
                ShownExitCode},
               {"same_controls_window",
                {PELVANE_SAME_CONTROLS_WINDOW},
                Environment(false, socket, PELVANE_SHOWN_PROBE),
                ShownExitCode}},
              Elapsed);
}
// 90 starts of each: with 30, the median ratio moved by 2-3 % from one run to the next on a
// shared machine, more than the margins it is read against.
BENCHMARK(BM_ServiceStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

}  // namespace

BENCHMARK_MAIN();
