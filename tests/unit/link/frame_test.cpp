// The command frame as the module receives it, and how SendPelvane and ExchangeFrame handle
// writes and replies that go wrong (every transfer ends during its call here).
#include "link_fixture.h"

#include <ostream>

namespace pelvane::link::testing {
namespace {

struct MaskCase {
    OutputMask mask;
    int outputByte;
};

void PrintTo(const MaskCase& maskCase, std::ostream* out) {
    *out << "mask 0x" << std::hex << int{maskCase.mask};
}

class FrameLayout : public LinkTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(FrameLayout, FirstCommandCarriesTheOutputsAndZeros) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());

    EXPECT_TRUE(SendPelvane(GetParam().mask));

    ASSERT_EQ(module->Written().size(), 1u);
    EXPECT_EQ(module->Written()[0], Bytes({0x55, 0xAA, GetParam().outputByte, 0, 0, 0, 0, 0}));
}

// Bits 4 to 7 of a mask never reach the frame.
INSTANTIATE_TEST_SUITE_P(Masks, FrameLayout,
                         ::testing::Values(MaskCase{0x0, 0xFF}, MaskCase{0x1, 0xEF},
                                           MaskCase{0x2, 0xDF}, MaskCase{0x4, 0xBF},
                                           MaskCase{0x5, 0xAF}, MaskCase{0x8, 0x7F},
                                           MaskCase{0xF, 0x0F}, MaskCase{0xF5, 0xAF},
                                           MaskCase{0xF0, 0xFF}));

using Exchanges = LinkTest;

TEST_F(Exchanges, NextCommandCarriesTheLastReplysTail) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges({Exchange::Reply(Bytes({1, 2, 3, 4, 5, 6, 7, 8}))});

    ASSERT_TRUE(SendPelvane(0x5));
    EXPECT_EQ(FrameBufferBytes(), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(SendPelvane(0x0));

    ASSERT_EQ(module->Written().size(), 2u);
    EXPECT_EQ(module->Written()[1], Bytes({0x55, 0xAA, 0xFF, 4, 5, 6, 7, 8}));
}

// Each case scripts the module's first exchanges; the default afterwards is an echo.
struct ExchangeCase {
    const char* name;
    std::vector<Exchange> steps;
    bool sent;
    std::size_t writes;
    std::size_t reads;
};

void PrintTo(const ExchangeCase& exchangeCase, std::ostream* out) {
    *out << exchangeCase.name;
}

class ExchangeOutcome : public LinkTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeOutcome, SendRetriesOnceAndReportsTheResult) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges(GetParam().steps);

    EXPECT_EQ(SendPelvane(0x4), GetParam().sent);

    EXPECT_EQ(module->WritesSubmitted(), GetParam().writes);
    EXPECT_EQ(module->ReadsSubmitted(), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ExchangeOutcome,
    ::testing::Values(
        ExchangeCase{"FirstAttemptSucceeds", {Exchange::Echo()}, true, 1, 1},
        // A short write fails the exchange before any read is made.
        ExchangeCase{"ShortWriteThenEcho", {Exchange::ShortWrite(5)}, true, 2, 1},
        ExchangeCase{
            "TwoShortWrites", {Exchange::ShortWrite(5), Exchange::ShortWrite(7)}, false, 2, 0},
        ExchangeCase{"WriteErrorThenEcho", {Exchange::WriteError(ERROR_GEN_FAILURE)}, true, 2, 1},
        ExchangeCase{"TwoWriteErrors",
                     {Exchange::WriteError(ERROR_GEN_FAILURE), Exchange::WriteError(ERROR_CRC)},
                     false,
                     2,
                     0},
        ExchangeCase{"ShortReplyThenEcho", {Exchange::ShortReply(4)}, true, 2, 2},
        ExchangeCase{
            "TwoShortReplies", {Exchange::ShortReply(4), Exchange::ShortReply(7)}, false, 2, 2}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(Exchanges, RetryRewritesTheHeaderOverAShortReply) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges({Exchange::Reply(Bytes({0x11, 0x22, 0x33, 0x44})), Exchange::Echo()});

    EXPECT_TRUE(SendPelvane(0x2));

    // The four reply bytes replaced bytes 0 to 3; the retry writes bytes 0 to 2 again, so only
    // byte 3 keeps what the short reply left.
    ASSERT_EQ(module->Written().size(), 2u);
    EXPECT_EQ(module->Written()[0], Bytes({0x55, 0xAA, 0xDF, 0, 0, 0, 0, 0}));
    EXPECT_EQ(module->Written()[1], Bytes({0x55, 0xAA, 0xDF, 0x44, 0, 0, 0, 0}));
}

TEST_F(Exchanges, ShortWriteMakesNoRead) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    module->QueueExchanges({Exchange::ShortWrite(3)});

    EXPECT_FALSE(ExchangeFrame(FrameBuffer));

    EXPECT_EQ(module->WritesSubmitted(), 1u);
    EXPECT_EQ(module->ReadsSubmitted(), 0u);
}

TEST_F(Exchanges, ReadErrorFailsTheExchange) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    // The module leaves once the command is written, so the read fails.
    module->UnplugAfterTransfers(1);

    EXPECT_FALSE(ExchangeFrame(FrameBuffer));

    EXPECT_EQ(module->WritesSubmitted(), 1u);
    EXPECT_FALSE(module->Plugged());
}

TEST_F(Exchanges, SendWithNothingOpenFailsAtOnceButWritesTheHeader) {
    auto module = AddModule();
    FrameBuffer[3] = 0x33;

    EXPECT_FALSE(SendPelvane(0x8));

    EXPECT_EQ(FrameBufferBytes(), Bytes({0x55, 0xAA, 0x7F, 0x33, 0, 0, 0, 0}));
    EXPECT_EQ(module->WritesSubmitted(), 0u);
}

TEST_F(Exchanges, SendAfterCloseFails) {
    auto module = AddModule();
    ASSERT_TRUE(OpenPelvane());
    ClosePelvane();

    EXPECT_FALSE(SendPelvane(0x1));
    EXPECT_EQ(module->WritesSubmitted(), 0u);
}

}  // namespace
}  // namespace pelvane::link::testing
