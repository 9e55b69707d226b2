// pelvaned on the virtual module, the programs outside it: a program that fell back to the
// driver in its own process would find no module there, so every success went through the
// service.
#include "run_command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 30s;

// A program started in the background with its output in a file, in a process group of its
// own; stopped with SIGTERM (then SIGKILL) whatever happens.
class Background {
public:
    Background(const std::vector<std::string>& command, const std::string& log,
               const std::vector<std::string>& environment = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (const auto& entry : environment) {
                ::putenv(const_cast<char*>(entry.c_str()));
            }
            std::vector<char*> argv;
            for (const auto& argument : command) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Background() {
        if (pid_ > 0) {
            Stop();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }

    // Sends SIGTERM and waits for the exit status (128 + signal when killed); the group is
    // killed once the bound has passed.
    int Stop(std::chrono::milliseconds limit = 10s) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The service on the virtual module, started as `sh -c SCRIPT`, where the script runs
// pelvaned ("$SERVICE") on "$SOCKET" and leaves the pid of the first in "$PIDFILE".
class ServiceOnModule {
public:
    ServiceOnModule(const std::vector<std::string>& moduleOptions,
                    const std::string& script =
                        "echo $$ > \"$PIDFILE\"; exec \"$SERVICE\" "
                        "--socket \"$SOCKET\"") {
        char pattern[] = "/tmp/pelvaned-e2e-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        socket_ = directory_ + "/pelvaned.sock";
        log_ = directory_ + "/module.log";
        std::vector<std::string> command{VIRTUAL_MODULE};
        command.insert(command.end(), moduleOptions.begin(), moduleOptions.end());
        command.insert(command.end(), {"--", "/bin/sh", "-c", script});
        module_ = std::make_unique<Background>(
            command, log_,
            std::vector<std::string>{"SERVICE=" PELVANED, "SOCKET=" + socket_,
                                     "PIDFILE=" + directory_ + "/pid"});
        EXPECT_TRUE(WaitUntil([this] { return Answers(socket_); })) << Log();
    }
    ~ServiceOnModule() {
        module_.reset();
        std::filesystem::remove_all(directory_);
    }

    const std::string& socket() const { return socket_; }
    std::string Log() const { return ReadFile(log_); }
    pid_t ServicePid() const { return std::stoi(ReadFile(directory_ + "/pid")); }
    // Stops the module's command (the service) with SIGTERM: its exit status.
    int Stop() { return module_->Stop(); }

    const std::string& directory() const { return directory_; }

    // A program run outside the module, on the service, with `environment` added.
    CommandResult Run(const std::vector<std::string>& command,
                      std::vector<std::string> environment = {}) const {
        environment.push_back("PELVANE_SOCKET=" + socket_);
        return RunCommand(command, kRunLimit, environment);
    }
    std::unique_ptr<Background> Start(const std::vector<std::string>& command,
                                      const std::string& log) const {
        return std::make_unique<Background>(command, directory_ + "/" + log,
                                            std::vector<std::string>{"PELVANE_SOCKET=" + socket_});
    }
    std::string Output(const std::string& log) const { return ReadFile(directory_ + "/" + log); }

    // The commands the module received ("55 AA AF 00 00 00 00 00") and the replies it gave.
    struct Exchange {
        std::string command;
        std::string reply;  // empty when none
    };
    std::vector<Exchange> Exchanges() const {
        std::vector<Exchange> exchanges;
        const std::regex line(
            R"(commande \d+: ((?:[0-9A-F]{2} ){7}[0-9A-F]{2}) -> [^;]*(?:; réponse: ((?:[0-9A-F]{2} ){7}[0-9A-F]{2}))?)");
        for (const std::string& each : LinesAfter(Log(), "virtual-module: ")) {
            std::smatch match;
            if (std::regex_search(each, match, line)) {
                exchanges.push_back({match[1], match[2]});
            }
        }
        return exchanges;
    }

private:
    std::string directory_;
    std::string socket_;
    std::string log_;
    std::unique_ptr<Background> module_;
};

std::string LastOutputs(const std::string& log) {
    const std::regex outputs(R"(sorties: (1=\w+ 2=\w+ 3=\w+ 4=\w+))");
    std::string last;
    for (std::sregex_iterator each(log.begin(), log.end(), outputs), end; each != end; ++each) {
        last = (*each)[1];
    }
    return last;
}

TEST(ServiceE2eTest, EachKindOfProgramSwitchesTheModuleThroughTheService) {
    struct Kind {
        const char* name;
        std::vector<std::string> command;
        const char* outputs;
    };
    const Kind kinds[] = {
        {"pelvane-client", {PELVANE_CLIENT, "open", "send", "5", "close"}, "1=on 2=off 3=on 4=off"},
        {"pelvanectl", {PELVANECTL, "set", "2", "4"}, "1=off 2=on 3=off 4=on"},
        {"the README's example", {README_EXAMPLE}, "1=on 2=off 3=off 4=off"},
    };
    ServiceOnModule service({});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // The dynamic loader's account of the libraries it looked for, one file per process:
        // a program the service serves neither loads libusb nor starts it.
        const std::string loader = service.directory() + "/loader";
        const CommandResult run =
            service.Run(kind.command, {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + loader});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(LastOutputs(service.Log()), kind.outputs) << service.Log();
        std::string looked;
        for (const auto& entry : std::filesystem::directory_iterator(service.directory())) {
            if (entry.path().filename().string().starts_with("loader.")) {
                looked += ReadFile(entry.path().string());
                std::filesystem::remove(entry.path());
            }
        }
        EXPECT_NE(looked.find("find library=libc.so.6"), std::string::npos) << looked;
        EXPECT_EQ(looked.find("libusb"), std::string::npos) << looked;
    }
    // Without the service, the same program outside the module finds none.
    const CommandResult alone =
        RunCommand({PELVANE_CLIENT, "open"}, kRunLimit, {"PELVANE_SOCKET="});
    EXPECT_NE(alone.output.find("open false"), std::string::npos) << alone.output;
    EXPECT_EQ(service.Stop(), 0) << service.Log();
    // Every handle was let go of before the service ended.
    EXPECT_NE(service.Log().find("pelvaned: stopped"), std::string::npos) << service.Log();
}

// Two programs, many rounds at once: every command is whole at the module, and each program's
// next command carries bytes 3 to 7 of the reply it got itself (each program sends its own
// mask, which the reply's outputs byte shows).
TEST(ServiceE2eTest, TwoProgramsManyRoundsEachCarryTheirOwnReply) {
    constexpr int kRounds = 40;
    ServiceOnModule service({});
    std::vector<std::string> a{PELVANE_CLIENT, "open"};
    std::vector<std::string> b{PELVANE_CLIENT, "open"};
    for (int i = 0; i < kRounds; ++i) {
        a.insert(a.end(), {"send", "5"});
        b.insert(b.end(), {"send", "10"});
    }
    CommandResult runA;
    CommandResult runB;
    std::thread first([&] { runA = service.Run(a); });
    std::thread second([&] { runB = service.Run(b); });
    first.join();
    second.join();
    for (const CommandResult* run : {&runA, &runB}) {
        EXPECT_EQ(run->status, 0);
        EXPECT_EQ(run->output.find("false"), std::string::npos) << run->output;
    }
    const auto exchanges = service.Exchanges();
    // A program starved of the processor past a time-out retries its exchange (the retry keeps
    // the bytes of the last reply it got), so a loaded machine may see more than one exchange
    // per send; what must hold is that each carries its own program's reply.
    ASSERT_GE(exchanges.size(), 2u * kRounds) << service.Log();
    // Header byte 2 of each program's commands: 0xAF for mask 5, 0x5F for mask 10.
    std::map<std::string, std::string> lastReply{{"AF", "00 00 00 00 00"},
                                                 {"5F", "00 00 00 00 00"}};
    int interleaved = 0;
    std::string previous;
    for (const auto& exchange : exchanges) {
        ASSERT_EQ(exchange.command.substr(0, 6), "55 AA ") << exchange.command;
        const std::string program = exchange.command.substr(6, 2);
        ASSERT_TRUE(lastReply.contains(program)) << exchange.command;
        EXPECT_EQ(exchange.command.substr(9), lastReply[program]) << exchange.command;
        ASSERT_FALSE(exchange.reply.empty());
        lastReply[program] = exchange.reply.substr(9);
        interleaved += !previous.empty() && previous != program;
        previous = program;
    }
    // The two really ran at once.
    EXPECT_GT(interleaved, 0);
}

// The service killed while a read is under way (the reply takes 800 ms): the program's command
// fails at once instead of waiting for its time-outs, and with the service gone, the next
// opening fails without a hang. (That a program recovers once a service is back is shown by
// service_client_test: the emulation cannot serve a new process after one was killed with a
// transfer under way.)
TEST(ServiceE2eTest, AServiceKilledDuringAReadEndsTheCommandAtOnce) {
    ServiceOnModule service({"--reply-delay=800"});
    CommandResult run;
    std::thread client([&] {
        run = service.Run({PELVANE_CLIENT, "open", "send", "5", "sleep", "300", "close", "open"});
    });
    ASSERT_TRUE(WaitUntil([&] { return service.Exchanges().size() == 1; })) << service.Log();
    ::kill(service.ServicePid(), SIGKILL);
    client.join();
    const std::vector<std::string> results = LinesAfter(run.output, "client: ");
    ASSERT_EQ(results.size(), 4u) << run.output << service.Log();
    EXPECT_EQ(results[0].substr(0, 9), "open true");
    EXPECT_EQ(results[1].substr(0, 12), "send 5 false");
    EXPECT_EQ(results[3].substr(0, 10), "open false");
    // Well before the reply would have come, let alone the retry's time-out.
    std::smatch took;
    ASSERT_TRUE(std::regex_search(results[1], took, std::regex(R"(\((\d+) ms\))")));
    EXPECT_LT(std::stol(took[1]), 800);
    EXPECT_LT(run.elapsed, 5s);
}

// A program killed in the middle of its exchange, with the module slow or silent: the other
// program's command reaches the module within a bound and, with a reply, succeeds with its own.
TEST(ServiceE2eTest, AProgramKilledMidExchangeLetsTheOtherGoOn) {
    struct Case {
        const char* name;
        const char* moduleOption;
        bool otherSucceeds;
    };
    const Case cases[] = {{"SlowModule", "--reply-delay=800", true},
                          {"SilentModule", "--no-reply", false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ServiceOnModule service({each.moduleOption});
        auto killed = service.Start({PELVANE_CLIENT, "open", "send", "5"}, "killed.log");
        ASSERT_TRUE(WaitUntil([&] { return service.Exchanges().size() == 1; })) << service.Log();
        killed->Kill();
        const CommandResult other =
            service.Run({PELVANE_CLIENT, "open", "send", "10", "send", "10"});
        const auto exchanges = service.Exchanges();
        ASSERT_GE(exchanges.size(), 2u) << service.Log();
        EXPECT_EQ(exchanges[1].command.substr(6, 2), "5F");
        EXPECT_EQ(other.output.find("send 10 true") != std::string::npos, each.otherSucceeds)
            << other.output;
        if (each.otherSucceeds) {
            // The reply it read was its own, not the killed program's late one: its next
            // command carries the reply to command 2, with its outputs.
            ASSERT_EQ(exchanges.size(), 3u) << service.Log();
            EXPECT_EQ(exchanges[1].reply.substr(9, 5), "02 0A") << service.Log();
            EXPECT_EQ(exchanges[2].command.substr(9), exchanges[1].reply.substr(9));
        }
        EXPECT_LT(other.elapsed, 8s);
    }
}

// The module unplugged under two programs: both see it go, the service goes on serving and
// stops cleanly.
TEST(ServiceE2eTest, AnUnplugUnderTwoProgramsFailsBothAndTheServiceGoesOn) {
    ServiceOnModule service({"--unplug-at=400"});
    std::vector<std::string> steps{PELVANE_CLIENT, "open"};
    for (int i = 0; i < 12; ++i) {
        steps.insert(steps.end(), {"send", "5", "sleep", "100"});
    }
    CommandResult a;
    CommandResult b;
    std::thread first([&] { a = service.Run(steps); });
    std::thread second([&] { b = service.Run(steps); });
    first.join();
    second.join();
    for (const CommandResult* run : {&a, &b}) {
        EXPECT_NE(run->output.find("send 5 true"), std::string::npos) << run->output;
        EXPECT_NE(run->output.find("send 5 false"), std::string::npos) << run->output;
    }
    const CommandResult after = service.Run({PELVANE_CLIENT, "open"});
    EXPECT_NE(after.output.find("open false"), std::string::npos) << after.output;
    EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// A kernel driver bound to the module is detached once for both programs, and given back only
// when the last of them lets go.
TEST(ServiceE2eTest, AKernelDriverIsDetachedOnceAndGivenBackWithTheLastProgram) {
    ServiceOnModule service({"--kernel-driver"});
    auto holder = service.Start(
        {PELVANE_CLIENT, "open", "send", "5", "sleep", "1500", "send", "5", "close"}, "a.log");
    ASSERT_TRUE(WaitUntil([&] { return service.Exchanges().size() == 1; })) << service.Log();
    const CommandResult other = service.Run({PELVANECTL, "set", "2"});
    EXPECT_EQ(other.status, 0) << other.output;
    // The other program has let go; the first still holds the module.
    EXPECT_EQ(service.Log().find("rattaché"), std::string::npos) << service.Log();
    // Given back by the time the first program's close has returned, not after a hold.
    ASSERT_TRUE(WaitUntil([&] {
        return service.Output("a.log").find("close") != std::string::npos;
    })) << service.Output("a.log");
    const std::string log = service.Log();
    EXPECT_NE(log.find("rattaché"), std::string::npos) << log;
    EXPECT_EQ(service.Exchanges().size(), 3u) << log;
    std::size_t detached = 0;
    for (std::size_t at = log.find("détaché"); at != std::string::npos;
         at = log.find("détaché", at + 1)) {
        ++detached;
    }
    EXPECT_EQ(detached, 1u) << log;
    // Given back after the first program's last command.
    EXPECT_GT(log.find("rattaché"), log.find("commande 3:")) << log;
}

// Whether a process has a USB device node open.
bool HasADeviceNodeOpen(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.find("/bus/usb/") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// After the last program, the module stays open in the service for the hold, then is let go
// of; with --hold 0 it is let go of with the program's last close.
TEST(ServiceE2eTest, TheModuleStaysOpenInTheServiceForTheHoldAfterTheLastProgram) {
    const std::pair<const char*, bool> cases[] = {{"", true}, {"--hold 0", false}};
    for (const auto& [option, held] : cases) {
        SCOPED_TRACE(option);
        ServiceOnModule service({}, std::string("echo $$ > \"$PIDFILE\"; exec \"$SERVICE\" "
                                                "--socket \"$SOCKET\" ") +
                                        option);
        const CommandResult set = service.Run({PELVANECTL, "set", "1"});
        EXPECT_EQ(set.status, 0) << set.output;
        EXPECT_EQ(HasADeviceNodeOpen(service.ServicePid()), held) << service.Log();
        EXPECT_TRUE(WaitUntil([&] { return !HasADeviceNodeOpen(service.ServicePid()); }));
    }
}

TEST(ServiceE2eTest, AHoldTimeThatIsNotMillisecondsUpToAMinuteIsAUsageError) {
    for (const char* value : {"abc", "60001", "-1", "", "12ms"}) {
        SCOPED_TRACE(value);
        const CommandResult run = RunCommand({PELVANED, "--hold", value}, kRunLimit);
        EXPECT_EQ(run.status, 64) << run.output;
    }
}

// The socket systemd passes (LISTEN_FDS) is the one the service listens on.
TEST(ServiceE2eTest, TheSocketSystemdPassesIsUsed) {
    ServiceOnModule service(
        {},
        "exec systemd-socket-activate --seqpacket -E LD_PRELOAD -E UMOCKDEV_DIR "
        "-l \"$SOCKET\" "
        "\"$SERVICE\" --socket /nonexistent/pelvaned.sock");
    const CommandResult run = service.Run({PELVANE_CLIENT, "open", "send", "5", "close"});
    EXPECT_NE(run.output.find("send 5 true"), std::string::npos) << run.output << service.Log();
    EXPECT_NE(service.Log().find("listening on the socket systemd passed"), std::string::npos)
        << service.Log();
}

}  // namespace
}  // namespace pelvane::e2e
