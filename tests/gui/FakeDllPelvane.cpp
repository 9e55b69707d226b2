// The fake's three functions, with the names and C linkage of DllPelvane's.
#include "FakeDllPelvane.h"

#include "DllPelvane.h"

#include <stdexcept>

FakeDllPelvane Fake;

namespace {

// Throws the scripted text once, then forgets it.
void ThrowIfScripted(QString& message) {
    if (!message.isEmpty()) {
        const std::string text = message.toStdString();
        message.clear();
        throw std::runtime_error(text);
    }
}

}  // namespace

bool OpenPelvane(void) {
    Fake.Calls << QStringLiteral("Open");
    if (Fake.DuringOpen) {
        Fake.DuringOpen();
    }
    ThrowIfScripted(Fake.ThrowOnOpen);
    return Fake.OpenResult;
}

bool SendPelvane(OutputMask mask) {
    Fake.Calls << QStringLiteral("Send %1").arg(mask);
    ThrowIfScripted(Fake.ThrowOnSend);
    if (Fake.SendResults.empty()) {
        return true;
    }
    const bool result = Fake.SendResults.front();
    Fake.SendResults.pop_front();
    return result;
}

void ClosePelvane(void) {
    Fake.Calls << QStringLiteral("Close");
}
