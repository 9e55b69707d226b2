// The emulated output module: takes 8-byte commands on endpoint 0x02, keeps the state of its
// four outputs, answers each command on endpoint 0x81, and misbehaves on request.
#pragma once

#include "usbfs_device.h"

#include <set>

namespace pelvane::tools {

struct ModuleFaults {
    bool noReply = false;
    std::set<unsigned> shortReplies;   // command numbers, from 1
    std::set<unsigned> writeErrors;    // command numbers, from 1
    std::set<unsigned> stalledWrites;  // command numbers, from 1
    std::set<unsigned> stalledReads;   // numbers of the commands whose reply stalls instead
    unsigned unplugAfter = 0;          // replies sent before it leaves; 0 = stays
    int unplugAtMs = -1;               // leaves this long after the first command; -1 = stays
    unsigned replyDelayMs = 0;         // each reply is ready this long after its command
    bool kernelDriver = false;         // interface 0 bound to a kernel driver at first
    unsigned controlDelayMs = 0;       // each control transfer is answered this long after
    bool unwritable = false;           // its node is read-only for the command
    int settingError = 0;              // selecting interface 0's setting fails: an errno
    UnplugEnd unplugEnd = UnplugEnd::NoDevice;  // how a transfer under way ends at the unplug
    int unplugErrno = 0;                        // for UnplugEnd::TransferError
};

class OutputModule : public UsbfsDevice {
public:
    // With `namedInReports`, each line it reports ends with its place, to tell several apart.
    OutputModule(UMockdevTestbed* testbed, int address, int port, ModuleFaults faults,
                 bool namedInReports = false);

    // The module's descriptors: a device with one configuration, interface 0 and its two
    // interrupt endpoints.
    static std::vector<std::uint8_t> Descriptors();

protected:
    void OnTransfer(Urb urb) override;

private:
    void TakeCommand(Urb urb);
    // Sends the reply waiting, if any, as one packet into the read held on 0x81, if any.
    void SendReply();
    void Say(const std::string& line) const;

    const ModuleFaults faults_;
    const std::string tag_;  // appended to each line it reports
    unsigned commands_ = 0;
    unsigned replies_ = 0;
    std::vector<std::uint8_t> reply_;  // ready to be read; empty when there is none
    unsigned replyNumber_ = 0;         // the command that reply_ answers
};

// Another device on the bus, with no endpoints: listed and openable, but not the module.
std::vector<std::uint8_t> OtherDeviceDescriptors();

}  // namespace pelvane::tools
