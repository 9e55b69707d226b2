// A FUSE file system that stopped answering (stuck-fs), started for one test, with a file on it
// held open by stuck-fs's child. Whatever happens, the end of the object aborts the connection
// (which wakes every process asleep on it) and ends the file system; its mounts live in a mount
// namespace of its own and vanish with it. Should this process die first, stuck-fs is told and
// does the same.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelvane::cli_test {

class StuckFileSystem {
public:
    explicit StuckFileSystem(std::string program);
    ~StuckFileSystem();
    StuckFileSystem(const StuckFileSystem&) = delete;
    StuckFileSystem& operator=(const StuckFileSystem&) = delete;

    // Whether FUSE works for this user here.
    static bool Usable();
    // Mounts it, has `held` opened and makes it stop answering; false with Problem() said.
    bool Start();
    const std::string& Problem() const { return problem_; }
    // Whether a child that stat()s the held file through /proc, as a search for holders might,
    // is still asleep a while later: the proof that the file system hangs what reaches it.
    bool HangsAStat();

private:
    bool Fail(std::string problem);

    std::string program_;
    std::string problem_;
    std::string mountPoint_;
    pid_t server_ = -1;
    std::string heldLink_;  // /proc/PID/fd/N of the held file
    pid_t prober_ = -1;
};

}  // namespace pelvane::cli_test
