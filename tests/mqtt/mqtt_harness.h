// What the bridge's tests run it against: Debian's mosquitto on a free loopback port with a
// configuration of its own, the bridge under the virtual module with its output collected, and
// a libmosquitto client that records what the broker delivers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace pelvane::mqtt::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `text` to path()/name and gives its full path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// A loopback TCP port nobody listens on at the moment.
int FreePort();

// Runs `command` to its end (at most `limit`), its standard output and error together.
struct Finished {
    int status = -1;
    std::string output;
};
Finished RunToEnd(const std::vector<std::string>& command, std::chrono::milliseconds limit);

// A child process in a process group of its own, its standard output and error read into lines
// by a thread; killed with its group when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& command);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits at most `limit` for a line that contains `text`, among the lines from `from` on;
    // gives its index, or -1.
    int WaitForLine(const std::string& text, std::chrono::milliseconds limit, int from = 0);
    std::vector<std::string> Lines();
    std::string Output();
    // Waits at most `limit` for the end; the exit status (128 + signal), or -1 on time-out.
    int Wait(std::chrono::milliseconds limit);
    void Kill(int signal);

private:
    void Reap();
    pid_t pid_ = -1;
    int output_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool reaped_ = false;
    int status_ = -1;
};

struct BrokerOptions {
    std::string passwordFile;  // mosquitto_passwd file; anonymous clients refused when set
    std::string certificate;   // TLS listener with this certificate and key when set
    std::string key;
};

// mosquitto on 127.0.0.1 and a free port, ready when constructed.
class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string Url() const;
    // Killed at once (SIGKILL), as when the machine or the broker crashes.
    void Kill();
    // Started again on the same port.
    void Start();

private:
    TempDir dir_;
    BrokerOptions options_;
    int port_ = 0;
    std::unique_ptr<Child> process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    Clock::time_point when;
};

// A client of the broker that subscribes to everything and records it.
class Client {
public:
    struct Login {
        std::string username;
        std::string password;
        std::string caFile;  // TLS when set
    };
    Client(int port, const Login& login = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Publish(const std::string& topic, const std::string& payload, bool retain = false);
    // Waits at most `limit` for a message on `topic` (with `payload` unless empty) among those
    // from `from` on; its index, or -1.
    int WaitFor(const std::string& topic, const std::string& payload,
                std::chrono::milliseconds limit, std::size_t from = 0);
    std::vector<Message> Messages();
    std::vector<Message> On(const std::string& topic);
    std::size_t Count();

private:
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

// The frames the module received, from the virtual module's report: "55 AA EF ..." in order,
// from line `from` on.
std::vector<std::string> Frames(const std::vector<std::string>& lines, std::size_t from = 0);

}  // namespace pelvane::mqtt::test
