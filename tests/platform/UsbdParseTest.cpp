// The USBD descriptor walkers and the configuration request builder, on hand-made descriptor
// blocks (including malformed ones).
#include <gtest/gtest.h>

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

#include <cstdint>
#include <vector>

#include "sim/kernel/PoolAccounting.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration block: header (wTotalLength filled in unless given) plus the descriptors.
Bytes Configuration(std::initializer_list<Bytes> descriptors, int totalOverride = -1, uint8_t interfaces = 2) {
    // Bytes 2 and 3 are placeholders for wTotalLength, which is known only after the descriptors
    // are appended. The interface count is taken from the caller and is not checked against the
    // descriptors.
    Bytes block = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const Bytes& d : descriptors) block.insert(block.end(), d.begin(), d.end());
    // A negative override means the real size. An override of 27 on a 36-byte block makes the
    // header claim less than the buffer holds.
    const uint16_t total = totalOverride >= 0 ? (uint16_t)totalOverride : (uint16_t)block.size();
    block[2] = (uint8_t)(total & 0xFF);
    block[3] = (uint8_t)(total >> 8);
    return block;
}

Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls = 1, uint8_t sub = 2,
                uint8_t protocol = 0) {
    // Nine bytes, with the length first and the type second, as in each USB descriptor. The
    // endpoint count is only a claim; the Endpoint blocks have to be added separately.
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, sub, protocol, 0};
}

Bytes Endpoint(uint8_t address, uint8_t attributes = 0x05, uint16_t size = 192) {
    // The packet size is stored low byte first: 192 becomes 0xC0, 0x00.
    return {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, (uint8_t)(size & 0xFF), (uint8_t)(size >> 8), 1};
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(Bytes& b) { return (PUSB_CONFIGURATION_DESCRIPTOR)b.data(); }

// Tests compare offsets because the vector's address changes from run to run. The pointer must lie
// inside b.
size_t OffsetOf(const Bytes& b, const void* p) { return (size_t)((const uint8_t*)p - b.data()); }

TEST(UsbdParseDescriptors, FindsEachTypeInOrderFromTheStartPosition) {
    Bytes b = Configuration({Interface(0, 0, 0), Interface(1, 0, 0), Interface(1, 1, 2), Endpoint(0x01),
                             Endpoint(0x82)});
    // The first endpoint follows the 9-byte header and three 9-byte interfaces, so it starts at 9
    // + 27 = 36.
    PUSB_COMMON_DESCRIPTOR first = USBD_ParseDescriptors(b.data(), (ULONG)b.size(), b.data(),
                                                         USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OffsetOf(b, first), 36u);
    // The search includes the descriptor at the start position, so the next search has to begin
    // one bLength further on; starting at first would find it again.
    PUSB_COMMON_DESCRIPTOR second = USBD_ParseDescriptors(b.data(), (ULONG)b.size(),
                                                          (PUCHAR)first + first->bLength,
                                                          USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(((PUSB_ENDPOINT_DESCRIPTOR)second)->bEndpointAddress, 0x82);
    // The start is now 36 + 7 + 7 = 50, exactly the block's size. Having nothing left to read
    // gives null.
    EXPECT_EQ(USBD_ParseDescriptors(b.data(), (ULONG)b.size(), (PUCHAR)second + second->bLength,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
    // The configuration header itself is a descriptor of type 2.
    EXPECT_EQ((void*)USBD_ParseDescriptors(b.data(), (ULONG)b.size(), b.data(), USB_CONFIGURATION_DESCRIPTOR_TYPE),
              (void*)b.data());
}

// Malformed blocks: the walk must stop without reading past the block's end. Each block is an
// exact-size heap copy, so a read past it is caught by the address sanitizer.
struct MalformedCase {
    // Also used as the suffix of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    Bytes block;
    ULONG totalLength;   // 0: the block's size
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class UsbdParseMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(UsbdParseMalformed, StopsBeforeTheEndpoint) {
    const MalformedCase& c = GetParam();
    // The parameter is const while the parser takes non-const pointers, so the test works on its
    // own copy.
    Bytes block = c.block;
    const ULONG total = c.totalLength ? c.totalLength : (ULONG)block.size();
    EXPECT_EQ(USBD_ParseDescriptors(block.data(), total, block.data(), USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    // Type -1 matches any descriptor. The header at the start position is well formed in each
    // block, so the null above comes from the walk stopping later and not from the whole block
    // being refused.
    EXPECT_EQ(USBD_ParseDescriptors(block.data(), total, block.data(), -1) == nullptr, false)
        << "the header itself is found";
}

// Each block breaks the walk in a different way. A length of 0 would never advance, and a length
// of 1 leaves no room for the type byte. An endpoint claiming 7 bytes has only 4 left, and one
// descriptor claims 200. With a given length of 18, the endpoint starts exactly at the end (9 +
// 9). The lone last byte has a length but no type.
INSTANTIATE_TEST_SUITE_P(
    Blocks, UsbdParseMalformed,
    ::testing::Values(
        MalformedCase{"ZeroLengthDescriptorBeforeEndpoint",
                      Configuration({Interface(0, 0, 1), Bytes{0, 0x24}, Endpoint(0x01)}), 0},
        MalformedCase{"OneByteDescriptorBeforeEndpoint",
                      Configuration({Interface(0, 0, 1), Bytes{1, 0x24}, Endpoint(0x01)}), 0},
        MalformedCase{"EndpointRunsPastTheEnd",
                      Configuration({Interface(0, 0, 1), Bytes{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 1, 5}}), 0},
        MalformedCase{"DescriptorClaimsMoreThanIsLeft",
                      Configuration({Interface(0, 0, 1), Bytes{200, 0x24, 0, 0}, Endpoint(0x01)}), 0},
        MalformedCase{"EndpointBeyondTheGivenLength",
                      Configuration({Interface(0, 0, 1), Endpoint(0x01)}), 18},
        MalformedCase{"LoneByteAtTheEnd", Configuration({Interface(0, 0, 0), Bytes{7}}), 0}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(UsbdParseDescriptors, RefusesAStartOutsideTheBlock) {
    Bytes b = Configuration({Interface(0, 0, 1), Endpoint(0x01)});
    // The end of the block is already outside it.
    EXPECT_EQ(USBD_ParseDescriptors(b.data(), (ULONG)b.size(), b.data() + b.size(), -1), nullptr);
    // Here the block begins 9 bytes in, so the start position lies before it. An upper bound check
    // alone would let this through.
    EXPECT_EQ(USBD_ParseDescriptors(b.data() + 9, (ULONG)b.size() - 9, b.data(), -1), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(nullptr, 10, nullptr, -1), nullptr);
}

struct InterfaceQuery {
    const char* name;
    // A value of -1 matches anything; all the other values must match together.
    LONG number, alternate, cls, sub, protocol;
    int expectedOffset;   // -1: not found
};

void PrintTo(const InterfaceQuery& c, std::ostream* os) { *os << c.name; }

class UsbdParseConfiguration : public ::testing::TestWithParam<InterfaceQuery> {};

TEST_P(UsbdParseConfiguration, FindsTheFirstMatch) {
    // Offsets: header 0, if0/0 9, if1/0 18, if1/1 27, endpoint 36, if1/2 43 (protocol 0x20).
    Bytes b = Configuration({Interface(0, 0, 0, 1, 1), Interface(1, 0, 0), Interface(1, 1, 1), Endpoint(0x01),
                             Interface(1, 2, 0, 1, 2, 0x20)});
    // The block is rebuilt for each query, so the expected offsets depend only on the layout
    // above.
    const InterfaceQuery& q = GetParam();
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), q.number, q.alternate, q.cls, q.sub, q.protocol);
    if (q.expectedOffset < 0) {
        EXPECT_EQ(d, nullptr);
    } else {
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(OffsetOf(b, d), (size_t)q.expectedOffset);
    }
}

// The first match in block order wins. StreamingAlternateZero passes over interface 0 at offset 9,
// whose subclass is 1, and stops at offset 18. ByProtocol has to walk past an endpoint to reach
// 43, the only interface with protocol 0x20. MissingAlternate finds interface 1 but none of its
// alternates is 3.
INSTANTIATE_TEST_SUITE_P(
    Queries, UsbdParseConfiguration,
    ::testing::Values(InterfaceQuery{"AnyInterface", -1, -1, -1, -1, -1, 9},
                      InterfaceQuery{"NumberAndAlternate", 1, 1, -1, -1, -1, 27},
                      InterfaceQuery{"AudioControlBySubclass", -1, 0, 1, 1, -1, 9},
                      InterfaceQuery{"StreamingAlternateZero", -1, 0, 1, 2, -1, 18},
                      InterfaceQuery{"ByProtocol", -1, -1, -1, -1, 0x20, 43},
                      InterfaceQuery{"MissingAlternate", 1, 3, -1, -1, -1, -1},
                      InterfaceQuery{"WrongClass", 0, 0, 0xFF, -1, -1, -1}),
    [](const ::testing::TestParamInfo<InterfaceQuery>& info) { return std::string(info.param.name); });

TEST(UsbdParseConfigurationDescriptorEx, WalksFromTheStartPositionAndStaysInsideWTotalLength) {
    // The block really holds 36 bytes, but the header claims 27: itself and the first two
    // interfaces.
    Bytes b = Configuration({Interface(0, 0, 0), Interface(1, 0, 0), Interface(2, 0, 0)}, 27);
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), -1, 0, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    // Starting one descriptor after the first match finds the next one, which is how a caller
    // lists all interfaces.
    PUSB_INTERFACE_DESCRIPTOR second =
        USBD_ParseConfigurationDescriptorEx(AsConfig(b), (PUCHAR)first + first->bLength, -1, 0, -1, -1, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bInterfaceNumber, 1);
    // Interface 2 lies beyond wTotalLength (27).
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), 2, 0, -1, -1, -1), nullptr);
}

TEST(UsbdParseConfigurationDescriptorEx, StepsOverATruncatedInterfaceDescriptor) {
    // A 5-byte "interface" cannot be read as one; the real one after it is found.
    Bytes b = Configuration({Bytes{5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0}, Interface(0, 0, 0)});
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), 0, 0, -1, -1, -1);
    ASSERT_NE(d, nullptr);
    // The real interface follows the 9-byte header and the 5-byte stub, 9 + 5 = 14, so the stub's
    // own length is still used to step over it.
    EXPECT_EQ(OffsetOf(b, d), 14u);
}

TEST(UsbdCreateConfigurationRequestEx, LaysOutOneRecordPerListedInterface) {
    sim::PoolLeakCheck leaks;
    // Interface 1 has two alternates, and only alternate 1 has endpoints. The request has to
    // follow the descriptors in the list and not simply take each interface found in the block.
    Bytes b = Configuration({Interface(0, 0, 0, 1, 1), Interface(1, 0, 0), Interface(1, 1, 2), Endpoint(0x01),
                             Endpoint(0x82), Interface(2, 0, 3), Endpoint(0x03), Endpoint(0x84), Endpoint(0x85)},
                            -1, 3);
    // The list has no count: an entry with a null InterfaceDescriptor ends it. Three entries are
    // filled in, so the zeroed fourth is the terminator and has to be there.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), 0, 0, -1, -1, -1);
    list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), 1, 1, -1, -1, -1);
    list[2].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(AsConfig(b), b.data(), 2, 0, -1, -1, -1);

    PURB urb = USBD_CreateConfigurationRequestEx(AsConfig(b), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Three interfaces with 0 + 2 + 3 = 5 pipes in all.
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 5));
    EXPECT_EQ((void*)urb->UrbSelectConfiguration.ConfigurationDescriptor, (void*)b.data());

    const ULONG pipes[3] = {0, 2, 3};
    const UCHAR alternates[3] = {0, 1, 0};
    // The records lie back to back and differ in size with their pipe count, so the next one is
    // found by adding Length and cannot be reached by array indexing.
    PUCHAR expected = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (int i = 0; i < 3; ++i) {
        // The builder writes each record's address back into the caller's list. This is an ASSERT
        // because the checks below read through that pointer.
        ASSERT_EQ((PUCHAR)list[i].Interface, expected) << i;
        EXPECT_EQ(list[i].Interface->Length, GET_USBD_INTERFACE_SIZE(pipes[i]));
        EXPECT_EQ(list[i].Interface->InterfaceNumber, i);
        EXPECT_EQ(list[i].Interface->AlternateSetting, alternates[i]);
        EXPECT_EQ(list[i].Interface->NumberOfPipes, pipes[i]);
        PUSBD_PIPE_INFORMATION p = list[i].Interface->Pipes;
        // The builder presets the transfer size of each pipe, which the caller may change before
        // sending the request.
        for (ULONG k = 0; k < pipes[i]; ++k) EXPECT_EQ(p[k].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        expected += list[i].Interface->Length;
    }
    // After the last record the pointer must meet the end of the request: no gap and no overrun.
    EXPECT_EQ(expected, (PUCHAR)urb + urb->UrbHeader.Length);
    // The whole request is one pool block under the tag "USBD", which the caller frees with a
    // single ExFreePool.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(TessivoPoolTag("USBD")), 1u);
    ExFreePool(urb);
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
}

TEST(UsbdCreateConfigurationRequestEx, RefusesEmptyListsAndForeignDescriptors) {
    Bytes b = Configuration({Interface(0, 0, 0)});
    Bytes other = Configuration({Interface(0, 0, 0)});
    // The first entry is already the terminator, so there is no interface to select.
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), empty), nullptr);
    USBD_INTERFACE_LIST_ENTRY foreign[2] = {};
    // The bytes equal those in b, but the pointer leads into another buffer. The descriptor has to
    // belong to the configuration by address, not just by content. The 9 skips the configuration
    // header.
    foreign[0].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)(other.data() + 9);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(AsConfig(b), foreign), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, foreign), nullptr);
}

TEST(UsbdCreateConfigurationRequestEx, AnInterfaceWithoutEndpointsGetsARecordWithoutPipes) {
    Bytes b = Configuration({Interface(0, 0, 0)});
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)(b.data() + 9);
    PURB urb = USBD_CreateConfigurationRequestEx(AsConfig(b), list);
    ASSERT_NE(urb, nullptr);
    // The structure declares one pipe inside itself, so a record without pipes is smaller than its
    // sizeof.
    EXPECT_EQ(list[0].Interface->Length, sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION));
    // The request's own structure also contains that one pipe, so the same size is taken off here.
    EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_PIPE_INFORMATION));
    ExFreePool(urb);
}

}  // namespace
