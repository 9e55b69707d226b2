// One program's connection to the service: its messages, its handles and their requests.
#pragma once

#include "peer.h"
#include "server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace pelvane::service {

class ServiceHandle;
class ServiceRequest;
class Outbox;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(Server& server, int fd);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Serves the connection until the peer goes or Stop is called, then ends what is under way
    // and lets go of every handle. Runs on the connection's own thread.
    void Run();
    // Makes Run end: requests under way are cancelled and their completions still sent.
    void Stop();

    const Peer& peer() const { return peer_; }
    // The instances on which this program has a handle open now.
    std::vector<std::string> Holding();

private:
    void Handle(const std::vector<std::uint8_t>& packet);
    void Hello(const ipc::Request& request);
    void ListInstances(const ipc::Request& request);
    void Open(const ipc::Request& request);
    void StartRequest(const ipc::Request& request);
    void Cancel(const ipc::Request& request);
    void Close(const ipc::Request& request);
    void Query(const ipc::Request& request);
    void Refuse(const ipc::Request& request, std::uint32_t error);
    void Send(const ipc::Reply& reply);
    winapi::Driver* DriverOf(const ipc::ClassId& id) const;
    bool OffersInstance(const std::string& instance) const;
    // Called once a handle is closed and its file let go of, from any thread.
    void HandleEnded(const std::shared_ptr<SharedDevice>& device);
    // The close numbered `turn` has let go of its handle: its answer goes, in the order of the
    // closes, once those before it have been answered.
    void CloseEnded(std::uint64_t turn);
    void EndEverything(bool sendRest);

    Server& server_;
    const int fd_;
    const Peer peer_;
    const ConnectionKey key_;
    const std::shared_ptr<Outbox> outbox_;
    std::atomic<bool> stopping_ = false;
    bool admitted_ = false;
    bool greeted_ = false;
    std::string place_;

    // Touched by the connection's thread only.
    std::map<std::uint32_t, std::shared_ptr<ServiceHandle>> handles_;
    std::map<std::uint32_t, std::weak_ptr<ServiceRequest>> requests_;

    std::mutex mutex_;
    std::condition_variable handleEnded_;
    int openHandles_ = 0;
    struct Closing {
        std::uint64_t turn = 0;
        ipc::Reply reply;
        bool ended = false;
    };
    std::deque<Closing> closing_;
    std::uint64_t closes_ = 0;
    std::map<std::shared_ptr<SharedDevice>, int> devices_;
};

}  // namespace pelvane::service
