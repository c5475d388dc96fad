// Helpers shared by the device-library tests that talk to the test driver.
#pragma once

#include <windows.h>
#include <ks.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "KsIrpTarget.h"
#include "TestKsDriver.h"

namespace kstest {

// {5C6B44F5-2A69-4C1B-9E0B-7C0A1E4B2D11}: a property set only the test driver knows.
DEFINE_GUID(KSPROPSETID_DevlibTest, 0x5C6B44F5L, 0x2A69, 0x4C1B, 0x9E, 0x0B, 0x7C, 0x0A, 0x1E, 0x4B, 0x2D, 0x11);

// Request bytes as the wire carries them: little-endian fields, GUIDs in their memory layout.
class Bytes {
public:
    Bytes& Guid(const GUID& g)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&g);
        data_.insert(data_.end(), p, p + sizeof(GUID));
        return *this;
    }
    Bytes& U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& Raw(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
        return *this;
    }
    Bytes& Property(const GUID& set, uint32_t id, uint32_t flags) { return Guid(set).U32(id).U32(flags); }
    operator std::vector<uint8_t>() const { return data_; }
    const std::vector<uint8_t>& Get() const { return data_; }

private:
    std::vector<uint8_t> data_;
};

inline std::vector<uint8_t> U32Value(uint32_t v)
{
    return Bytes().U32(v);
}

// A target whose handle the test opens.
class OpenTarget : public CKsIrpTarget {
public:
    void SetHandle(HANDLE handle) { m_handle = handle; }
    HANDLE& HandleVariable() { return m_handle; }
};

inline HANDLE OpenTestFilter(DWORD flags = FILE_FLAG_OVERLAPPED)
{
    return CreateFileW(testks::kUserPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, flags, NULL);
}

// Waits (in host time, bounded) until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs `call` on another thread while the driver pends its next request, then completes that
// request with `reply` and waits for `call` to return.
inline void RunPended(const std::function<void()>& call, const testks::Reply& reply)
{
    testks::PendNext(1);
    std::thread caller(call);
    bool pended = WaitUntil([] { return testks::PendingCount() == 1; });
    EXPECT_TRUE(pended);
    if (pended) {
        EXPECT_TRUE(testks::CompleteOldestPending(reply));
    }
    caller.join();
}

// The test driver loaded for each test, and a target on an opened filter.
class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        testks::Load();
        filter_.SetHandle(OpenTestFilter());
        ASSERT_NE(filter_.GetHandle(), INVALID_HANDLE_VALUE) << GetLastError();
        testks::TakeRequests();
    }
    void TearDown() override
    {
        filter_.Close();
        testks::Unload();
    }

    OpenTarget filter_;
};

}  // namespace kstest
