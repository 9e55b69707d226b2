// The module's behaviour on its two endpoints, and the line it prints for every command.
#include "output_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace pelvane::tools {

namespace {

constexpr std::uint8_t kCommandEndpoint = 0x02;
constexpr std::uint8_t kReplyEndpoint = 0x81;
constexpr std::size_t kFrameLength = 8;
constexpr std::size_t kShortReplyLength = 4;

std::string Bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

}  // namespace

std::vector<std::uint8_t> OutputModule::Descriptors() {
    return {
        // Device: USB 2.0, vendor-specific, 8-byte control endpoint, 0C70:0000, release 1.00.
        0x12,
        0x01,
        0x00,
        0x02,
        0x00,
        0x00,
        0x00,
        0x08,
        0x70,
        0x0C,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        0x00,
        0x00,
        0x01,
        // Configuration 1: 32 bytes in all, one interface, bus-powered, 100 mA.
        0x09,
        0x02,
        0x20,
        0x00,
        0x01,
        0x01,
        0x00,
        0x80,
        0x32,
        // Interface 0, setting 0, two endpoints, vendor-specific.
        0x09,
        0x04,
        0x00,
        0x00,
        0x02,
        0xFF,
        0x00,
        0x00,
        0x00,
        // Endpoint 0x02 OUT and 0x81 IN: interrupt, 8 bytes, every 10 ms.
        0x07,
        0x05,
        0x02,
        0x03,
        0x08,
        0x00,
        0x0A,  //
        0x07,
        0x05,
        0x81,
        0x03,
        0x08,
        0x00,
        0x0A,
    };
}

std::vector<std::uint8_t> OtherDeviceDescriptors() {
    return {
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x34,
        0x12, 0x78, 0x56, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,  //
        0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
        0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,
    };
}

OutputModule::OutputModule(UMockdevTestbed* testbed, int address, int port, ModuleFaults faults,
                           bool namedInReports)
    : UsbfsDevice(testbed,
                  UsbfsDeviceInfo{1, address, port, Descriptors(), faults.kernelDriver,
                                  faults.controlDelayMs, !faults.unwritable, faults.settingError,
                                  faults.unplugEnd, faults.unplugErrno}),
      faults_(std::move(faults)),
      tag_(namedInReports ? " [1-" + std::to_string(port) + "]" : "") {}

void OutputModule::Say(const std::string& line) const {
    Report(line + tag_);
}

void OutputModule::OnTransfer(Urb urb) {
    if (urb.endpoint == kCommandEndpoint) {
        TakeCommand(urb);
    } else if (urb.endpoint == kReplyEndpoint) {
        Hold(urb);
        SendReply();
    } else {
        Complete(urb, -EPIPE, 0);
    }
}

void OutputModule::TakeCommand(Urb urb) {
    const unsigned number = ++commands_;
    if (number == 1 && faults_.unplugAtMs >= 0) {
        After(static_cast<unsigned>(faults_.unplugAtMs), [this] { UnplugNow(); });
    }
    const std::uint8_t* command = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    const std::string prefix = "commande " + std::to_string(number) + ": ";
    // A command whose bytes could not be read from the client is no command either.
    if (command == nullptr || urb.length != static_cast<int>(kFrameLength)) {
        Say(prefix + "écriture de " + std::to_string(urb.length) + " octets ignorée");
        Complete(urb, 0, urb.length);
        return;
    }
    const std::string received = Bytes(command, kFrameLength);
    if (faults_.writeErrors.count(number) != 0) {
        Say(prefix + received + " -> erreur d'écriture");
        Complete(urb, -EPROTO, 0);
        return;
    }
    if (faults_.stalledWrites.count(number) != 0) {
        Say(prefix + received + " -> STALL, 0x02 arrêté");
        Stall(urb);
        return;
    }

    const std::uint8_t outputs = static_cast<std::uint8_t>(~command[2] >> 4) & 0x0F;
    std::string line = prefix + received + " -> sorties:";
    for (int k = 0; k < 4; ++k) {
        line += " " + std::to_string(k + 1) + ((outputs >> k) & 1 ? "=on" : "=off");
    }
    const std::uint8_t reply[kFrameLength] = {
        command[0], command[1], command[2], static_cast<std::uint8_t>(number),
        outputs,    0xA5,       0x5A,       static_cast<std::uint8_t>(~number),
    };
    // A short reply leaves the command's header out, so that what it puts into the host's
    // buffer cannot pass for a command.
    const bool isShort = faults_.shortReplies.count(number) != 0;
    const std::uint8_t* first = isShort ? reply + 3 : reply;
    const std::size_t length = isShort ? kShortReplyLength : kFrameLength;
    std::vector<std::uint8_t> answer;
    if (faults_.noReply) {
        line += "; réponse: aucune";
    } else {
        answer.assign(first, first + length);
        line += "; réponse: " + Bytes(first, length) + (isShort ? " (courte)" : "");
        if (faults_.replyDelayMs > 0) {
            line += " dans " + std::to_string(faults_.replyDelayMs) + " ms";
        }
    }
    Say(line);
    Complete(urb, 0, static_cast<int>(kFrameLength));
    // A command replaces any reply still waiting, ready or not.
    reply_.clear();
    if (answer.empty()) {
        return;
    }
    auto ready = [this, number, answer = std::move(answer)] {
        if (number == commands_) {
            reply_ = answer;
            replyNumber_ = number;
            SendReply();
        }
    };
    if (faults_.replyDelayMs > 0) {
        After(faults_.replyDelayMs, std::move(ready));  // reads are NAKed meanwhile
    } else {
        ready();
    }
}

void OutputModule::SendReply() {
    if (reply_.empty() || !IsHeld(kReplyEndpoint)) {
        return;
    }
    if (faults_.stalledReads.count(replyNumber_) != 0) {
        Urb urb;
        TakeHeld(kReplyEndpoint, urb);
        Say("réponse " + std::to_string(replyNumber_) + ": STALL, 0x81 arrêté");
        reply_.clear();
        Stall(urb);
        return;
    }
    // The reply is one packet: it ends a read when it is short or fills it, and overflows one
    // with less room than it needs.
    SendPacket(kReplyEndpoint, reply_.data(), reply_.size());
    reply_.clear();
    if (++replies_ == faults_.unplugAfter) {
        UnplugNow();
    }
}

}  // namespace pelvane::tools
