// Cancelling on one thread: CancelIo asks the driver to end the calling thread's requests on
// that handle only, and closing a handle cancels everything still under way on it.
#include "winapi_test.h"

#include <algorithm>

namespace pelvane::winapi::test {
namespace {

class CancelTest : public DeviceTest {
protected:
    void SetUp() override { driver.SetMode(fake::Mode::Keep); }

    bool WasCancelled(std::size_t kept) {
        const auto cancelled = driver.Cancelled();
        return std::find(cancelled.begin(), cancelled.end(), driver.Kept().at(kept).get()) !=
               cancelled.end();
    }

    BYTE buffer[8] = {};
};

TEST_F(CancelTest, CancelIoEndsTheRequestsOnThatHandleOnly) {
    HANDLE file = Open();
    HANDLE other = Open("dev1");
    Overlapped first, second, elsewhere;
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &first.record));
    ASSERT_FALSE(WriteFile(file, buffer, 8, nullptr, &second.record));
    ASSERT_FALSE(ReadFile(other, buffer, 8, nullptr, &elsewhere.record));

    EXPECT_TRUE(CancelIo(file));
    EXPECT_TRUE(WasCancelled(0));
    EXPECT_TRUE(WasCancelled(1));
    EXPECT_FALSE(WasCancelled(2));
    for (Overlapped* ov : {&first, &second}) {
        EXPECT_TRUE(ov->Signalled());
        ExpectResult(file, ov->record, FALSE, ERROR_OPERATION_ABORTED, 0);
    }
    ExpectRecorded(elsewhere.record, ERROR_IO_PENDING);

    driver.CompleteKept(2, ERROR_SUCCESS, 8);
    CloseHandle(file);
    CloseHandle(other);
}

TEST_F(CancelTest, ARequestThatHasEndedIsNotCancelled) {
    HANDLE file = Open();
    Overlapped done;
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &done.record));
    driver.CompleteKept(0, ERROR_SUCCESS, 8);
    EXPECT_TRUE(CancelIo(file));
    EXPECT_TRUE(driver.Cancelled().empty());
    ExpectResult(file, done.record, FALSE, ERROR_SUCCESS, 8);
    CloseHandle(file);
}

TEST_F(CancelTest, CancelIoDoesNotWaitForTheDriverToEndTheRequest) {
    driver.SetMode(fake::Mode::Keep, ERROR_SUCCESS, 0, /*cancelCompletes=*/false);
    HANDLE file = Open();
    Overlapped ov;
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &ov.record));
    EXPECT_TRUE(CancelIo(file));
    EXPECT_TRUE(WasCancelled(0));
    ExpectRecorded(ov.record, ERROR_IO_PENDING);
    // The transfer had moved a few bytes before the driver could stop it.
    driver.CompleteKept(0, ERROR_OPERATION_ABORTED, 3);
    ExpectResult(file, ov.record, TRUE, ERROR_OPERATION_ABORTED, 3);
    CloseHandle(file);
}

TEST_F(CancelTest, ClosingAHandleCancelsWhatIsUnderWayOnIt) {
    HANDLE file = Open();
    Overlapped first, second;
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &first.record));
    ASSERT_FALSE(DeviceIoControl(file, 1, buffer, 8, buffer, 8, nullptr, &second.record));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(WasCancelled(0));
    EXPECT_TRUE(WasCancelled(1));
    ExpectRecorded(first.record, ERROR_OPERATION_ABORTED);
    ExpectRecorded(second.record, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(first.Signalled());
    EXPECT_TRUE(second.Signalled());
    EXPECT_EQ(driver.FilesAlive(), 0);
}

TEST_F(CancelTest, TheDriverHearsOfTheCloseInsideCloseHandleWhenNothingIsUnderWay) {
    driver.SetMode(fake::Mode::AtOnce, ERROR_SUCCESS, 8);
    HANDLE file = Open();
    Overlapped ended;
    ASSERT_TRUE(ReadFile(file, buffer, 8, nullptr, &ended.record));
    EXPECT_EQ(driver.ClosedReports(), 0);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(driver.ClosedReports(), 1);
}

TEST_F(CancelTest, AClosedFileLivesUntilItsLastRequestHasEnded) {
    driver.SetMode(fake::Mode::Keep, ERROR_SUCCESS, 0, /*cancelCompletes=*/false);
    HANDLE file = Open();
    Overlapped first, second;
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &first.record));
    ASSERT_FALSE(ReadFile(file, buffer, 8, nullptr, &second.record));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(testing::CountOpen().files, 0u);  // the handle is gone at once
    EXPECT_EQ(driver.FilesAlive(), 1);          // the file is not
    EXPECT_EQ(driver.ClosedReports(), 0);
    driver.CompleteKept(0, ERROR_OPERATION_ABORTED, 0);
    EXPECT_EQ(driver.FilesAlive(), 1);
    EXPECT_EQ(driver.ClosedReports(), 0);
    driver.CompleteKept(1, ERROR_SUCCESS, 8);
    EXPECT_EQ(driver.FilesAlive(), 0);
    EXPECT_EQ(driver.ClosedReports(), 1);
    ExpectRecorded(second.record, ERROR_SUCCESS);
    EXPECT_EQ(second.record.InternalHigh, 8u);
    EXPECT_TRUE(second.Signalled());
}

}  // namespace
}  // namespace pelvane::winapi::test
