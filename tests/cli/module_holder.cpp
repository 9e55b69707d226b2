// module-holder: opens the module through DllPelvane, as the program does, runs COMMAND while
// it holds it, then closes it; exits with COMMAND's exit status (125 when the module did not
// open, 127 when COMMAND could not start). For trying what another program sees of a module
// in use. With --hidden, COMMAND may not look into the holder's files in /proc, as with a
// program of another user.
//   module-holder [--hidden] -- COMMAND [ARGUMENT...]
#include <DllPelvane.h>

#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
    if (hidden) {
        --argc;
        ++argv;
    }
    if (argc < 3 || std::strcmp(argv[1], "--") != 0) {
        std::fputs("usage: module-holder [--hidden] -- COMMAND [ARGUMENT...]\n", stderr);
        return 125;
    }
    if (hidden) {
        // Not dumpable: only a process with CAP_SYS_PTRACE may read its /proc files, and
        // COMMAND starts without it (for a user other than root the drop fails, unneeded).
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    }
    if (!OpenPelvane()) {
        std::fputs("module-holder: the module did not open\n", stderr);
        ClosePelvane();
        return 125;
    }
    pid_t child = 0;
    int status = 127;
    if (posix_spawnp(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::fprintf(stderr, "module-holder: cannot start %s\n", argv[2]);
    } else if (waitpid(child, &status, 0) == child) {
        status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ClosePelvane();
    return status;
}
