// The connection to the MQTT broker on libmosquitto, driven from the bridge's own poll loop:
// QoS 1, a persistent session, keep-alive 30 s, the last will, TLS for mqtts://, and reconnection
// with a delay that starts at 1 s and doubles up to 60 s.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace pelvane::mqtt {

class BrokerListener {
public:
    virtual ~BrokerListener() = default;
    // The broker accepted the connection: subscribe and announce.
    virtual void OnConnected() = 0;
    virtual void OnMessage(std::string_view topic, std::string_view payload, bool retained) = 0;
};

class Broker {
public:
    using Clock = std::chrono::steady_clock;

    // `password` is used for the connection only, never shown.
    Broker(const Config& config, std::string password, const std::string& willTopic);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Sets the client up (identity, will, TLS); false with a message when it cannot be.
    bool Start(BrokerListener& listener, std::string& error);

    // One turn of the loop: waits at most `waitMs` for the broker's socket or for `wakeFd`
    // (`woken` tells whether it is readable), then reads everything the broker has sent (the
    // listener hears of each message), writes what is pending, keeps the connection alive and
    // connects when a try is due.
    void Step(int wakeFd, int waitMs, bool& woken);

    bool Connected() const { return state_ == State::Connected; }
    // QoS 1; false when not connected or refused by the library.
    bool Publish(const std::string& topic, std::string_view payload, bool retain);
    bool Subscribe(const std::string& filter);
    // Publishes `payload` on `topic` (retained) and waits at most `limit` for the broker to take
    // it, then disconnects cleanly, so that the will is not sent.
    void Finish(const std::string& topic, std::string_view payload,
                std::chrono::milliseconds limit);

private:
    enum class State { Waiting, Connecting, Connected };

    void TryConnect();
    void Lost(const std::string& why);
    void ReadAll();
    static void OnConnect(mosquitto*, void* self, int code, int flags,
                          const mosquitto_property* properties);
    static void OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);

    const Config& config_;
    std::string password_;
    std::string willTopic_;
    mosquitto* client_ = nullptr;
    BrokerListener* listener_ = nullptr;
    State state_ = State::Waiting;
    Clock::time_point nextTry_ = Clock::now();
    Clock::time_point connectingSince_;
    std::chrono::seconds delay_{1};
    std::string refusal_;  // the broker's reason when it refused the connection
    bool messageSeen_ = false;
    int lastPublished_ = -1;
};

}  // namespace pelvane::mqtt
