// pelvaned's server: it accepts the programs' connections on a listening socket and serves
// each on a thread of its own, over the drivers of the classes it serves. The thread that
// accepts a connection serves it, so that a program's first exchange waits for no other thread
// to be woken; meanwhile another thread, already waiting, accepts the next.
#pragma once

#include "sharing.h"

#include <pelvane/io_manager.h>
#include <service_protocol.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelvane::service {

class ClientConnection;

struct ServedClass {
    ipc::ClassId id;
    winapi::Driver* driver;
};

// Whether a peer may use the service; `reason` says why not, naming who may.
struct Verdict {
    bool allowed = false;
    std::string reason;
};

struct ServiceSetup {
    std::vector<ServedClass> classes;
    // Judges the peer of a connected socket at its first exchange; null admits everyone.
    std::function<Verdict(int fd)> judge;
    // The bus place of a present instance ("1-2", "3-1.4"); null or empty when unknown.
    std::function<std::string(const std::string& instance)> placeOf;
    // How long a device is kept prepared after the last program let go of it, and when not.
    HoldRules hold;
    std::uint16_t oldestVersion = ipc::kOldestVersion;
    std::uint16_t newestVersion = ipc::kNewestVersion;
};

class Server {
public:
    explicit Server(ServiceSetup setup);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves connections on `listening` until `stop` becomes readable (or `listening` fails);
    // then ends every request under way, sends its completion, lets go of every handle and
    // returns.
    void Serve(int listening, int stop);

    const ServiceSetup& setup() const { return setup_; }
    Sharing& sharing() { return sharing_; }
    // Every instance present, its place and the programs that have a handle open on it.
    std::vector<ipc::ModuleUse> Describe();

private:
    // Starts a thread that serves connections. Lock held.
    void StartServingThreadLocked();
    // One serving thread: in turn with the others, it accepts a connection and serves it, while
    // another accepts the next.
    void ServeConnections();
    // The next connection, or -1 once the service stops or the listening socket failed.
    int Accept();

    const ServiceSetup setup_;
    Sharing sharing_;
    std::mutex mutex_;
    std::condition_variable allEnded_;    // a connection or a serving thread ended
    std::condition_variable leaderFree_;  // nobody accepts now, or the service stops
    std::list<std::shared_ptr<ClientConnection>> connections_;
    int listening_ = -1;
    int stop_ = -1;
    bool accepting_ = false;  // a serving thread waits for the next connection
    bool stopped_ = false;
    int waitingThreads_ = 0;  // serving threads waiting for their turn to accept
    int servingThreads_ = 0;
    // Accepted last, its program's name not yet read: the next thread to accept reads it.
    std::shared_ptr<ClientConnection> named_;
};

}  // namespace pelvane::service
