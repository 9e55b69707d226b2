// The broker connection on libmosquitto, in our own poll loop.
#include "broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text.h"

namespace pelvane::mqtt {

namespace {

constexpr int kKeepAliveSeconds = 30;
// How long the broker keeps the session (subscriptions, commands queued for us) after we left.
constexpr std::uint32_t kSessionExpirySeconds = 300;
constexpr std::chrono::seconds kLongestDelay{60};
// A connection the broker has not accepted by then is given up.
constexpr std::chrono::seconds kConnectLimit{30};
// Bounds one read of everything the broker sent, so that a flood cannot hold the loop.
constexpr int kMostReads = 10000;

bool Readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

std::string Describe(int code) {
    if (code == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    if (code == MOSQ_ERR_TLS) {
        return "the TLS handshake failed (is ca_file the broker's CA, and the host its name?)";
    }
    return mosquitto_strerror(code);
}

}  // namespace

Broker::Broker(const Config& config, std::string password, const std::string& willTopic)
    : config_(config), password_(std::move(password)), willTopic_(willTopic) {}

Broker::~Broker() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
    }
    explicit_bzero(password_.data(), password_.size());
}

bool Broker::Start(BrokerListener& listener, std::string& error) {
    listener_ = &listener;
    // A persistent session: what the broker queued for us while we were away is delivered.
    client_ = mosquitto_new(config_.clientId.c_str(), false, this);
    if (client_ == nullptr) {
        error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return false;
    }
    // MQTT 5, so that a subscription shows whether a message was published retained (MQTT 3.1.1
    // clears the flag on live delivery, and a retained command would be taken as a wish).
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // A state is a small write right after the broker's small write: without this, Nagle's
    // algorithm holds it until the broker's delayed acknowledgement (tens of milliseconds).
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client_, &Broker::OnConnect);
    mosquitto_message_callback_set(client_, &Broker::OnMessageThunk);
    mosquitto_publish_callback_set(client_, &Broker::OnPublish);
    int code = mosquitto_will_set(client_, willTopic_.c_str(), 7, "offline", 1, true);
    if (code == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        code = mosquitto_username_pw_set(client_, config_.username.c_str(),
                                         password_.empty() ? nullptr : password_.c_str());
    }
    if (code != MOSQ_ERR_SUCCESS) {
        error = "cannot set the MQTT client up: " + Describe(code);
        return false;
    }
    if (config_.broker.tls) {
        const char* caFile = config_.caFile.empty() ? nullptr : config_.caFile.c_str();
        const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
        code = mosquitto_tls_set(client_, caFile, caPath, nullptr, nullptr, nullptr);
        if (code == MOSQ_ERR_SUCCESS) {
            code = mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
        }
        if (code != MOSQ_ERR_SUCCESS) {
            error = "cannot use ca_file " + Printable(config_.caFile, 256) + ": " + Describe(code);
            return false;
        }
    }
    return true;
}

void Broker::TryConnect() {
    refusal_.clear();
    // Clean start off: in MQTT 5 the session is kept for its expiry interval.
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 kSessionExpirySeconds);
    const int code =
        mosquitto_connect_bind_v5(client_, config_.broker.host.c_str(), config_.broker.port,
                                  kKeepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (code != MOSQ_ERR_SUCCESS) {
        Lost("cannot connect to " + config_.broker.url + ": " + Describe(code));
        return;
    }
    state_ = State::Connecting;
    connectingSince_ = Clock::now();
}

void Broker::Lost(const std::string& why) {
    const bool wasConnected = state_ == State::Connected;
    if (state_ != State::Waiting) {
        mosquitto_disconnect(client_);
    }
    if (wasConnected) {
        delay_ = std::chrono::seconds(1);
    }
    state_ = State::Waiting;
    nextTry_ = Clock::now() + delay_;
    Log(why + "; trying again in " + std::to_string(delay_.count()) + " s");
    delay_ = std::min(delay_ * 2, kLongestDelay);
}

void Broker::ReadAll() {
    for (int reads = 0; reads < kMostReads; ++reads) {
        messageSeen_ = false;
        const int code = mosquitto_loop_read(client_, 1);
        if (code != MOSQ_ERR_SUCCESS) {
            Lost(refusal_.empty()
                     ? "connection to " + config_.broker.url + " lost: " + Describe(code)
                     : refusal_);
            return;
        }
        if (!refusal_.empty()) {
            Lost(refusal_);
            return;
        }
        const int socket = mosquitto_socket(client_);
        if (socket < 0 || (!messageSeen_ && !Readable(socket))) {
            return;
        }
    }
}

void Broker::Step(int wakeFd, int waitMs, bool& woken) {
    woken = false;
    const Clock::time_point now = Clock::now();
    if (state_ == State::Waiting) {
        const auto untilTry =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTry_ - now).count() + 1;
        waitMs = static_cast<int>(std::max<long>(0, std::min<long>(waitMs, untilTry)));
    }
    pollfd ready[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
    const int socket = state_ == State::Waiting ? -1 : mosquitto_socket(client_);
    if (socket >= 0) {
        ready[1] = {socket,
                    static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
    }
    if (poll(ready, socket >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) {
        Log(std::string("poll: ") + std::strerror(errno));
    }
    woken = (ready[0].revents & POLLIN) != 0;
    if (socket >= 0 && (ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ReadAll();
    }
    if (state_ != State::Waiting && mosquitto_want_write(client_)) {
        if (const int code = mosquitto_loop_write(client_, 1); code != MOSQ_ERR_SUCCESS) {
            Lost("connection to " + config_.broker.url + " lost: " + Describe(code));
        }
    }
    if (state_ != State::Waiting) {
        if (const int code = mosquitto_loop_misc(client_); code != MOSQ_ERR_SUCCESS) {
            Lost("connection to " + config_.broker.url + " lost: " + Describe(code));
        }
    }
    if (state_ == State::Connecting && Clock::now() - connectingSince_ > kConnectLimit) {
        Lost(config_.broker.url + " did not accept the connection within 30 s");
    }
    if (state_ == State::Waiting && Clock::now() >= nextTry_) {
        TryConnect();
    }
}

bool Broker::Publish(const std::string& topic, std::string_view payload, bool retain) {
    if (state_ != State::Connected) {
        return false;
    }
    const int code = mosquitto_publish(client_, nullptr, topic.c_str(),
                                       static_cast<int>(payload.size()), payload.data(), 1, retain);
    if (code != MOSQ_ERR_SUCCESS) {
        Log("cannot publish on " + Printable(topic, 256) + ": " + Describe(code));
        return false;
    }
    return true;
}

bool Broker::Subscribe(const std::string& filter) {
    const int code = mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), 1,
                                            MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    if (code != MOSQ_ERR_SUCCESS) {
        Log("cannot subscribe to " + Printable(filter, 256) + ": " + Describe(code));
        return false;
    }
    return true;
}

void Broker::Finish(const std::string& topic, std::string_view payload,
                    std::chrono::milliseconds limit) {
    if (state_ != State::Connected) {
        return;
    }
    int mid = -1;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true) == MOSQ_ERR_SUCCESS) {
        const Clock::time_point end = Clock::now() + limit;
        // lastPublished_ becomes -1 once the broker has acknowledged `mid`.
        lastPublished_ = mid;
        while (lastPublished_ == mid && state_ == State::Connected && Clock::now() < end) {
            bool woken = false;
            Step(-1, 50, woken);
        }
    }
    if (state_ == State::Connected) {
        mosquitto_disconnect(client_);
        for (int turn = 0; turn < 100 && mosquitto_want_write(client_); ++turn) {
            mosquitto_loop_write(client_, 1);
        }
    }
    state_ = State::Waiting;
}

void Broker::OnConnect(mosquitto*, void* self, int code, int, const mosquitto_property*) {
    auto* broker = static_cast<Broker*>(self);
    if (code != 0) {
        const bool credentials =
            code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED;
        broker->refusal_ = broker->config_.broker.url +
                           " refused the connection: " + mosquitto_reason_string(code) +
                           (credentials ? " (check username and password_file)" : "");
        return;
    }
    broker->state_ = State::Connected;
    broker->delay_ = std::chrono::seconds(1);
    Log("connected to " + broker->config_.broker.url);
    broker->listener_->OnConnected();
}

void Broker::OnMessageThunk(mosquitto*, void* self, const mosquitto_message* message) {
    auto* broker = static_cast<Broker*>(self);
    broker->messageSeen_ = true;
    const std::string_view payload(
        static_cast<const char*>(message->payload),
        message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
    broker->listener_->OnMessage(message->topic, payload, message->retain);
}

void Broker::OnPublish(mosquitto*, void* self, int mid) {
    auto* broker = static_cast<Broker*>(self);
    if (mid == broker->lastPublished_) {
        broker->lastPublished_ = -1;
    }
}

}  // namespace pelvane::mqtt
