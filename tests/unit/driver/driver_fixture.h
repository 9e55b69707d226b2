// A fixture that runs the generic driver on a simulated host holding one module, and reaches it
// only through the Windows calls, as the library does.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <pelvane/winapi_testing.h>

#include <gtest/gtest.h>

#include "driver_testing.h"
#include "simulated_host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::driver {

// The driver's interface class and codes, written out here so that a slip in the driver's own
// copy shows.
inline constexpr GUID kDriverClass = {
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};
inline constexpr DWORD kQueryDriverInfo = 0x8094206C;
inline constexpr DWORD kQueryDescriptor = 0x80942006;
inline constexpr DWORD kApplyConfiguration = 0x80942024;
inline constexpr DWORD kBindEndpoint = 0x80942078;

// How an overlapped request ended.
struct Outcome {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    bool pending = false;  // the call left it under way
};

inline std::vector<std::byte> Bytes(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

// An 8-byte DescriptorQuery.
inline std::vector<std::byte> DescriptorQuery(std::uint32_t recipient, std::uint8_t type,
                                              std::uint8_t index = 0, std::uint16_t language = 0) {
    return Bytes({recipient & 0xFF, recipient >> 8 & 0xFF, recipient >> 16 & 0xFF, recipient >> 24,
                  type, index, language & 0xFFu, unsigned{language} >> 8});
}

struct Entry {
    std::uint16_t interfaceNumber = 0;
    std::uint16_t alternateSetting = 0;
    std::uint32_t maxTransferSize = 8;
};

// A 260-byte ConfigurationRequest; `count` is written as given, whatever the entries.
inline std::vector<std::byte> ConfigurationRecord(std::uint16_t index, std::uint16_t count,
                                                  const std::vector<Entry>& entries) {
    std::vector<std::byte> record(260);
    auto put16 = [&](std::size_t at, unsigned value) {
        record[at] = static_cast<std::byte>(value & 0xFF);
        record[at + 1] = static_cast<std::byte>(value >> 8 & 0xFF);
    };
    put16(0, index);
    put16(2, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 4 + 8 * i;
        put16(at, entries[i].interfaceNumber);
        put16(at + 2, entries[i].alternateSetting);
        put16(at + 4, entries[i].maxTransferSize & 0xFFFF);
        put16(at + 6, entries[i].maxTransferSize >> 16);
    }
    return record;
}

inline std::vector<std::byte> ModuleConfiguration() {
    return ConfigurationRecord(0, 1, {{}});
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_shared<SimulatedHost>();
        module_ = host_->AddDevice("sim-module", ModuleDescriptors());
        ASSERT_NE(module_, nullptr);
        testing::InstallHost(host_);
    }

    void TearDown() override {
        for (HANDLE handle : handles_) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        handles_.clear();
        // A handle's last request may still be letting go of it on the host's thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (testing::CountOpenInstances() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(testing::CountOpenInstances(), 0u);
        testing::ResetDriver();
        EXPECT_EQ(winapi::testing::CountOpen().total(), 0u);
    }

    // The device paths the driver offers now, in instance order.
    static std::vector<std::string> DevicePaths() {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&kDriverClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        if (set == INVALID_HANDLE_VALUE) {
            return paths;
        }
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kDriverClass, index, &data)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                break;
            }
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
            std::vector<std::byte> storage(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(
                SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
            paths.emplace_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    // A handle for overlapped I/O on the instance at `index`, closed at the end of the test;
    // INVALID_HANDLE_VALUE, with the last error kept, when it cannot be opened.
    HANDLE Open(std::size_t index = 0) {
        const std::vector<std::string> paths = DevicePaths();
        if (index >= paths.size()) {
            ADD_FAILURE() << "no instance " << index;
            return INVALID_HANDLE_VALUE;
        }
        return OpenPath(paths[index]);
    }

    HANDLE OpenPath(const std::string& path) {
        HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handles_.push_back(handle);
        }
        return handle;
    }

    void Close(HANDLE handle) {
        std::erase(handles_, handle);
        EXPECT_TRUE(CloseHandle(handle));
    }

    // Makes a request and waits for its end, failing the test after a generous bound.
    template <typename Start>
    static Outcome Run(HANDLE handle, Start start) {
        Outcome outcome;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (start(&overlapped, &bytes)) {
            outcome.bytes = bytes;
        } else {
            outcome.error = GetLastError();
            if (outcome.error == ERROR_IO_PENDING) {
                outcome.pending = true;
                if (WaitForSingleObject(overlapped.hEvent, 10000) == WAIT_TIMEOUT) {
                    ADD_FAILURE() << "the request did not end";
                    CancelIo(handle);
                }
                outcome.error = GetOverlappedResult(handle, &overlapped, &bytes, TRUE)
                                    ? ERROR_SUCCESS
                                    : GetLastError();
                outcome.bytes = bytes;
            }
        }
        CloseHandle(overlapped.hEvent);
        return outcome;
    }

    static Outcome Control(HANDLE handle, DWORD code, std::vector<std::byte> input,
                           void* output = nullptr, DWORD outputLength = 0) {
        return Run(handle, [&](OVERLAPPED* overlapped, DWORD* bytes) {
            return DeviceIoControl(handle, code, input.empty() ? nullptr : input.data(),
                                   static_cast<DWORD>(input.size()), output, outputLength, bytes,
                                   overlapped);
        });
    }

    static Outcome Configure(HANDLE handle) {
        return Control(handle, kApplyConfiguration, ModuleConfiguration());
    }

    static Outcome Bind(HANDLE handle, std::uint8_t endpoint) {
        return Control(handle, kBindEndpoint, Bytes({endpoint}));
    }

    static Outcome Write(HANDLE handle, const void* data, DWORD length) {
        return Run(handle, [&](OVERLAPPED* overlapped, DWORD* bytes) {
            return WriteFile(handle, data, length, bytes, overlapped);
        });
    }

    static Outcome Read(HANDLE handle, void* data, DWORD length) {
        return Run(handle, [&](OVERLAPPED* overlapped, DWORD* bytes) {
            return ReadFile(handle, data, length, bytes, overlapped);
        });
    }

    // An overlapped request with an event of its own, manual-reset unless asked, closed with it.
    struct Request {
        explicit Request(BOOL manualReset = TRUE) {
            overlapped.hEvent = CreateEventA(nullptr, manualReset, FALSE, nullptr);
        }
        ~Request() { EXPECT_TRUE(CloseHandle(overlapped.hEvent)); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        // Starts a read or a write that must be left under way.
        ::testing::AssertionResult StartRead(HANDLE handle, void* data, DWORD length) {
            return UnderWay(ReadFile(handle, data, length, &bytes, &overlapped));
        }
        ::testing::AssertionResult StartWrite(HANDLE handle, const void* data, DWORD length) {
            return UnderWay(WriteFile(handle, data, length, &bytes, &overlapped));
        }

        // Waits for the end and checks it: success, or a failure with `error`.
        void ExpectEnd(HANDLE handle, DWORD error) {
            const BOOL ok = GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
            const DWORD left = GetLastError();
            if (error == ERROR_SUCCESS) {
                EXPECT_TRUE(ok);
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(left, error);
            }
        }

        OVERLAPPED overlapped{};
        DWORD bytes = 0;

    private:
        static ::testing::AssertionResult UnderWay(BOOL ended) {
            if (ended) {
                return ::testing::AssertionFailure() << "the request ended at once";
            }
            if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
                return ::testing::AssertionFailure() << "the request failed with " << error;
            }
            return ::testing::AssertionSuccess();
        }
    };

    // The library's arrangement: one handle configures, one is bound to each endpoint.
    struct Pipes {
        HANDLE device = INVALID_HANDLE_VALUE;
        HANDLE reply = INVALID_HANDLE_VALUE;    // bound to 0x81
        HANDLE command = INVALID_HANDLE_VALUE;  // bound to 0x02
    };

    Pipes OpenPipes() {
        Pipes pipes;
        pipes.device = Open();
        EXPECT_EQ(Configure(pipes.device).error, ERROR_SUCCESS);
        pipes.reply = Open();
        EXPECT_EQ(Bind(pipes.reply, 0x81).error, ERROR_SUCCESS);
        pipes.command = Open();
        EXPECT_EQ(Bind(pipes.command, 0x02).error, ERROR_SUCCESS);
        return pipes;
    }

    std::shared_ptr<SimulatedHost> host_;
    std::shared_ptr<SimulatedDevice> module_;
    std::vector<HANDLE> handles_;
};

}  // namespace pelvane::driver
