/*
 * Checks ValidatePropertyRequest and PropertyHandlerBasicSupport on hand-built PCPROPERTY_REQUEST
 * records, with no device behind them. Both helpers answer twice, through the returned status and
 * through the request's ValueSize, so the tests compare the two together. Expected results sit in
 * tables whose rows step across the size limits, and a last test fixes the raw byte layout of the
 * description that basic support writes.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <vector>

#include "adapter/PropertyHelpers.h"

namespace {

class PropertyHelpersTest : public ::testing::Test {
protected:
    // Fields not set here stay zero. ULONG(-1) is how PortCls marks a request aimed at the filter
    // or pin itself rather than at a node.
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
};

TEST_F(PropertyHelpersTest, ValidatePropertyRequestChecksExactSizes) {
    struct Case {
        const char* name;
        ULONG valueSize;       // what the request carries
        bool valueBuffer;
        ULONG instanceSize;
        ULONG wanted;
        ULONG minInstance;
        NTSTATUS status;
        // ValueSize once the call returns: the wanted size for a size query, zero for a refusal.
        ULONG valueSizeAfter;
    };
    // The value size must match exactly, so 7 and 9 both fail against 8, though with different
    // statuses. A zero ValueSize is a size query even when a buffer is present.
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
    EXPECT_EQ(ValidatePropertyRequest(NULL, 4, 0), STATUS_INVALID_PARAMETER);
}

// The instance size alone would pass, 4 against 4; the null pointer has to give the same answer as
// an instance that is too short.
TEST_F(PropertyHelpersTest, ValidatePropertyRequestRefusesAClaimedButMissingInstance) {
    UCHAR value[4];
    PCPROPERTY_REQUEST r = Request(value, 4, NULL, 4);
    EXPECT_EQ(ValidatePropertyRequest(&r, 4, 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.ValueSize, 0u);
}

TEST_F(PropertyHelpersTest, BasicSupportWritesAccessOrTheWholeDescription) {
    constexpr ULONG kAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG kVtI4 = 3;
    struct Case {
        const char* name;
        ULONG valueSize;
        ULONG type;
        NTSTATUS status;
        ULONG written;
    };
    // Two thresholds decide the result: from 4 bytes the access flags fit, from 40 the whole
    // description. A 39-byte buffer therefore gets 4 bytes, not a cut-off description.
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
        // 48 is the largest size in the table, so this also covers bytes the caller offered but
        // the handler left alone, such as 4 to 38 in the 39-byte case.
        for (ULONG i = c.written; i < 48; ++i) ASSERT_EQ(value[i], 0xEE) << "byte " << i;
        if (c.written >= 4) {
            ULONG access;
            memcpy(&access, value, 4);
            EXPECT_EQ(access, kAccess);
        }
        if (c.written == 40) {
            KSPROPERTY_DESCRIPTION d;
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

TEST_F(PropertyHelpersTest, BasicSupportDescriptionBytesAreLittleEndianInOrder) {
    UCHAR value[40];
    PCPROPERTY_REQUEST r = Request(value, sizeof(value));
    ASSERT_EQ(PropertyHandlerBasicSupport(&r, 0x203, 19), STATUS_SUCCESS);
    // The arguments can be followed here: 0x203 becomes 03 02 00 00 at offset 0, and 19 stands at
    // offset 24, after the size field and the 16-byte set GUID.
    const UCHAR expected[40] = {
        0x03, 0x02, 0, 0,   40, 0, 0, 0,
        0xA0, 0x9B, 0xE9, 0x97, 0xEA, 0xBD, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00,
        19, 0, 0, 0,   0, 0, 0, 0,
        0, 0, 0, 0,   0, 0, 0, 0,
    };
    EXPECT_EQ(memcmp(value, expected, sizeof(expected)), 0);
}

}  // namespace
