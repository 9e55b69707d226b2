// pelvane-mqtt under load. 1000 commands published as fast as the broker takes them (each
// switches one output); none may be lost: the module's last frame and the retained states hold
// the last command of each output. Then 200 commands one after the other, each once the one
// before was confirmed: the median time from publication to the confirming state, against the
// median SendPelvane on the same virtual module, measured in the same run. Runs mosquitto, the
// bridge and the baseline itself (under the virtual module); not under it itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <regex>

#include "mqtt_harness.h"

namespace {

using namespace pelvane::mqtt::test;

constexpr int kCommands = 1000;
constexpr int kTimedCommands = 200;

int Gray(int n) {
    return (n ^ (n >> 1)) & 0x0F;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_MqttLoad(benchmark::State& state) {
    for (auto _ : state) {
        const Finished baseline = RunToEnd({VIRTUAL_MODULE, "--", MQTT_SEND_MEDIAN}, 60s);
        std::smatch found;
        if (baseline.status != 0 ||
            !std::regex_search(baseline.output, found, std::regex(R"(median_us ([0-9.]+))"))) {
            state.SkipWithError(("baseline failed: " + baseline.output).c_str());
            return;
        }
        const double sendMs = std::stod(found[1]) / 1e3;

        Broker broker;
        Client client(broker.port());
        TempDir dir;
        const std::string config = dir.Write(
            "mqtt.conf", "broker = " + broker.Url() + "\nid = load\nreopen_interval = 60\n");
        Child bridge({VIRTUAL_MODULE, "--", PELVANE_MQTT, "--config", config});
        if (client.WaitFor("pelvane/load/availability", "online", 10s) < 0) {
            state.SkipWithError(("the bridge did not come online: " + bridge.Output()).c_str());
            return;
        }
        const std::size_t first = client.Count();
        std::vector<Clock::time_point> published(kCommands);
        std::vector<int> masks(kCommands);
        for (int i = 0; i < kCommands; ++i) {
            const int before = Gray(i);
            masks[i] = Gray(i + 1);
            const int changed = before ^ masks[i];
            const int output = changed == 1 ? 1 : changed == 2 ? 2 : changed == 4 ? 3 : 4;
            published[i] = Clock::now();
            client.Publish("pelvane/load/output/" + std::to_string(output) + "/set",
                           (masks[i] & changed) != 0 ? "ON" : "OFF");
        }
        const std::string last = std::to_string(masks[kCommands - 1]);
        const bool allTaken = client.WaitFor("pelvane/load/mask/state", last, 60s, first) >= 0;
        const double burstMs =
            std::chrono::duration<double, std::milli>(Clock::now() - published.front()).count();
        // Then one command at a time, each published once the one before it was confirmed: the
        // time from publication to the state of its output.
        std::vector<double> latencies;
        int mask = masks.back();
        for (int i = 0; i < kTimedCommands; ++i) {
            const int output = i % 4;
            mask ^= 1 << output;
            const std::size_t from = client.Count();
            const Clock::time_point start = Clock::now();
            client.Publish("pelvane/load/output/" + std::to_string(output + 1) + "/set",
                           (mask >> output) & 1 ? "ON" : "OFF");
            const int at =
                client.WaitFor("pelvane/load/output/" + std::to_string(output + 1) + "/state",
                               (mask >> output) & 1 ? "ON" : "OFF", 5s, from);
            if (at < 0) {
                state.SkipWithError("a timed command was not confirmed");
                return;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(
                                    client.Messages()[static_cast<std::size_t>(at)].when - start)
                                    .count());
        }
        masks.push_back(mask);
        // The module's last frame and the retained states hold the last command of each output.
        std::this_thread::sleep_for(100ms);
        const std::vector<std::string> frames = Frames(bridge.Lines());
        Client later(broker.port());
        bool retainedMatch = later.WaitFor("pelvane/load/mask/state", last, 5s) >= 0;
        for (int n = 0; n < 4; ++n) {
            const std::string topic = "pelvane/load/output/" + std::to_string(n + 1) + "/state";
            retainedMatch = retainedMatch &&
                            later.WaitFor(topic, (masks.back() >> n) & 1 ? "ON" : "OFF", 5s) >= 0;
        }
        char lastFrame[16];
        std::snprintf(lastFrame, sizeof lastFrame, "55 AA %02X", 0xFF & ~(masks.back() << 4));
        const bool frameMatch = !frames.empty() && frames.back().starts_with(lastFrame);
        const double latencyMs = Median(latencies);
        state.SetIterationTime(latencyMs / 1e3);
        state.counters["latency_ms"] = latencyMs;
        state.counters["send_ms"] = sendMs;
        state.counters["burst_ms"] = burstMs;
        state.counters["burst_confirmed"] = allTaken ? 1 : 0;
        state.counters["frames"] = static_cast<double>(frames.size());
        state.counters["last_frame_ok"] = frameMatch ? 1 : 0;
        state.counters["retained_ok"] = retainedMatch ? 1 : 0;
    }
}

}  // namespace

BENCHMARK(BM_MqttLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
