// pelvane-mqtt: one output module on an MQTT broker, with Home Assistant discovery. See
// pelvane-mqtt.1.
#include <mosquitto.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge.h"
#include "broker.h"
#include "config.h"
#include "text.h"

namespace {

using namespace pelvane::mqtt;

// sysexits.h
constexpr int kUsage = 64;
constexpr int kUnavailable = 69;
// Returned for an unreadable or invalid configuration, password file or CA file, and also when
// broker.Start fails; kUnavailable is left for a failing signalfd.
constexpr int kConfigError = 78;

constexpr const char* kDefaultConfig = "/etc/pelvane/mqtt.conf";

// The caller picks the stream: standard output for --help, standard error after an unknown
// argument.
void Usage(std::FILE* to) {
    std::fputs(
        "usage: pelvane-mqtt [--config FILE]\n"
        "       pelvane-mqtt --help | --version\n"
        "Serves the output module on the MQTT broker that FILE names\n"
        "(default /etc/pelvane/mqtt.conf). See pelvane-mqtt(1).\n",
        to);
}

}  // namespace

// Checks everything that can fail early (arguments, configuration, password, CA file, signals)
// before the MQTT library is touched, then runs a single loop that alternates broker.Step and
// bridge.Process until SIGTERM or SIGINT. Arguments are taken in order, so --help after an unknown
// argument is not reached.
int main(int argc, char** argv) {
    std::string configPath = kDefaultConfig;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("pelvane-mqtt %s\n", PELVANE_VERSION);
            return 0;
        }
        // A final --config with no value fails this test and is reported as an unknown argument.
        // When the option is repeated, the last path wins.
        if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (arg.starts_with("--config=")) {
            // 9 is the length of "--config=", so "--config=/tmp/a" leaves "/tmp/a".
            configPath = std::string(arg.substr(9));
        } else {
            std::fprintf(stderr, "pelvane-mqtt: unknown argument \"%s\"\n", Printable(arg).c_str());
            Usage(stderr);
            return kUsage;
        }
    }

    const ConfigResult loaded = LoadConfig(configPath, std::getenv("PELVANE_MODULE"));
    if (!loaded.config) {
        Log(loaded.error);
        return kConfigError;
    }
    const Config& config = *loaded.config;
    std::string password;
    if (!config.passwordFile.empty()) {
        std::string error;
        if (!ReadPassword(config.passwordFile, password, error)) {
            Log(error);
            return kConfigError;
        }
    }
    // Tested here so that an unreadable file is reported with its path and errno before any
    // connection is tried.
    if (!config.caFile.empty() && access(config.caFile.c_str(), R_OK) != 0) {
        Log(config.caFile + ": cannot read ca_file: " + std::strerror(errno));
        return kConfigError;
    }

    // The signals are taken from a descriptor in the loop, never in a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // The signals must be blocked for signalfd to deliver them; otherwise their default action
    // would end the process before the loop could stop in order. Threads created later inherit
    // this mask.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the other side has closed then fails with EPIPE instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Non-blocking, because the loop below reads until nothing is left and would otherwise hang on
    // the last read.
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        Log(std::string("signalfd: ") + std::strerror(errno));
        return kUnavailable;
    }

    mosquitto_lib_init();
    int status = 0;
    {
        // The inner scope destroys bridge, broker and topics, in that order, before
        // mosquitto_lib_cleanup runs.
        const Topics topics(config);
        Broker broker(config, std::move(password), topics.availability);
        Bridge bridge(config, broker, PELVANE_VERSION);
        std::string error;
        if (!broker.Start(bridge, error)) {
            Log(error);
            status = kConfigError;
        } else {
            Log("serving module \"" + config.id + "\" on " + config.broker.url + " under " +
                Printable(config.topicPrefix) + "/" + config.id);
            bridge.Start();
            bool running = true;
            while (running) {
                bool woken = false;
                broker.Step(signalFd, bridge.MillisecondsToNext(), woken);
                signalfd_siginfo received;
                // Several signals may be pending after one wake-up, so they are read until a read
                // returns less than a full record.
                while (woken && read(signalFd, &received, sizeof received) ==
                                    static_cast<ssize_t>(sizeof received)) {
                    if (received.ssi_signo == SIGHUP) {
                        Log("SIGHUP ignored: the configuration is read at start only (restart "
                            "to apply a change)");
                    } else {
                        // SIGTERM or SIGINT. The remaining signals are still read and Process runs
                        // once more before the loop ends.
                        running = false;
                    }
                }
                bridge.Process();
            }
            Log("stopping");
            broker.Finish(topics.availability, "offline", std::chrono::seconds(2));
            bridge.Stop();
        }
    }
    mosquitto_lib_cleanup();
    close(signalFd);
    // 0 after a stop by signal, kConfigError when the broker could not be started.
    return status;
}
