// The default USB host: for now a machine without USB, which has no devices to offer.
#include "default_host.h"

namespace pelvane::driver {
namespace {

class NoUsbHost : public UsbHost {
public:
    std::vector<std::string> ListDevices() override { return {}; }
    DWORD Open(const std::string&, std::shared_ptr<UsbDevice>&) override {
        return ERROR_FILE_NOT_FOUND;
    }
};

}  // namespace

std::shared_ptr<UsbHost> CreateDefaultHost() {
    return std::make_shared<NoUsbHost>();
}

}  // namespace pelvane::driver
