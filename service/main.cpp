// pelvaned: the one process that opens the modules' USB devices, serving the generic driver's
// requests of every program over a Unix socket.
//   pelvaned [--socket PATH] [--group NAME] [--hold MS]
// Listens on the socket systemd passes (LISTEN_FDS), else on PATH, else on the default socket.
// Keeps a module prepared for MS milliseconds after the last program let go of it (0: not).
// Runs in the foreground, logs to standard error, ends on SIGTERM or SIGINT with status 0 once
// every request under way has ended.
#include "access.h"
#include "class_id.h"
#include "log.h"
#include "server.h"

#include <generic_driver.h>

#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace pelvane;

struct Options {
    std::string socket;
    std::string group = service::kDefaultGroup;
    std::chrono::milliseconds hold = service::kHoldTime;
};

void Usage(FILE* to) {
    std::fprintf(to, "usage: pelvaned [--socket PATH] [--group NAME] [--hold MS]\n");
}

// A hold time: 0 to 60000 ms, digits only; exits with 64 otherwise.
std::chrono::milliseconds HoldTime(const std::string& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 60000) {
        service::Log("--hold needs milliseconds from 0 to 60000: " + service::Escaped(text));
        Usage(stderr);
        std::exit(64);
    }
    return std::chrono::milliseconds(value);
}

// Parses the command line; exits with 64 on a usage error, 0 after --help.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--socket" || argument == "--group") && i + 1 < argc) {
            (argument == "--socket" ? options.socket : options.group) = argv[++i];
        } else if (argument.starts_with("--socket=")) {
            options.socket = argument.substr(9);
        } else if (argument.starts_with("--group=")) {
            options.group = argument.substr(8);
        } else if (argument == "--hold" && i + 1 < argc) {
            options.hold = HoldTime(argv[++i]);
        } else if (argument.starts_with("--hold=")) {
            options.hold = HoldTime(argument.substr(7));
        } else if (argument == "--help") {
            Usage(stdout);
            std::exit(0);
        } else {
            service::Log("unknown argument: " + service::Escaped(argument));
            Usage(stderr);
            std::exit(64);
        }
    }
    if (options.group.empty()) {
        service::Log("--group needs a name");
        std::exit(64);
    }
    return options;
}

// A socket another service answers on is left alone; one nobody answers on is a leftover.
bool ClearLeftover(const std::string& path, const sockaddr_un& address) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return true;
    }
    if (!S_ISSOCK(status.st_mode)) {
        service::Log(service::Escaped(path) + " exists and is not a socket");
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) {
        ::close(probe);
    }
    if (answered) {
        service::Log("another service already listens on " + service::Escaped(path));
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

// The socket given by path, listening; -1 after logging why not.
int ListenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        service::Log("socket path too long: " + service::Escaped(path));
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path == ipc::kDefaultSocketPath) {
        ::mkdir("/run/pelvane", 0755);
    }
    if (!ClearLeftover(path, address)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        // Anyone may connect: the service judges each peer by its credentials and tells a
        // refused one why, which a socket closed to it could not.
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
        service::Log("cannot listen on " + service::Escaped(path) + ": " + std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// The socket systemd handed over, if any: one listening SOCK_SEQPACKET Unix socket.
std::optional<int> HandedOver() {
    const int count = sd_listen_fds(1);
    if (count <= 0) {
        return std::nullopt;
    }
    const int fd = SD_LISTEN_FDS_START;
    if (count != 1 || sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
        service::Log("systemd must pass one listening SOCK_SEQPACKET Unix socket");
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);

    // Every thread started from here on leaves these signals to the one that reads them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int stop = ::signalfd(-1, &stopping, SFD_CLOEXEC);

    std::string created;
    int listening = -1;
    if (const std::optional<int> given = HandedOver()) {
        listening = *given;
        service::Log("listening on the socket systemd passed");
    } else {
        const std::string path = options.socket.empty() ? ipc::kDefaultSocketPath : options.socket;
        listening = ListenOn(path);
        created = path;
        if (listening >= 0) {
            service::Log("listening on " + service::Escaped(path));
        }
    }
    if (listening < 0 || stop < 0) {
        return 1;
    }

    // The bus is watched from the start, and libusb started before any program is served, on
    // this thread, rather than on the first program's connection thread while others connect.
    driver::TheGenericDriver().StartHost();
    const service::AccessPolicy policy(options.group, ::getuid(), service::HasActiveLocalSeat);
    service::ServiceSetup setup;
    setup.classes.push_back(
        {ipc::ToClassId(driver::GenericDriverClass), &driver::TheGenericDriver()});
    setup.placeOf = [](const std::string& instance) {
        return driver::TheGenericDriver().InstancePlace(instance);
    };
    setup.hold.time = options.hold;
    setup.hold.tookKernelDriver = [](const std::string& instance) {
        return driver::TheGenericDriver().TookKernelDriver(instance);
    };
    setup.judge = [&policy](int fd) {
        service::PeerCredentials peer;
        const service::AccessDecision decision = policy.JudgeSocket(fd, peer);
        return service::Verdict{decision.Admitted(), decision.reason};
    };
    {
        service::Server server(std::move(setup));
        server.Serve(listening, stop);
    }
    if (!created.empty()) {
        ::unlink(created.c_str());
    }
    service::Log("stopped");
    return 0;
}
