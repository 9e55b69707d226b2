// stuck-fs: a FUSE file system that stops answering, as a hung network mount does, in a mount
// namespace of its own (so that nothing of it outlives it). It holds two empty files: `held`,
// and `stop`, whose opening is the last request it answers; every request after it waits for
// ever, so a process that stat()s a file on it sleeps in the kernel, deaf to SIGKILL, until the
// connection is aborted. A child holds both files open and waits; "held PID FD" on standard
// output names it and the descriptor of `held`. SIGTERM, also sent when the process that
// started it ends, aborts the connection and ends it; the child dies with it.
//   stuck-fs MOUNTPOINT
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::atomic<bool> stuck{false};
char abortFile[128];  // the connection's, in the FUSE control file system
pid_t holder = -1;    // the child that holds the files open

void AbortAndEnd(int) {
    const int fd = open(abortFile, O_WRONLY);
    if (fd >= 0) {
        (void)!write(fd, "1", 1);
        close(fd);
    }
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    _exit(0);
}

void WaitWhileStuck() {
    while (stuck) {
        pause();
    }
}

bool IsFile(const char* path) {
    return std::strcmp(path, "/held") == 0 || std::strcmp(path, "/stop") == 0;
}

void* Init(fuse_conn_info*, fuse_config* config) {
    // Nothing cached: the kernel asks for a file's attributes at every stat().
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info*) {
    WaitWhileStuck();
    std::memset(status, 0, sizeof *status);
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (IsFile(path)) {
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int Open(const char* path, fuse_file_info*) {
    WaitWhileStuck();
    if (!IsFile(path)) {
        return -ENOENT;
    }
    if (std::strcmp(path, "/stop") == 0) {
        stuck = true;
    }
    return 0;
}

int Read(const char*, char*, size_t, off_t, fuse_file_info*) {
    WaitWhileStuck();
    return 0;
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
    WaitWhileStuck();
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    for (const char* name : {".", "..", "held", "stop"}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// The connection's number is the mount's device number, which mountinfo gives without a
// request to the file system.
bool FindAbortFile(const std::string& mountPoint) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string entry;
    while (std::getline(mounts, entry)) {
        std::istringstream fields(entry);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        unsigned major = 0, minor = 0;
        if (point == mountPoint && std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) {
            std::snprintf(abortFile, sizeof abortFile, "/sys/fs/fuse/connections/%u/abort",
                          (major << 20) | minor);  // the kernel's own encoding
            return access(abortFile, W_OK) == 0;
        }
    }
    return false;
}

// Holds both files open, `stop` last, and waits to be killed.
[[noreturn]] void HoldFiles(const std::string& mountPoint, pid_t server, int ready) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) {
        _exit(1);
    }
    const int held = open((mountPoint + "/held").c_str(), O_RDONLY);
    const int stop = held >= 0 ? open((mountPoint + "/stop").c_str(), O_RDONLY) : -1;
    if (stop >= 0) {
        char line[64];
        const int length = std::snprintf(line, sizeof line, "held %d %d\n", getpid(), held);
        (void)!write(ready, line, static_cast<std::size_t>(length));
    }
    close(ready);
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: stuck-fs MOUNTPOINT\n", stderr);
        return 2;
    }
    const std::string mountPoint = argv[1];
    signal(SIGTERM, AbortAndEnd);
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 1;
    }
    // Mounts private to this process and its child: they vanish with both.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) != 0) {
        std::perror("stuck-fs: a mount namespace of its own");
        return 1;
    }
    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    operations.readdir = ReadDirectory;
    char program[] = "stuck-fs";
    char* arguments[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, arguments);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (fs == nullptr || fuse_mount(fs, mountPoint.c_str()) != 0) {
        std::fputs("stuck-fs: cannot mount\n", stderr);
        return 1;
    }
    if (!FindAbortFile(mountPoint)) {
        std::fputs("stuck-fs: no abort file for the connection\n", stderr);
        fuse_unmount(fs);
        return 1;
    }
    const pid_t server = getpid();
    const int session = fuse_session_fd(fuse_get_session(fs));
    holder = fork();
    if (holder == 0) {
        // Without the device: the connection ends with the server.
        close(session);
        signal(SIGTERM, SIG_DFL);
        HoldFiles(mountPoint, server, STDOUT_FILENO);
    }
    fuse_loop(fs);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return 0;
}
