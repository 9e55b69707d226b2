// The generic driver on its libusb host, without the library, on the virtual module: what a real
// bus does to a host (stalls, packets, kernel drivers, unplugging), seen through driver-client.
#include "run_command.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunLimit = 30s;

using Session = ModuleSession;

// driver-client's results ("read 0 8: 55 AA ..."), each step's time and the module's lines.
Session RunUnderModule(const std::vector<std::string>& moduleOptions,
                       const std::vector<std::string>& steps) {
    return pelvane::e2e::RunUnderModule(VIRTUAL_MODULE, moduleOptions, DRIVER_CLIENT,
                                        "driver-client: ", steps, kRunLimit);
}

// Whether each of `wanted` is part of a line of `lines`, in this order.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto line = lines.begin();
    for (const std::string& part : wanted) {
        line = std::find_if(line, lines.end(), [&part](const std::string& candidate) {
            return candidate.find(part) != std::string::npos;
        });
        if (line == lines.end()) {
            return false;
        }
        ++line;
    }
    return true;
}

struct Case {
    const char* name;
    std::vector<std::string> moduleOptions;
    std::vector<std::string> steps;
    std::vector<std::string> client;
    std::vector<std::string> moduleSays;  // parts of the module's lines, in order
};

// driver-client writes 55 AA FF 00 ...; the module replies 55 AA FF, the command's number, the
// outputs (none on: 00), A5, 5A and the number's complement.
const Case kCases[] = {
    // The 8-byte read asks for exactly one packet, so the module's full 8-byte reply ends it;
    // a host that asked for more would wait for a further packet that never comes.
    {"Exchange",
     {},
     {"open", "write", "read", "8"},
     {"open 0", "write 0 8", "read 0 8: 55 AA FF 01 00 A5 5A FE"},
     {"commande 1: 55 AA FF 00 00 00 00 00"}},
    // ERROR_GEN_FAILURE for the stall; the halt is gone before the next transfer starts.
    {"StalledWriteThenTheNextGoesThrough",
     {"--stall=1"},
     {"open", "write", "write", "read", "8"},
     {"open 0", "write 31 0", "write 0 8", "read 0 8: 55 AA FF 02 00 A5 5A FD"},
     {"commande 1: 55 AA FF 00 00 00 00 00 -> STALL", "0x02 débloqué (CLEAR_HALT)",
      "commande 2: 55 AA FF 00 00 00 00 00 -> sorties"}},
    {"StalledReadThenTheNextGoesThrough",
     {"--stall=r1"},
     {"open", "write", "read", "8", "write", "read", "8"},
     {"open 0", "write 0 8", "read 31 0:", "write 0 8", "read 0 8: 55 AA FF 02 00 A5 5A FD"},
     {"réponse 1: STALL, 0x81 arrêté", "0x81 débloqué (CLEAR_HALT)"}},
    // The read asks the device for a whole packet: the bytes that fit arrive, and the caller
    // learns that more came (ERROR_MORE_DATA) instead of losing the packet to an overflow.
    {"ReplyLongerThanTheRead",
     {},
     {"open", "write", "read", "4"},
     {"open 0", "write 0 8", "read 234 4: 55 AA FF 01"},
     {}},
    {"ReplyWithinTheTimeOut",
     {"--reply-delay=600"},
     {"open", "write", "read", "8"},
     {"open 0", "write 0 8", "read 0 8: 55 AA FF 01 00 A5 5A FE"},
     {}},
    {"ReplyAfterTheTimeOut",
     {"--reply-delay=1400"},
     {"open", "write", "read", "8"},
     {"open 0", "write 0 8", "read timeout 0:"},
     {}},
    // SET_INTERFACE fails as the kernel can make it fail (a garbled answer, none in time): the
    // configuration request fails, and no endpoint can be bound after it.
    {"SettingFailsWithAProtocolError",
     {"--setting-error=eproto"},
     {"open", "write"},
     {"open 31", "write 21 0"},
     {"SET_INTERFACE 0 en échec: EPROTO"}},
    {"SettingTimesOut",
     {"--setting-error=etimedout"},
     {"open", "write"},
     {"open 31", "write 21 0"},
     {"SET_INTERFACE 0 en échec: ETIMEDOUT"}},
    // Opening takes interface 0 from the kernel driver and claims it in one step, so that
    // nothing can bind to it in between; the last handle closed gives it back.
    {"KernelDriverDetachedAndGivenBack",
     {"--kernel-driver"},
     {"open", "write", "read", "8", "close", "open", "configure", "close"},
     {"open 0", "write 0 8", "read 0 8: 55 AA FF 01 00 A5 5A FE", "close", "open 0", "configure 0",
      "close"},
     {"interface 0 liée au pilote noyau", "détaché de l'interface 0, prise aussitôt", "commande 1",
      "rattaché à l'interface 0", "détaché de l'interface 0, prise aussitôt",
      "rattaché à l'interface 0"}},
    // ERROR_DEVICE_NOT_CONNECTED for the read under way and for every request after it.
    {"UnplugDuringARead",
     {"--no-reply", "--unplug-at=300"},
     {"open", "write", "read", "8", "write", "descriptor", "configure"},
     {"open 0", "write 0 8", "read 1167 0:", "write 1167 0", "descriptor 1167", "configure 1167"},
     {"débranché"}},
    // On real controllers the read under way usually ends with a transfer error first, and
    // the module leaves a little later; or it is still under way when the host hears of the
    // removal and cancels it. Either way the caller learns that the module is not connected.
    {"UnplugEndsTheReadWithEPROTO",
     {"--no-reply", "--unplug-at=300", "--unplug-ends=eproto"},
     {"open", "write", "read", "8", "write", "descriptor"},
     {"open 0", "write 0 8", "read 1167 0:", "write 1167 0", "descriptor 1167"},
     {"transfert 0x81 terminé par EPROTO", "débranché"}},
    {"UnplugEndsTheReadWithEILSEQ",
     {"--no-reply", "--unplug-at=300", "--unplug-ends=eilseq"},
     {"open", "write", "read", "8", "write"},
     {"open 0", "write 0 8", "read 1167 0:", "write 1167 0"},
     {"transfert 0x81 terminé par EILSEQ", "débranché"}},
    {"UnplugEndsTheReadWithETIME",
     {"--no-reply", "--unplug-at=300", "--unplug-ends=etime"},
     {"open", "write", "read", "8", "write"},
     {"open 0", "write 0 8", "read 1167 0:", "write 1167 0"},
     {"transfert 0x81 terminé par ETIME", "débranché"}},
    {"UnplugLeavesTheReadToTheHostsCancel",
     {"--no-reply", "--unplug-at=300", "--unplug-ends=hotplug"},
     {"open", "write", "read", "8", "write", "descriptor"},
     {"open 0", "write 0 8", "read 1167 0:", "write 1167 0", "descriptor 1167"},
     {"transfert 0x81 annulé par l'hôte", "débranché"}},
    // The same transfer error from a module that stays is its failure, and the next exchange
    // goes through.
    {"WriteErrorWhileTheModuleStays",
     {"--write-error=1"},
     {"open", "write", "write", "read", "8"},
     {"open 0", "write 31 0", "write 0 8", "read 0 8: 55 AA FF 02 00 A5 5A FD"},
     {"commande 1: 55 AA FF 00 00 00 00 00 -> erreur d'écriture"}},
    // Nothing under way when the module leaves: only the hot-plug event can tell the driver,
    // which would otherwise answer the descriptor from what it read at enumeration.
    {"UnplugSeenWithoutATransfer",
     {"--unplug-at=100"},
     {"open", "write", "read", "8", "sleep", "600", "descriptor"},
     {"open 0", "write 0 8", "read 0 8: 55 AA FF 01 00 A5 5A FE", "descriptor 1167"},
     {"débranché"}},
    // Closing cancels the read, which the module gives back 10 ms later: its completion is then
    // what lets go of the device, on libusb's event thread, where the device may not be
    // released. It must still be released, so that the module can be opened again once the
    // read has ended.
    {"CloseWithAReadUnderWayThenOpenAgain",
     {},
     {"open", "start-read", "close", "sleep", "100", "open", "write", "read", "8"},
     {"open 0", "start-read pending", "close", "open 0", "write 0 8",
      "read 0 8: 55 AA FF 01 00 A5 5A FE"},
     {}},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class DriverOnVirtualModule : public testing::TestWithParam<Case> {};

TEST_P(DriverOnVirtualModule, ClientResultsAndWhatTheModuleSaw) {
    const Case& c = GetParam();
    const Session session = RunUnderModule(c.moduleOptions, c.steps);
    ASSERT_FALSE(session.run.timedOut) << session.run.output;
    EXPECT_EQ(session.run.status, 0) << session.run.output;
    EXPECT_EQ(session.client, c.client) << session.run.output;
    EXPECT_TRUE(InOrder(session.moduleLines, c.moduleSays)) << session.run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverOnVirtualModule, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The module is plugged in configured; asking for the configuration it has changes nothing, so
// the host leaves the device alone (setting it again would reset every endpoint).
TEST(DriverOnVirtualModule, ActiveConfigurationIsNotSetAgain) {
    const Session session = RunUnderModule({"--kernel-driver"}, {"open", "configure", "write"});
    EXPECT_EQ(session.client, (std::vector<std::string>{"open 0", "configure 0", "write 0 8"}))
        << session.run.output;
    for (const std::string& line : session.moduleLines) {
        EXPECT_EQ(line.find("SET_CONFIGURATION"), std::string::npos) << line;
    }
}

// The module has no string descriptors and stalls the request (ERROR_GEN_FAILURE); one that it
// never answers in time must end after 5 s (ERROR_SEM_TIMEOUT), not hold the handle for ever.
TEST(DriverOnVirtualModule, ControlTransferEndsWithTheDeviceOrItsTimeOut) {
    const Session stalled = RunUnderModule({}, {"open", "string", "write"});
    EXPECT_EQ(stalled.client, (std::vector<std::string>{"open 0", "string 31", "write 0 8"}))
        << stalled.run.output;
    const Session silent = RunUnderModule({"--control-delay=8000"}, {"open", "string", "write"});
    ASSERT_EQ(silent.client, (std::vector<std::string>{"open 0", "string 121", "write 0 8"}))
        << silent.run.output;
    // Bounded generously: a time-out of a few milliseconds would fail a slow device's request,
    // one far longer would hold the handle.
    EXPECT_GE(silent.milliseconds[1], 4000) << silent.run.output;
    EXPECT_LE(silent.milliseconds[1], 10000) << silent.run.output;
}

// The read would wait 1000 ms for a reply that never comes; the unplug at 300 ms ends it first.
// The bound is generous: it only tells the unplug from the time-out.
TEST(DriverOnVirtualModule, UnplugEndsTheReadBeforeItsTimeOut) {
    const Session session =
        RunUnderModule({"--no-reply", "--unplug-at=300"}, {"open", "write", "read", "8"});
    ASSERT_EQ(session.client, (std::vector<std::string>{"open 0", "write 0 8", "read 1167 0:"}))
        << session.run.output;
    EXPECT_LT(session.milliseconds[2], 900) << session.run.output;
}

// The fault options take only the values the kernel can give; the old option that made the
// module answer what the kernel never does is gone.
TEST(VirtualModuleOptions, FaultValuesAreChecked) {
    for (const char* option : {"--unplug-ends=", "--unplug-ends=enxio",
                               "--setting-error=", "--setting-error=epipe", "--refuse-setting"}) {
        const CommandResult run = RunCommand({VIRTUAL_MODULE, option, "--", "true"}, kRunLimit);
        EXPECT_EQ(run.status, 125) << option << ": " << run.output;
    }
}

// The bus's packets, seen straight through libusb: a read ends on a short packet or when its
// buffer is full; a full packet that leaves room does not end it, and a read cancelled at its
// time-out gives back what it received.
TEST(VirtualModulePackets, AReadEndsOnAShortPacketOrWhenFull) {
    struct PacketCase {
        std::vector<std::string> moduleOptions;
        std::string read;
        std::vector<std::string> lines;
    };
    const PacketCase cases[] = {
        {{}, "--read=8", {"reply 55 AA AF 01 05 A5 5A FE"}},
        {{},
         "--read=16",
         {"read failed: LIBUSB_ERROR_TIMEOUT", "received 55 AA AF 01 05 A5 5A FE"}},
        {{"--short-reply=1"}, "--read=16", {"reply 01 05 A5 5A"}},
        {{"--short-reply=1"}, "--read=4", {"reply 01 05 A5 5A"}},
        // Less room than the packet: it is lost (babble), nothing is placed.
        {{}, "--read=4", {"read failed: LIBUSB_ERROR_OVERFLOW", "received"}},
    };
    for (const PacketCase& c : cases) {
        std::vector<std::string> command = {VIRTUAL_MODULE};
        command.insert(command.end(), c.moduleOptions.begin(), c.moduleOptions.end());
        command.insert(command.end(), {"--", RAW_EXCHANGE, c.read, "5"});
        const CommandResult run = RunCommand(command, kRunLimit);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(LinesAfter(run.output, "raw-exchange: "), c.lines) << c.read << run.output;
    }
}

}  // namespace
}  // namespace pelvane::e2e
