// Running a program with its two output streams apart; see run_apart.h.
#include "run_apart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace pelvane::cli_test {

// Starts the command with each output stream on a pipe of its own and reads both pipes as data
// comes, so neither can fill up and stall the command. The loop ends when both pipes reach their
// end or the deadline kills the process group; only then is the child reaped and its status worked
// out. Lines is separate and splits captured text.
Streams RunApart(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                 const std::vector<std::string>& environment) {
    using Clock = std::chrono::steady_clock;
    Streams result;
    int out[2];
    int err[2];
    // A failed start leaves status at -1, which no exit status or signal gives.
    if (command.empty() || pipe2(out, O_CLOEXEC) != 0) {
        result.err = "cannot start the command";
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        result.err = "cannot start the command";
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so they outlive execv while the
        // pipe's own descriptors close.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Its own process group, so that the deadline ends whatever it started too.
        setpgid(0, 0);
        for (const std::string& entry : environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the stream.
    close(out[1]);
    close(err[1]);
    const Clock::time_point deadline = Clock::now() + limit;
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || poll(streams, 2, static_cast<int>(left.count())) == 0) {
            result.timedOut = true;
            kill(-child, SIGKILL);
            // Reaches the child even if it has not yet run setpgid, when no such group exists.
            kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents, and the read then returns 0.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            const ssize_t count = read(streams[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;  // poll() skips it
                --open;
            }
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", as nothing is left after it.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace pelvane::cli_test
