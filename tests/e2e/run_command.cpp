// Running a program with a deadline, for the end-to-end tests.
#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

extern char** environ;

namespace pelvane::e2e {

CommandResult RunCommand(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                         const std::vector<std::string>& environment) {
    using Clock = std::chrono::steady_clock;
    CommandResult result;
    int pipeEnds[2];
    if (command.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.output = "cannot start the command";
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        // Its own process group, so that the deadline ends whatever it started too.
        setpgid(0, 0);
        for (const std::string& entry : environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    const Clock::time_point deadline = start + limit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            result.timedOut = true;
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            break;
        }
        const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> LinesAfter(const std::string& output, std::string_view prefix) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < output.size()) {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string_view line(output.data() + begin, end - begin);
        if (line.substr(0, prefix.size()) == prefix) {
            lines.emplace_back(line.substr(prefix.size()));
        }
        begin = end + 1;
    }
    return lines;
}

ModuleSession RunUnderModule(const std::string& virtualModule,
                             const std::vector<std::string>& moduleOptions,
                             const std::string& client, std::string_view clientPrefix,
                             const std::vector<std::string>& steps, std::chrono::milliseconds limit,
                             const std::vector<std::string>& environment) {
    std::vector<std::string> command{virtualModule};
    command.insert(command.end(), moduleOptions.begin(), moduleOptions.end());
    command.push_back("--");
    command.push_back(client);
    command.insert(command.end(), steps.begin(), steps.end());
    ModuleSession session;
    session.run = RunCommand(command, limit, environment);
    const std::regex timed(R"(^(.*) \((\d+) ms\)$)");
    for (const std::string& line : LinesAfter(session.run.output, clientPrefix)) {
        std::smatch match;
        if (std::regex_match(line, match, timed)) {
            session.client.push_back(match[1]);
            session.milliseconds.push_back(std::stol(match[2]));
        }
    }
    session.moduleLines = LinesAfter(session.run.output, "virtual-module: ");
    return session;
}

}  // namespace pelvane::e2e
