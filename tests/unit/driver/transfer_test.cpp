// Reads and writes on bound handles, completed at once by the simulated module: the exchange of
// a command and its reply, short and failed transfers, limits, and cancellation.
#include "driver_fixture.h"

#include <array>

namespace pelvane::driver {
namespace {

class TransferTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        pipes_ = OpenPipes();
    }

    Pipes pipes_;
};

const std::array<std::byte, 8> kCommand = {std::byte{0x55}, std::byte{0xAA}, std::byte{0xBF}};

TEST_F(TransferTest, ACommandAndItsEchoCompleteAtOnce) {
    const Outcome written = Write(pipes_.command, kCommand.data(), 8);
    EXPECT_EQ(written.error, ERROR_SUCCESS);
    EXPECT_EQ(written.bytes, 8u);
    EXPECT_FALSE(written.pending);
    std::array<std::byte, 8> reply{};
    const Outcome read = Read(pipes_.reply, reply.data(), 8);
    EXPECT_EQ(read.error, ERROR_SUCCESS);
    EXPECT_EQ(read.bytes, 8u);
    EXPECT_FALSE(read.pending);
    EXPECT_EQ(reply, kCommand);
    EXPECT_EQ(module_->Written(), (std::vector<std::vector<std::byte>>{
                                      std::vector<std::byte>(kCommand.begin(), kCommand.end())}));
}

TEST_F(TransferTest, ScriptedFaultsReachTheCaller) {
    module_->QueueExchanges({Exchange::ShortReply(3), Exchange::WriteError(ERROR_CRC),
                             Exchange::ShortWrite(5), Exchange::Reply(Bytes({1, 2, 3, 4}))});
    std::array<std::byte, 8> reply{};

    EXPECT_EQ(Write(pipes_.command, kCommand.data(), 8).bytes, 8u);
    const Outcome shortRead = Read(pipes_.reply, reply.data(), 8);
    EXPECT_EQ(shortRead.error, ERROR_SUCCESS);
    EXPECT_EQ(shortRead.bytes, 3u);

    const Outcome failed = Write(pipes_.command, kCommand.data(), 8);
    EXPECT_EQ(failed.error, ERROR_CRC);
    EXPECT_EQ(failed.bytes, 0u);

    const Outcome shortWrite = Write(pipes_.command, kCommand.data(), 8);
    EXPECT_EQ(shortWrite.error, ERROR_SUCCESS);
    EXPECT_EQ(shortWrite.bytes, 5u);

    EXPECT_EQ(Write(pipes_.command, kCommand.data(), 8).bytes, 8u);
    const Outcome scripted = Read(pipes_.reply, reply.data(), 8);
    EXPECT_EQ(scripted.bytes, 4u);
    EXPECT_EQ(reply[3], std::byte{4});
}

TEST_F(TransferTest, AReplyLongerThanTheReadOverflowsIt) {
    module_->QueueExchanges({Exchange::Reply(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}))});
    std::array<std::byte, 8> reply{};

    EXPECT_EQ(Write(pipes_.command, kCommand.data(), 8).bytes, 8u);
    const Outcome read = Read(pipes_.reply, reply.data(), 8);

    EXPECT_EQ(read.error, ERROR_MORE_DATA);
}

TEST_F(TransferTest, TransfersLongerThanTheInterfaceAllowsAreRefused) {
    std::array<std::byte, 9> nine{};
    EXPECT_EQ(Write(pipes_.command, nine.data(), 9).error, ERROR_BAD_LENGTH);
    EXPECT_EQ(Read(pipes_.reply, nine.data(), 9).error, ERROR_BAD_LENGTH);
    EXPECT_EQ(module_->WritesSubmitted(), 0u);
    EXPECT_EQ(module_->ReadsSubmitted(), 0u);
}

TEST_F(TransferTest, AReadWithNoReplyEndsAbortedAfterCancelIo) {
    module_->SetExchange(Exchange::NoReply());
    ASSERT_EQ(Write(pipes_.command, kCommand.data(), 8).error, ERROR_SUCCESS);

    std::array<std::byte, 8> reply{};
    {
        Request request(FALSE);
        ASSERT_TRUE(request.StartRead(pipes_.reply, reply.data(), 8));
        EXPECT_EQ(WaitForSingleObject(request.overlapped.hEvent, 20), WAIT_TIMEOUT);

        EXPECT_TRUE(CancelIo(pipes_.reply));
        request.ExpectEnd(pipes_.reply, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(request.bytes, 0u);
    }

    // The next exchange is not disturbed by the cancelled read.
    module_->SetExchange(Exchange::Echo());
    ASSERT_EQ(Write(pipes_.command, kCommand.data(), 8).error, ERROR_SUCCESS);
    const Outcome read = Read(pipes_.reply, reply.data(), 8);
    EXPECT_EQ(read.error, ERROR_SUCCESS);
    EXPECT_EQ(reply, kCommand);
}

TEST_F(TransferTest, ClosingAHandleEndsItsReadUnderWay) {
    module_->SetExchange(Exchange::NoReply());
    std::array<std::byte, 8> reply{};
    Request request;
    ASSERT_TRUE(request.StartRead(pipes_.reply, reply.data(), 8));
    Close(pipes_.reply);
    EXPECT_EQ(WaitForSingleObject(request.overlapped.hEvent, 5000), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(nullptr, &request.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(TransferTest, AReplyWaitsForTheReadThatTakesIt) {
    // Two writes before any read: the replies are taken in order.
    std::array<std::byte, 8> second = kCommand;
    second[2] = std::byte{0x0F};
    ASSERT_EQ(Write(pipes_.command, kCommand.data(), 8).error, ERROR_SUCCESS);
    ASSERT_EQ(Write(pipes_.command, second.data(), 8).error, ERROR_SUCCESS);
    std::array<std::byte, 8> reply{};
    ASSERT_EQ(Read(pipes_.reply, reply.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(reply, kCommand);
    ASSERT_EQ(Read(pipes_.reply, reply.data(), 8).error, ERROR_SUCCESS);
    EXPECT_EQ(reply, second);
    EXPECT_EQ(module_->ReadsSubmitted(), 2u);
}

TEST_F(TransferTest, AReadUnderWayCompletesWhenTheCommandIsWritten) {
    std::array<std::byte, 8> reply{};
    Request request;
    ASSERT_TRUE(request.StartRead(pipes_.reply, reply.data(), 8));
    ASSERT_EQ(Write(pipes_.command, kCommand.data(), 8).error, ERROR_SUCCESS);
    request.ExpectEnd(pipes_.reply, ERROR_SUCCESS);
    EXPECT_EQ(request.bytes, 8u);
    EXPECT_EQ(reply, kCommand);
}

}  // namespace
}  // namespace pelvane::driver
