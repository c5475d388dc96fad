/*
 * Checks the driver's kernel helpers against simulated Windows versions and a captured trace. Most
 * tests run a table of cases through one helper and compare status, reported size and buffer
 * contents, with SCOPED_TRACE naming the failing row. The fixture clears the trace sink before a
 * test and afterwards restores the driver's trace flags and the simulated system, since these are
 * process-wide and would leak into later tests.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/KernelHelpers.h"
#include "adapter/Trace.h"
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

    // Zeroes the whole request first, so fields a test does not set are null or 0. Node is set to
    // the all-ones value, which port class drivers read as no node.
    static PCPROPERTY_REQUEST Request(PVOID value, ULONG valueSize, PVOID instance = NULL, ULONG instanceSize = 0) {
        PCPROPERTY_REQUEST r;
        memset(&r, 0, sizeof(r));
        r.Value = value;
        r.ValueSize = valueSize;
        r.Instance = instance;
        r.InstanceSize = instanceSize;
        r.Node = ULONG(-1);
        return r;
    }

    // Keeps just the driver's own debug lines and strips their prefix, so other simulator trace
    // entries do not affect the counts. Searching backwards from position 0 makes rfind a
    // starts-with test.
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
    // From Windows 8 on, three settings change together: the non-executable pool, a lookaside flag
    // of 0x200 and a mapping priority with bit 0x40000000 added to 16. A mix of old and new values
    // fails the row.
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
        // Within a round the versions only rise; the start of the second round goes from Windows
        // 10 back to XP and so shows a setting that was raised but never lowered.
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
    // Each threshold carries the NTDDI value and the matching major and minor numbers, because the
    // helper has two ways to ask and both must give the same answer.
    struct Threshold {
        ULONG ntddi;
        ULONG major;
        ULONG minor;
    };
    const Threshold xp{NTDDI_WINXP, 5, 1}, server2003{NTDDI_WS03, 5, 2}, win8{NTDDI_WIN8, 6, 2},
        win81{NTDDI_WINBLUE, 6, 3};
    struct Case {
        sim::OsVersion os;
        BOOLEAN atLeastXp, atLeastServer2003, atLeastWin8, atLeastWin81;
    };
    // The XP row tests both parts of the number comparison: 5.1 against 5.2 is decided by the
    // minor number, 5.1 against 6.2 by the major one.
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

// A value size of 0 is a size query, answered with STATUS_BUFFER_OVERFLOW and the wanted size even
// if a buffer is present. Other failures in the table set the size to 0, so a caller cannot take
// the old size for bytes written.
TEST_F(KernelHelpersTest, ValidatePropertyRequestChecksExactSizes) {
    struct Case {
        const char* name;
        ULONG valueSize;       // what the request carries
        bool valueBuffer;
        ULONG instanceSize;
        ULONG wanted;
        ULONG minInstance;
        NTSTATUS status;
        ULONG valueSizeAfter;
    };
    // The match is exact in both directions: with 8 bytes wanted, 7 is too small and 9 is refused
    // as well, with a different status. The instance has only a minimum size.
    const Case cases[] = {
        {"size query", 0, false, 0, 8, 0, STATUS_BUFFER_OVERFLOW, 8},
        {"size query with a value buffer", 0, true, 0, 8, 0, STATUS_BUFFER_OVERFLOW, 8},
        {"short value", 7, true, 0, 8, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"short instance", 8, true, 3, 8, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"exact", 8, true, 4, 8, 4, STATUS_SUCCESS, 8},
        {"exact without a value buffer", 8, false, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"larger value", 9, true, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"no size wanted", 8, true, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR value[16] = {};
        UCHAR instance[8] = {};
        PCPROPERTY_REQUEST r = Request(c.valueBuffer ? value : NULL, c.valueSize,
                                       c.instanceSize ? instance : NULL, c.instanceSize);
        EXPECT_EQ(ValidatePropertyRequest(&r, c.wanted, c.minInstance), c.status);
        EXPECT_EQ(r.ValueSize, c.valueSizeAfter);
    }
    // The null request stands outside the table because the loop reads ValueSize back from the
    // request after the call.
    EXPECT_EQ(ValidatePropertyRequest(NULL, 4, 0), STATUS_INVALID_PARAMETER);
}

// The instance size alone would pass the minimum of 4; the null pointer has to be noticed
// separately.
TEST_F(KernelHelpersTest, ValidatePropertyRequestRefusesAClaimedButMissingInstance) {
    UCHAR value[4];
    PCPROPERTY_REQUEST r = Request(value, 4, NULL, 4);
    EXPECT_EQ(ValidatePropertyRequest(&r, 4, 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.ValueSize, 0u);
}

TEST_F(KernelHelpersTest, BasicSupportWritesAccessOrTheWholeDescription) {
    constexpr ULONG kAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG kVtI4 = 3;
    struct Case {
        const char* name;
        ULONG valueSize;
        ULONG type;
        NTSTATUS status;
        ULONG written;
    };
    // Two sizes matter: 4 bytes hold the access flags alone and 40 the full
    // KSPROPERTY_DESCRIPTION. 39 bytes therefore yield just 4, and 48 yield 40 with the rest left
    // alone.
    const Case cases[] = {
        {"3 bytes", 3, kVtI4, STATUS_BUFFER_TOO_SMALL, 0},
        {"4 bytes", 4, kVtI4, STATUS_SUCCESS, 4},
        {"39 bytes", 39, kVtI4, STATUS_SUCCESS, 4},
        {"40 bytes", 40, kVtI4, STATUS_SUCCESS, 40},
        {"48 bytes", 48, kVtI4, STATUS_SUCCESS, 40},
        {"40 bytes, no type", 40, PROPERTY_TYPE_NONE, STATUS_SUCCESS, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte in, so the value is not aligned; 0xEE marks bytes that must stay untouched.
        UCHAR storage[64];
        memset(storage, 0xEE, sizeof(storage));
        UCHAR* value = storage + 1;
        PCPROPERTY_REQUEST r = Request(value, c.valueSize);
        EXPECT_EQ(PropertyHandlerBasicSupport(&r, kAccess, c.type), c.status);
        EXPECT_EQ(r.ValueSize, c.written);
        // Starts at the reported count, so a byte written beyond what the helper claims fails the
        // test. For the 3-byte case it starts at 0: a refused request must leave the buffer
        // untouched.
        for (ULONG i = c.written; i < 48; ++i) ASSERT_EQ(value[i], 0xEE) << "byte " << i;
        if (c.written >= 4) {
            ULONG access;
            memcpy(&access, value, 4);
            EXPECT_EQ(access, kAccess);
        }
        if (c.written == 40) {
            KSPROPERTY_DESCRIPTION d;
            // Copied into a local structure because the value starts at an odd address and must
            // not be read through a typed pointer.
            memcpy(&d, value, sizeof(d));
            EXPECT_EQ(d.DescriptionSize, 40u);
            EXPECT_EQ(d.PropTypeSet.Flags, 0u);
            EXPECT_EQ(d.MembersListCount, 0u);
            EXPECT_EQ(d.Reserved, 0u);
            if (c.type == PROPERTY_TYPE_NONE) {
                EXPECT_EQ(d.PropTypeSet.Set, GUID{});
                EXPECT_EQ(d.PropTypeSet.Id, 0u);
            } else {
                EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
                EXPECT_EQ(d.PropTypeSet.Id, c.type);
            }
        }
    }
}

// Fixes the layout byte by byte, where the previous test reads it back through the structure. The
// access value 0x203 must appear as 03 02 00 00, followed by the size 40, the 16-byte type set,
// the type id 19 and three zero fields.
TEST_F(KernelHelpersTest, BasicSupportDescriptionBytesAreLittleEndianInOrder) {
    UCHAR value[40];
    PCPROPERTY_REQUEST r = Request(value, sizeof(value));
    ASSERT_EQ(PropertyHandlerBasicSupport(&r, 0x203, 19), STATUS_SUCCESS);
    const UCHAR expected[40] = {
        0x03, 0x02, 0, 0,   40, 0, 0, 0,
        0xA0, 0x9B, 0xE9, 0x97, 0xEA, 0xBD, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00,
        19, 0, 0, 0,   0, 0, 0, 0,
        0, 0, 0, 0,   0, 0, 0, 0,
    };
    EXPECT_EQ(memcmp(value, expected, sizeof(expected)), 0);
}

TEST_F(KernelHelpersTest, SafeCopyCopiesNothingWhenTheDestinationIsShort) {
    struct Case {
        const char* name;
        ULONG dstLength;
        ULONG srcLength;
        bool copied;
    };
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
            // The real array is 16 bytes even when the claimed length is 7, so an unwanted copy
            // shows up as changed bytes instead of running over the stack.
            UCHAR dst[16];
            memset(dst, 0xEE, sizeof(dst));
            if (move)
                SafeMoveMemory(dst, c.dstLength, source, c.srcLength);
            else
                SafeCopyMemory(dst, c.dstLength, source, c.srcLength);
            for (ULONG i = 0; i < sizeof(dst); ++i) {
                // Bytes past the source length must keep the fill value too, which catches a
                // helper that copies the destination length. With 16 and 8, bytes 8 to 15 stay
                // 0xEE.
                UCHAR want = (c.copied && i < c.srcLength) ? source[i] : 0xEE;
                ASSERT_EQ(dst[i], want) << "byte " << i;
            }
            // A refused copy returns no status here; its one trace line is the visible sign.
            EXPECT_EQ(DriverLines().size(), c.copied ? 0u : 1u);
        }
    }
}

// The two directions need opposite copy orders. Moving up by 2 front to back would overwrite bytes
// 2 and 3 before they are read and repeat the first pair through the buffer; moving down back to
// front fails likewise.
TEST_F(KernelHelpersTest, SafeMoveHandlesOverlap) {
    UCHAR buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SafeMoveMemory(buffer, 8, buffer + 2, 8);   // down, as the isochronous IN packets are packed
    const UCHAR down[10] = {2, 3, 4, 5, 6, 7, 8, 9, 8, 9};
    EXPECT_EQ(memcmp(buffer, down, 10), 0);
    SafeMoveMemory(buffer + 2, 8, buffer, 8);   // and up
    const UCHAR up[10] = {2, 3, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(memcmp(buffer, up, 10), 0);
}

TEST_F(KernelHelpersTest, DumpAudioBytesWritesSixteenPerLineThenTheRest) {
    DriverTraceFlags |= TRACE_FLAG_VERBOSE;
    UCHAR data[35];
    // The cast wraps past 0xFF, so byte 16 is 0x00 and the second line starts at 00. 35 bytes make
    // two full lines and a remainder of 3.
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
    // Remainder bytes are written as "0xab,", five characters each, in a different style from full
    // lines.
    EXPECT_EQ(lines[0].size(), 15u * 5);

    sim::TraceSink::Instance().Clear();
    // An exact multiple of 16 must not add an empty remainder line. The sink is not cleared before
    // the null call, so a count still at 2 shows that it wrote nothing.
    DumpAudioBytes(data, 32);
    EXPECT_EQ(DriverLines().size(), 2u);
    DumpAudioBytes(NULL, 16);
    EXPECT_EQ(DriverLines().size(), 2u);
}

// Assigns the flags instead of adding to them, so a verbose bit set earlier cannot survive. 20
// bytes would otherwise give both a full line and a remainder, so both output paths must be
// silent.
TEST_F(KernelHelpersTest, DumpIsSilentBelowTheVerboseLevel) {
    DriverTraceFlags = TRACE_FLAGS_DEFAULT;
    UCHAR data[20] = {};
    DumpAudioBytes(data, sizeof(data));
    EXPECT_TRUE(DriverLines().empty());
}

}  // namespace
