// Accepting connections and ending them all when the service stops.
#include "server.h"

#include "connection.h"
#include "log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pelvane::service {
namespace {

// Beyond this many programs at once, a new connection is closed at once.
constexpr std::size_t kMaxConnections = 256;

}  // namespace

Server::Server(ServiceSetup setup) : setup_(std::move(setup)), sharing_(setup_.hold) {}

Server::~Server() = default;

void Server::Serve(int listening, int stop) {
    for (;;) {
        pollfd waiting[2] = {{listening, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if ((waiting[1].revents & POLLIN) != 0) {
            break;
        }
        if ((waiting[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A peer that went before it was accepted, or a lack of descriptors: go on.
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                Log(std::string("accept: ") + std::strerror(errno));
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        std::shared_ptr<ClientConnection> connection;
        {
            std::lock_guard lock(mutex_);
            if (connections_.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            connection = std::make_shared<ClientConnection>(*this, fd, PeerOf(fd));
            connections_.push_back(connection);
        }
        std::thread([this, connection] {
            connection->Run();
            Ended(connection);
        }).detach();
    }
    std::unique_lock lock(mutex_);
    for (const auto& connection : connections_) {
        connection->Stop();
    }
    allEnded_.wait(lock, [this] { return connections_.empty(); });
    lock.unlock();
    // Nobody is left to use a device kept prepared.
    sharing_.EndHolds();
}

void Server::Ended(const std::shared_ptr<ClientConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.remove(connection);
    allEnded_.notify_all();
}

std::vector<ipc::ModuleUse> Server::Describe() {
    std::vector<ipc::ModuleUse> modules;
    for (const ServedClass& served : setup_.classes) {
        for (const std::string& name : served.driver->ListInstances()) {
            ipc::ModuleUse module;
            module.instance = name;
            if (setup_.placeOf) {
                module.place = setup_.placeOf(name);
            }
            modules.push_back(std::move(module));
        }
    }
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
        for (const std::string& name : connection->Holding()) {
            for (ipc::ModuleUse& module : modules) {
                if (module.instance == name) {
                    module.clients.push_back({static_cast<std::uint32_t>(connection->peer().pid),
                                              connection->peer().program});
                }
            }
        }
    }
    return modules;
}

}  // namespace pelvane::service
