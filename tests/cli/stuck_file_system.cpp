// The stuck file system started, and ended whatever happens; see stuck_file_system.h.
#include "stuck_file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pelvane::cli_test {

namespace {

using Clock = std::chrono::steady_clock;

// A line from `fd` within `limit`.
std::string LineWithin(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const Clock::time_point deadline = Clock::now() + limit;
    // On the deadline, end of file or an error the caller gets whatever came so far, perhaps
    // nothing.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char c;
        // One byte at a time, so nothing after the '\n' is taken from the pipe.
        if (read(fd, &c, 1) != 1) {
            break;
        }
        line += c;
    }
    return line;
}

// Whether `child` ended within `limit`; reaped if so.
bool EndedWithin(pid_t child, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        // Asked before the clock is checked, so a child that has already ended counts even with no
        // time left.
        if (waitpid(child, nullptr, WNOHANG) == child) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

StuckFileSystem::StuckFileSystem(std::string program) : program_(std::move(program)) {}

bool StuckFileSystem::Usable() {
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // Only shows that the device opens; mounting can still fail, which Start() reports.
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool StuckFileSystem::Fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
}

bool StuckFileSystem::Start() {
    char folder[] = "/tmp/pelvanectl-fuse-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return Fail("cannot make a mount point");
    }
    // Set only once the folder exists, so the destructor removes nothing it did not make.
    mountPoint_ = folder;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return Fail("no pipe");
    }
    // Kept in the member at once, so the destructor ends the server even when a later step fails.
    server_ = fork();
    if (server_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(program_.c_str(), program_.c_str(), mountPoint_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Otherwise a server that ends without a word would cost the full ten seconds.
    close(out[1]);
    const std::string line = LineWithin(out[0], std::chrono::seconds(10));
    close(out[0]);
    int holder = 0;
    int fd = 0;
    if (std::sscanf(line.c_str(), "held %d %d", &holder, &fd) != 2) {
        return Fail("stuck-fs did not start (it needs root, or a mount namespace of its own)");
    }
    // "held 812 5" gives /proc/812/fd/5. The mount is in the server's own namespace, so the path
    // under mountPoint_ would not reach the file from here.
    heldLink_ = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd);
    return true;
}

bool StuckFileSystem::HangsAStat() {
    // The stat runs in a child so that only the child gets stuck; one that returns, even with an
    // error, means false.
    prober_ = fork();
    if (prober_ == 0) {
        struct stat status {};
        stat(heldLink_.c_str(), &status);
        _exit(0);
    }
    return !EndedWithin(prober_, std::chrono::milliseconds(300));
}

StuckFileSystem::~StuckFileSystem() {
    // The check matters: -1 means no server, and kill(-1) would signal every process it may.
    if (server_ > 0) {
        // It aborts the connection and ends; killed, its end closes the connection as well.
        kill(server_, SIGTERM);
        if (!EndedWithin(server_, std::chrono::seconds(5))) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
    }
    // After the server, because a prober asleep on the file system cannot die until the connection
    // is gone, and waitpid would block.
    if (prober_ > 0) {
        kill(prober_, SIGKILL);
        waitpid(prober_, nullptr, 0);
    }
    if (!mountPoint_.empty()) {
        rmdir(mountPoint_.c_str());
    }
}

}  // namespace pelvane::cli_test
