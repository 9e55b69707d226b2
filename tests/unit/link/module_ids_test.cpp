// The module's ids as link/ writes them agree with the build's one definition
// (cmake/ModuleIds.cmake), from which the udev rule, the package's trigger and pelvanectl's
// diagnosis are generated: a module with those ids is found and its interface claimed.
#include <gtest/gtest.h>

#include "link_fixture.h"

namespace pelvane::link::testing {
namespace {

TEST(ModuleIds, LinkConstantsAreTheBuildDefinition) {
    EXPECT_EQ(ModuleVendorId, PELVANE_MODULE_VENDOR_ID);
    EXPECT_EQ(ModuleProductId, PELVANE_MODULE_PRODUCT_ID);
}

class ModuleIdsOnTheBus : public LinkTest {};

TEST_F(ModuleIdsOnTheBus, TheDefinedInterfaceOfTheDefinedDeviceIsClaimed) {
    driver::DeviceShape shape;
    shape.vendor = PELVANE_MODULE_VENDOR_ID;
    shape.product = PELVANE_MODULE_PRODUCT_ID;
    shape.interfaceNumber = PELVANE_MODULE_INTERFACE;
    shape.endpoints = {{CommandEndpoint, driver::EndpointType::Interrupt, 8},
                       {ReplyEndpoint, driver::EndpointType::Interrupt, 8}};
    auto module = host_->AddDevice("module", driver::BuildDescriptors(shape));
    ASSERT_TRUE(FindModule());
    ASSERT_EQ(module->InterfacesSelected().size(), 1u);
    EXPECT_EQ(module->InterfacesSelected()[0].interfaceNumber, PELVANE_MODULE_INTERFACE);
}

}  // namespace
}  // namespace pelvane::link::testing
