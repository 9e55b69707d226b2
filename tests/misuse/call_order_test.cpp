// The three exported functions called in every order: every sequence of a few calls, with and
// without a module, is checked step by step against what the link should hold open.
#include <gtest/gtest.h>

#include <pelvane/winapi_testing.h>

#include <memory>
#include <string>
#include <vector>

#include "DllPelvane.h"
#include "driver_testing.h"
#include "simulated_host.h"

namespace {

using pelvane::driver::SimulatedDevice;
using pelvane::driver::SimulatedHost;
using pelvane::winapi::testing::CountOpen;
using pelvane::winapi::testing::OpenCounts;

// A sequence of calls, one letter each: O = OpenPelvane, S = SendPelvane, C = ClosePelvane.
struct Sequence {
    std::string calls;
    bool modulePresent = true;
};

std::vector<Sequence> EverySequence(std::size_t length, bool modulePresent) {
    std::vector<Sequence> sequences{{"", modulePresent}};
    for (std::size_t step = 0; step < length; ++step) {
        std::vector<Sequence> longer;
        for (const Sequence& sequence : sequences) {
            for (char call : {'O', 'S', 'C'}) {
                longer.push_back({sequence.calls + call, modulePresent});
            }
        }
        sequences = std::move(longer);
    }
    return sequences;
}

std::vector<Sequence> AllSequences() {
    std::vector<Sequence> all = EverySequence(4, true);
    for (Sequence& sequence : EverySequence(3, false)) {
        all.push_back(std::move(sequence));
    }
    // Long runs of one call: repeating a call must not pile anything up.
    all.push_back({"OOOOOOOOOOS", true});
    all.push_back({"CCCCCCCCCCS", true});
    all.push_back({"SSSSSSSSSSO", true});
    all.push_back({"OCOCOCOCOCOS", true});
    return all;
}

class CallOrder : public ::testing::TestWithParam<Sequence> {
protected:
    void SetUp() override {
        host_ = std::make_shared<SimulatedHost>();
        host_->AddDevice("other", pelvane::driver::OtherDeviceDescriptors());
        if (GetParam().modulePresent) {
            module_ = host_->AddDevice("module", pelvane::driver::ModuleDescriptors());
        }
        pelvane::driver::testing::InstallHost(host_);
    }

    void TearDown() override {
        ClosePelvane();
        EXPECT_EQ(CountOpen(), OpenCounts{}) << "ClosePelvane left something open";
        if (module_) {
            EXPECT_FALSE(module_->IsOpen());
        }
        pelvane::driver::testing::ResetDriver();
    }

    std::shared_ptr<SimulatedHost> host_;
    std::shared_ptr<SimulatedDevice> module_;
};

TEST_P(CallOrder, EachCallDoesWhatTheLinkStateSays) {
    const Sequence& sequence = GetParam();
    bool bound = false;
    std::size_t sent = 0;
    for (std::size_t step = 0; step < sequence.calls.size(); ++step) {
        SCOPED_TRACE("call " + std::to_string(step + 1) + " of " + sequence.calls);
        switch (sequence.calls[step]) {
            case 'O':
                // A further opening repeats its requests on the handles already held.
                bound = sequence.modulePresent;
                EXPECT_EQ(OpenPelvane(), bound);
                break;
            case 'S':
                EXPECT_EQ(SendPelvane(static_cast<OutputMask>(step)), bound);
                sent += bound ? 1 : 0;
                break;
            case 'C':
                ClosePelvane();
                bound = false;
                break;
        }
        // Open: the module's own handle and one per pipe, each with its request event.
        OpenCounts expected;
        if (bound) {
            expected.files = 3;
            expected.events = 3;
        }
        EXPECT_EQ(CountOpen(), expected);
        if (module_) {
            EXPECT_EQ(module_->IsOpen(), bound);
            EXPECT_EQ(module_->WritesSubmitted(), sent) << "a command reached the module unasked";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CallOrder, ::testing::ValuesIn(AllSequences()),
                         [](const ::testing::TestParamInfo<Sequence>& param) {
                             std::string name =
                                 param.param.calls.empty() ? "none" : param.param.calls;
                             return name + (param.param.modulePresent ? "" : "_NoModule");
                         });

}  // namespace
