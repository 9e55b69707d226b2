// The fake's three functions, with the names and C linkage of DllPelvane's.
#include "FakeDllPelvane.h"

#include "DllPelvane.h"

#include <stdexcept>

FakeDllPelvane Fake;

bool OpenPelvane(void) {
    Fake.Calls << QStringLiteral("Open");
    return Fake.OpenResult;
}

bool SendPelvane(OutputMask mask) {
    Fake.Calls << QStringLiteral("Send %1").arg(mask);
    if (!Fake.ThrowOnSend.isEmpty()) {
        const QString message = Fake.ThrowOnSend;
        Fake.ThrowOnSend.clear();
        throw std::runtime_error(message.toStdString());
    }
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
