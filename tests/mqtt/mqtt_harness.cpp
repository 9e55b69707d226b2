// Brokers, child processes and a recording client for the bridge's tests.
#include "mqtt_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pelvane::mqtt::test {

// Runs the processes that the bridge's tests need and records what they print and publish. Child
// starts a command and collects its output as lines in a reader thread; Broker writes a mosquitto
// configuration into a TempDir, runs it as a Child and returns once the port accepts connections.
// Client subscribes to that broker and stores what libmosquitto's thread delivers. Child and
// Client each guard their list with a mutex and signal additions through a condition variable, so
// a test can wait for an entry from a given index on.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelvane-mqtt.XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so another process can read the
    // text as soon as the path is returned. An existing file is overwritten, which Broker::Start
    // relies on when it runs again.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// The address is bound with port 0, which makes the kernel choose one, and getsockname reads the
// choice back. Nothing reserves the port after the close.
int FreePort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(probe);
        throw std::runtime_error("no free port");
    }
    close(probe);
    return ntohs(address.sin_port);
}

namespace {

bool Accepts(int port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return ok;
}

}  // namespace

Child::Child(const std::vector<std::string>& command) {
    int ends[2];
    // Close-on-exec keeps the pipe's original ends out of the started programs. The copies that
    // dup2 makes lack the flag, so the command keeps just its standard output and error.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The pointers borrow from command and are collected before the fork, because the child of a
    // threaded process should not allocate memory before exec. execv does not search PATH, so the
    // first word must be a path.
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // _exit leaves out the exit handlers and buffered output inherited from the test program.
        _exit(127);
    }
    // Set on both sides of the fork: whichever process runs first, the group exists before the
    // constructor returns and kill(-pid_) can reach it.
    setpgid(pid_, pid_);
    // While the parent held this end open, the reader would never see the end of the output.
    close(ends[1]);
    output_ = ends[0];
    reader_ = std::thread([this] {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(output_, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            partial.append(buffer, static_cast<std::size_t>(count));
            std::size_t end;
            std::lock_guard lock(mutex_);
            // A read may end inside a line: "ab" and then "c\nd" record "abc" and keep "d" for the
            // next read.
            while ((end = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    });
}

Child::~Child() {
    if (!reaped_) {
        // Asked first, so that the virtual module removes its emulation.
        kill(pid_, SIGTERM);
        if (Wait(5s) < 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            Reap();
        }
    }
    // The reader returns only when no process holds the write end any more, so the process group
    // must be gone by now. Closing comes after the join, since the thread still reads from this
    // descriptor.
    reader_.join();
    close(output_);
}

void Child::Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // What the group started may still hold the pipe: end it too.
    kill(-pid_, SIGKILL);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls every 10 ms. A limit of 0 checks once, and after the child is reaped the stored status is
// returned without another waitpid. A child ended by SIGKILL gives 128 + 9 = 137.
int Child::Wait(std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!reaped_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            kill(-pid_, SIGKILL);
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void Child::Kill(int signal) {
    kill(pid_, signal);
}

int Child::WaitForLine(const std::string& text, std::chrono::milliseconds limit, int from) {
    std::unique_lock lock(mutex_);
    int found = -1;
    // The condition is tested before the first sleep, so a line that is already there counts. To
    // find the next occurrence, pass the returned index plus 1 as from.
    changed_.wait_for(lock, limit, [&] {
        for (std::size_t i = static_cast<std::size_t>(from); i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> Child::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string Child::Output() {
    std::string all;
    for (const std::string& line : Lines()) {
        all += line + "\n";
    }
    return all;
}

// On time-out the status stays -1 and Child's destructor ends the command on return.
Finished RunToEnd(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    Child child(command);
    Finished finished;
    finished.status = child.Wait(limit);
    // The reader has the whole output once the pipe is closed, which the destructor waits for.
    std::this_thread::sleep_for(20ms);
    finished.output = child.Output();
    return finished;
}

Broker::Broker(BrokerOptions options) : options_(std::move(options)), port_(FreePort()) {
    Start();
}

// Members go in reverse order of declaration, so process_ is ended before dir_ removes its
// configuration.
Broker::~Broker() = default;

std::string Broker::Url() const {
    return std::string(options_.certificate.empty() ? "mqtt" : "mqtts") +
           "://127.0.0.1:" + std::to_string(port_);
}

void Broker::Start() {
    // Started as root, mosquitto would become the user mosquitto, who cannot read our files.
    const passwd* user = getpwuid(geteuid());
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (user != nullptr) {
        config += std::string("user ") + user->pw_name + "\n";
    }
    if (!options_.certificate.empty()) {
        config += "certfile " + options_.certificate + "\nkeyfile " + options_.key + "\n";
    }
    if (options_.passwordFile.empty()) {
        config += "allow_anonymous true\n";
    } else {
        config += "allow_anonymous false\npassword_file " + options_.passwordFile + "\n";
    }
    // Without persistence, a broker started again after Kill has no retained messages or sessions
    // left.
    config += "persistence false\nset_tcp_nodelay true\n";
    const std::string file = dir_.Write("mosquitto.conf", config);
    process_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", file});
    const Clock::time_point end = Clock::now() + 5s;
    while (!Accepts(port_)) {
        // Wait(0ms) notices a mosquitto that has already exited, so a bad configuration fails at
        // once instead of after 5 seconds.
        if (Clock::now() >= end || process_->Wait(0ms) >= 0) {
            throw std::runtime_error("mosquitto did not start: " + process_->Output());
        }
        std::this_thread::sleep_for(10ms);
    }
}

void Broker::Kill() {
    process_->Kill(SIGKILL);
    // Reaps the process here, so that the reset below finds it ended and sends no SIGTERM. The old
    // output goes with it, and process_ stays null until Start.
    process_->Wait(5s);
    process_.reset();
}

Client::Client(int port, const Login& login) {
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(client_, &Client::OnMessage);
    // Subscribing in the connect callback repeats it after each reconnection, which a clean
    // session needs. The filter "#" leaves out topics that start with '$'.
    mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int code) {
        if (code == 0) {
            mosquitto_subscribe(client, nullptr, "#", 1);
        }
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* me = static_cast<Client*>(self);
        std::lock_guard lock(me->mutex_);
        // The marker lets the constructor wait until the broker has confirmed the subscription. It
        // stays in the list, so Messages and Count include it.
        me->messages_.push_back({"(subscribed)", "", false, Clock::now()});
        me->changed_.notify_all();
    });
    if (!login.username.empty()) {
        mosquitto_username_pw_set(client_, login.username.c_str(), login.password.c_str());
    }
    if (!login.caFile.empty()) {
        mosquitto_tls_set(client_, login.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    if (WaitFor("(subscribed)", "", 5s) < 0) {
        throw std::runtime_error("the test client could not subscribe");
    }
}

Client::~Client() {
    mosquitto_disconnect(client_);
    // The library's thread must have ended before the client is destroyed, as its callbacks use
    // this object.
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

// Runs on libmosquitto's thread. Topic and payload are copied because the message belongs to the
// library, and the payload goes by its length since it need not end in a null byte.
void Client::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* me = static_cast<Client*>(self);
    std::lock_guard lock(me->mutex_);
    me->messages_.push_back({message->topic,
                             std::string(static_cast<const char*>(message->payload),
                                         static_cast<std::size_t>(message->payloadlen)),
                             message->retain, Clock::now()});
    me->changed_.notify_all();
}

void Client::Publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

// An empty payload matches any, so a message that is really empty has to be looked for through On.
// Taking Count before an action and passing it as from leaves out older messages.
int Client::WaitFor(const std::string& topic, const std::string& payload,
                    std::chrono::milliseconds limit, std::size_t from) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < messages_.size(); ++i) {
            if (messages_[i].topic == topic &&
                (payload.empty() || messages_[i].payload == payload)) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Message> Client::Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<Message> Client::On(const std::string& topic) {
    std::vector<Message> on;
    for (const Message& message : Messages()) {
        if (message.topic == topic) {
            on.push_back(message);
        }
    }
    return on;
}

std::size_t Client::Count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::vector<std::string> Frames(const std::vector<std::string>& lines, std::size_t from) {
    std::vector<std::string> frames;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::size_t at = lines[i].find(": 55 AA ");
        if (lines[i].starts_with("virtual-module: commande ") && at != std::string::npos) {
            // Skips the colon and blank, then takes eight bytes as hex pairs with seven blanks
            // between them: 8 * 2 + 7 = 23 characters.
            frames.push_back(lines[i].substr(at + 2, 23));
        }
    }
    return frames;
}

}  // namespace pelvane::mqtt::test
