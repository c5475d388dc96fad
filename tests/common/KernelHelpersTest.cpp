/*
 * Checks the driver's kernel helpers against simulated Windows versions and a captured trace. A
 * test selects a system or sets the trace flags, calls a helper, and then looks at the driver's
 * global settings, at the bytes in a buffer or at the lines the helper printed. The trace sink,
 * the selected system and DriverTraceFlags are shared by the whole process, so the fixture clears
 * the sink before each test and puts the other two back afterwards.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Trace.h"

namespace {

class KernelHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::TraceSink::Instance().Clear();
        savedFlags_ = DriverTraceFlags;
    }
    void TearDown() override {
        DriverTraceFlags = savedFlags_;
        sim::OsProfile::ResetForTest();
    }

    // Returns the driver's own trace lines without their prefix and skips whatever else the sink
    // holds. Calling rfind with position 0 looks for the prefix at the start of the line only.
    static std::vector<std::string> DriverLines() {
        std::vector<std::string> lines;
        for (const auto& l : sim::TraceSink::Instance().Lines())
            if (l.rfind("DbgPrint: UsbAudio: ", 0) == 0) lines.push_back(l.substr(strlen("DbgPrint: UsbAudio: ")));
        return lines;
    }

private:
    ULONG savedFlags_ = 0;
};

TEST_F(KernelHelpersTest, AllocationSettingsFollowTheOsVersion) {
    struct Case {
        sim::OsVersion os;
        POOL_TYPE pool;
        ULONG lookasideFlags;
        ULONG priority;
    };
    // The first three systems expect the plain pool and no extra flags. The later three expect the
    // Nx pool, and their priority is the same 16 with 0x40000000 added.
    const Case cases[] = {
        {sim::OsVersion::WinXP, NonPagedPool, 0, 16},   // no RtlIsNtDdiVersionAvailable: PsGetVersion decides
        {sim::OsVersion::Vista, NonPagedPool, 0, 16},
        {sim::OsVersion::Win7, NonPagedPool, 0, 16},
        {sim::OsVersion::Win8, NonPagedPoolNx, 0x200, 0x40000010},
        {sim::OsVersion::Win81, NonPagedPoolNx, 0x200, 0x40000010},
        {sim::OsVersion::Win10, NonPagedPoolNx, 0x200, 0x40000010},
    };
    // Each start re-evaluates: alternate so a stale value would show.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(sim::OsProfile::Info(c.os).name);
            sim::OsProfile::Select(c.os);
            EXPECT_EQ(SelectAllocationSettings(), c.pool == NonPagedPoolNx ? TRUE : FALSE);
            EXPECT_EQ(DriverPoolType, c.pool);
            EXPECT_EQ(LookasideFlags, c.lookasideFlags);
            EXPECT_EQ(MdlMappingPriority, c.priority);
        }
    }
}

// Every running system against the thresholds the driver asks about; Windows XP answers through
// its version numbers, the others through RtlIsNtDdiVersionAvailable.
TEST_F(KernelHelpersTest, OsVersionThresholdsOnEveryProfile) {
    struct Threshold {
        ULONG ntddi;
        ULONG major;
        ULONG minor;
    };
    // Each threshold names one version twice, as an NTDDI value and as major and minor numbers, so
    // either way of asking must give the same answer. Windows XP is 5.1, which meets 5.1 but not
    // 5.2.
    const Threshold xp{NTDDI_WINXP, 5, 1}, server2003{NTDDI_WS03, 5, 2}, win8{NTDDI_WIN8, 6, 2},
        win81{NTDDI_WINBLUE, 6, 3};
    struct Case {
        sim::OsVersion os;
        BOOLEAN atLeastXp, atLeastServer2003, atLeastWin8, atLeastWin81;
    };
    const Case cases[] = {
        {sim::OsVersion::WinXP, TRUE, FALSE, FALSE, FALSE},
        {sim::OsVersion::Vista, TRUE, TRUE, FALSE, FALSE},
        {sim::OsVersion::Win7, TRUE, TRUE, FALSE, FALSE},
        {sim::OsVersion::Win8, TRUE, TRUE, TRUE, FALSE},
        {sim::OsVersion::Win81, TRUE, TRUE, TRUE, TRUE},
        {sim::OsVersion::Win10, TRUE, TRUE, TRUE, TRUE},
    };
    auto ask = [](const Threshold& t) { return IsOsVersionAtLeast(t.ntddi, t.major, t.minor); };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::OsProfile::Info(c.os).name);
        sim::OsProfile::Select(c.os);
        EXPECT_EQ(ask(xp), c.atLeastXp);
        EXPECT_EQ(ask(server2003), c.atLeastServer2003);
        EXPECT_EQ(ask(win8), c.atLeastWin8);
        EXPECT_EQ(ask(win81), c.atLeastWin81);
    }
}

TEST_F(KernelHelpersTest, SafeCopyCopiesNothingWhenTheDestinationIsShort) {
    struct Case {
        const char* name;
        ULONG dstLength;
        ULONG srcLength;
        bool copied;
    };
    // A destination of 7 for 8 bytes must get nothing at all, not the first 7. Copying 0 bytes
    // into 0 counts as a success and must not be traced.
    const Case cases[] = {
        {"one byte short", 7, 8, false},
        {"exact", 8, 8, true},
        {"room to spare", 16, 8, true},
        {"nothing to copy", 0, 0, true},
    };
    const UCHAR source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (bool move : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(move ? "move: " : "copy: ") + c.name);
            sim::TraceSink::Instance().Clear();
            UCHAR dst[16];
            // The real array is 16 bytes whatever length is passed, so a write beyond the stated
            // length lands in the 0xEE filling and shows up in the loop below.
            memset(dst, 0xEE, sizeof(dst));
            if (move)
                SafeMoveMemory(dst, c.dstLength, source, c.srcLength);
            else
                SafeCopyMemory(dst, c.dstLength, source, c.srcLength);
            for (ULONG i = 0; i < sizeof(dst); ++i) {
                UCHAR want = (c.copied && i < c.srcLength) ? source[i] : 0xEE;
                ASSERT_EQ(dst[i], want) << "byte " << i;
            }
            // A refused copy leaves exactly one trace line; clearing the sink for each case keeps
            // earlier lines out of the count.
            EXPECT_EQ(DriverLines().size(), c.copied ? 0u : 1u);
        }
    }
}

TEST_F(KernelHelpersTest, SafeMoveHandlesOverlap) {
    UCHAR buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SafeMoveMemory(buffer, 8, buffer + 2, 8);   // down, as the isochronous IN packets are packed
    const UCHAR down[10] = {2, 3, 4, 5, 6, 7, 8, 9, 8, 9};
    EXPECT_EQ(memcmp(buffer, down, 10), 0);
    // Here the destination lies above the source, so a plain forward byte copy would overwrite
    // bytes before reading them and repeat 2, 3 through the buffer. The 8 bytes from offset 2 end
    // exactly at the end of the array.
    SafeMoveMemory(buffer + 2, 8, buffer, 8);   // and up
    const UCHAR up[10] = {2, 3, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(memcmp(buffer, up, 10), 0);
}

TEST_F(KernelHelpersTest, DumpAudioBytesWritesSixteenPerLineThenTheRest) {
    DriverTraceFlags |= TRACE_FLAG_VERBOSE;
    UCHAR data[35];
    // The values wrap after 0xFF, so byte 16 is 0x00 and byte 34 is 0x12. The 35 bytes split into
    // two full lines of 16 and a rest of 3.
    for (int i = 0; i < 35; ++i) data[i] = (UCHAR)(0xF0 + i);
    DumpAudioBytes(data, sizeof(data));
    std::vector<std::string> lines = DriverLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff");
    EXPECT_EQ(lines[1], "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(lines[2], "0x10,0x11,0x12,");

    sim::TraceSink::Instance().Clear();
    UCHAR fifteen[15];
    memset(fifteen, 0xAB, sizeof(fifteen));
    DumpAudioBytes(fifteen, sizeof(fifteen));
    lines = DriverLines();
    ASSERT_EQ(lines.size(), 1u);
    // Fewer than 16 bytes use the rest format, five characters for each byte as in "0xab,", which
    // makes 75.
    EXPECT_EQ(lines[0].size(), 15u * 5);

    sim::TraceSink::Instance().Clear();
    // 32 is an exact multiple of 16, so no third line for a rest may appear.
    DumpAudioBytes(data, 32);
    EXPECT_EQ(DriverLines().size(), 2u);
    // The sink is not cleared in between, so a count that stays at 2 shows that a null buffer
    // prints nothing.
    DumpAudioBytes(NULL, 16);
    EXPECT_EQ(DriverLines().size(), 2u);
}

TEST_F(KernelHelpersTest, DumpIsSilentBelowTheVerboseLevel) {
    // Sets the flags outright and does not add to them, so a verbose flag that was already on
    // cannot make the dump print.
    DriverTraceFlags = TRACE_FLAGS_DEFAULT;
    UCHAR data[20] = {};
    DumpAudioBytes(data, sizeof(data));
    EXPECT_TRUE(DriverLines().empty());
}

}  // namespace
