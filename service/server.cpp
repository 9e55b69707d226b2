// Accepting connections, serving each on the thread that accepted it while another thread
// accepts the next, and ending them all when the service stops.
#include "server.h"

#include "connection.h"
#include "log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace pelvane::service {
namespace {

// Beyond this many programs at once, a new connection is closed at once.
constexpr std::size_t kMaxConnections = 256;

// How many serving threads wait to accept once their own connection has ended.
constexpr int kWaitingThreads = 1;

}  // namespace

Server::Server(ServiceSetup setup) : setup_(std::move(setup)), sharing_(setup_.hold) {}

Server::~Server() = default;

void Server::Serve(int listening, int stop) {
    std::unique_lock lock(mutex_);
    listening_ = listening;
    stop_ = stop;
    StartServingThreadLocked();
    lock.unlock();
    // The thread that accepts watches `stop` too; this one watches it whoever accepts, and
    // the listening socket's failure, which ends the service as `stop` does.
    pollfd watched[2] = {{stop, POLLIN, 0}, {listening, 0, 0}};
    while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    if ((watched[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        Log("the listening socket failed");
    }
    lock.lock();
    stopped_ = true;
    leaderFree_.notify_all();
    for (const auto& connection : connections_) {
        connection->Stop();
    }
    allEnded_.wait(lock, [this] { return connections_.empty() && servingThreads_ == 0; });
    named_.reset();
    lock.unlock();
    // Nobody is left to use a device kept prepared.
    sharing_.EndHolds();
}

void Server::StartServingThreadLocked() {
    // Without a new thread, the next connection is accepted once a serving thread is free.
    try {
        std::thread([this] { ServeConnections(); }).detach();
        ++servingThreads_;
    } catch (const std::system_error& error) {
        Log(std::string("cannot start a thread: ") + error.what());
    }
}

void Server::ServeConnections() {
    std::shared_ptr<ClientConnection> accepted;  // by the thread that accepted before this one
    std::unique_lock lock(mutex_);
    for (;;) {
        // Beside the thread that accepts, only kWaitingThreads wait: one more leaves, whether
        // its connection ended or it was started while another's was ending.
        if (accepting_ && waitingThreads_ >= kWaitingThreads) {
            break;
        }
        ++waitingThreads_;
        leaderFree_.wait(lock, [this] { return stopped_ || !accepting_; });
        --waitingThreads_;
        if (stopped_) {
            break;
        }
        accepting_ = true;
        accepted = std::exchange(named_, nullptr);
        lock.unlock();
        // Read now, while the thread that accepted it answers the program's first exchange.
        if (accepted) {
            accepted->peer().program();
            accepted.reset();
        }
        const int fd = Accept();
        lock.lock();
        accepting_ = false;
        if (fd < 0) {
            leaderFree_.notify_one();
            if (stopped_) {
                break;
            }
            continue;
        }
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);
            leaderFree_.notify_one();
            continue;
        }
        auto connection = std::make_shared<ClientConnection>(*this, fd);
        connections_.push_back(connection);
        if (stopped_) {
            connection->Stop();  // accepted while the service was stopping the others
        }
        named_ = connection;
        // Another thread accepts the next connection while this one serves this one.
        if (waitingThreads_ == 0) {
            StartServingThreadLocked();
        } else {
            leaderFree_.notify_one();
        }
        lock.unlock();
        connection->Run();
        lock.lock();
        connections_.remove(connection);
        lock.unlock();
        connection.reset();  // its handles are let go of before the next program is served
        lock.lock();
        allEnded_.notify_all();
    }
    --servingThreads_;
    allEnded_.notify_all();
}

int Server::Accept() {
    for (;;) {
        pollfd waiting[2] = {{listening_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log(std::string("poll: ") + std::strerror(errno));
            ::poll(nullptr, 0, 100);
            continue;
        }
        if ((waiting[1].revents & POLLIN) != 0 ||
            (waiting[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            return -1;
        }
        if ((waiting[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        // A peer that went before it was accepted, or a lack of descriptors: go on.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            Log(std::string("accept: ") + std::strerror(errno));
            ::poll(nullptr, 0, 100);
        }
    }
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
                    module.clients.push_back({static_cast<std::uint32_t>(connection->peer().pid()),
                                              connection->peer().program()});
                }
            }
        }
    }
    return modules;
}

}  // namespace pelvane::service
