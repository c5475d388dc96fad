// The PortCls stand-in driven through a small adapter driver: driver entry, AddDevice and the
// start IRP, subdevice interfaces, filter handles opened the way user mode opens them, the
// standard pin and topology properties, dispatch into the miniport's tables, withdrawing a
// subdevice while one of its requests runs, power IRPs, unload and pool.
#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <cstring>
#include <string>
#include <vector>

#include "PcTestDriver.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"
#include "sim/registry/Registry.h"

#include "PortClsFixture.h"

namespace {

using namespace pcfixture;

TEST_F(PortClsTest, StartRegistersAnInterfacePerDefaultCategoryWithTheSubdeviceName)
{
    Start();
    EXPECT_EQ(State().startCalls, 1u);
    const GUID* categories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};
    for (const GUID* category : categories) {
        auto ifaces = Interfaces(category);
        ASSERT_EQ(ifaces.size(), 1u);
        EXPECT_EQ(ifaces[0].ReferenceString, L"Wave");
        // The interfaces belong to the physical device object the fixture made, not to the device
        // object AddDevice puts on top of it.
        EXPECT_EQ(ifaces[0].Pdo, pdo_);
        const std::wstring& link = ifaces[0].SymbolicLink;
        // The last five characters are the backslash and the subdevice's name; that tail is what
        // picks the subdevice when the link is opened.
        EXPECT_EQ(link.substr(link.size() - 5), L"\\Wave");
    }
    EXPECT_EQ(Interfaces().size(), 3u);
    std::vector<std::string> calls = State().Calls();
    ASSERT_GE(calls.size(), 2u);
    // The port asks for the description only after the miniport's Init, so a miniport can settle
    // its descriptor while it initialises.
    EXPECT_EQ(calls[0], "Init");
    EXPECT_EQ(calls[1], "GetDescription");
}

TEST_F(PortClsTest, OpeningAnUnknownSubdeviceOrAPinFails)
{
    Start();
    std::wstring link = Interfaces(&KSCATEGORY_AUDIO)[0].SymbolicLink;
    // Swaps the last four characters, "Wave", for another name. The device part of the link stays
    // good, so it is the subdevice that is not found.
    std::wstring other = link.substr(0, link.size() - 4) + L"Topo";
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::io::CreateFile(other, GENERIC_READ, &file), STATUS_OBJECT_NAME_NOT_FOUND);

    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    // A pin request whose data format is all zeros names no format.
    std::vector<UCHAR> name((std::wcslen(KSSTRING_Pin) + 1) * sizeof(WCHAR) + sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT));
    std::wstring prefix = std::wstring(KSSTRING_Pin) + L"\\";
    std::memcpy(name.data(), prefix.data(), prefix.size() * sizeof(WCHAR));
    PFILE_OBJECT pin = nullptr;
    EXPECT_EQ(sim::io::CreateRelatedFile(filter, name.data(), (uint16_t)name.size(), GENERIC_WRITE, &pin),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin, nullptr);
}

// One row holds the exact request bytes and the exact answer bytes, so lengths and padding are
// compared along with the values.
struct StandardAnswer {
    const char* what;
    std::vector<UCHAR> request;
    std::vector<UCHAR> expected;
};

// Size counts the 8-byte header as well as the items: two GUIDs give 8 + 2 * 16 = 40. The items
// are laid end to end as given; no padding is added between them.
std::vector<UCHAR> Multi(ULONG count, std::vector<UCHAR> items)
{
    KSMULTIPLE_ITEM header = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + items.size()), count};
    std::vector<UCHAR> out = Bytes(header);
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

std::vector<UCHAR> Concat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PortClsTest, StandardPinAndTopologyPropertiesComeFromTheFilterDescriptor)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);

    const KSPIN_INTERFACE streaming = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    const KSPIN_MEDIUM standardMedium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    // The first number is how many instances are possible, the second how many are open. No pin is
    // open in this test, so the second is 0 throughout.
    const KSPIN_CINSTANCES one = {1, 0}, none = {0, 0};
    // Each entry reads from node, its pin, to node, its pin, with KSFILTER_NODE for the filter's
    // edge. The chain is filter pin 0 to node 0 (volume), node 0 to node 1 (DAC), and node 1 to
    // filter pin 1, the bridge.
    const KSTOPOLOGY_CONNECTION connections[3] = {
        {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, KSFILTER_NODE, 1}};
    const StandardAnswer table[] = {
        {"CTYPES", Request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), Bytes(ULONG(2))},
        {"DATAFLOW render", PinRequest(KSPROPERTY_PIN_DATAFLOW, 0), Bytes(ULONG(KSPIN_DATAFLOW_IN))},
        {"DATAFLOW bridge", PinRequest(KSPROPERTY_PIN_DATAFLOW, 1), Bytes(ULONG(KSPIN_DATAFLOW_OUT))},
        {"COMMUNICATION render", PinRequest(KSPROPERTY_PIN_COMMUNICATION, 0), Bytes(ULONG(KSPIN_COMMUNICATION_SINK))},
        {"COMMUNICATION bridge", PinRequest(KSPROPERTY_PIN_COMMUNICATION, 1),
         Bytes(ULONG(KSPIN_COMMUNICATION_BRIDGE))},
        {"CINSTANCES render", PinRequest(KSPROPERTY_PIN_CINSTANCES, 0), Bytes(one)},
        {"CINSTANCES bridge", PinRequest(KSPROPERTY_PIN_CINSTANCES, 1), Bytes(none)},
        {"GLOBALCINSTANCES render", PinRequest(KSPROPERTY_PIN_GLOBALCINSTANCES, 0), Bytes(one)},
        {"CATEGORY render", PinRequest(KSPROPERTY_PIN_CATEGORY, 0), Bytes(KSCATEGORY_AUDIO)},
        {"CATEGORY bridge", PinRequest(KSPROPERTY_PIN_CATEGORY, 1), Bytes(KSNODETYPE_SPEAKER)},
        {"INTERFACES", PinRequest(KSPROPERTY_PIN_INTERFACES, 0), Multi(1, Bytes(streaming))},
        {"MEDIUMS (none declared: the standard medium)", PinRequest(KSPROPERTY_PIN_MEDIUMS, 1),
         Multi(1, Bytes(standardMedium))},
        {"TOPOLOGY CATEGORIES", Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET),
         Multi(3, Concat({Bytes(KSCATEGORY_AUDIO), Bytes(KSCATEGORY_RENDER), Bytes(KSCATEGORY_CAPTURE)}))},
        {"TOPOLOGY NODES", Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET),
         Multi(2, Concat({Bytes(KSNODETYPE_VOLUME), Bytes(KSNODETYPE_DAC)}))},
        {"TOPOLOGY CONNECTIONS", Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET),
         Multi(3, Bytes(connections))},
    };
    for (const StandardAnswer& row : table) {
        SCOPED_TRACE(row.what);
        uint64_t info = 0;
        // The size query first, as user mode asks for a list.
        EXPECT_EQ(Property(filter, row.request, nullptr, 0, &info), STATUS_BUFFER_OVERFLOW);
        // The overflow status carries the needed size, which is how a client learns what buffer to
        // bring to the second call.
        EXPECT_EQ(info, row.expected.size());
        std::vector<UCHAR> value;
        // Offers 16 bytes too many on purpose: the answer must report its real length and not fill
        // the buffer.
        EXPECT_EQ(Property(filter, row.request, &value, (ULONG)row.expected.size() + 16, &info), STATUS_SUCCESS);
        EXPECT_EQ(value, row.expected);
        // Answers of a single ULONG are left out. For the longer ones a buffer one byte short is
        // refused outright instead of being filled in part.
        if (row.expected.size() > 4) {
            EXPECT_EQ(Property(filter, row.request, &value, (ULONG)row.expected.size() - 1), STATUS_BUFFER_TOO_SMALL);
        }
    }
}

TEST_F(PortClsTest, DataRangesAreAlignedAndCarryTheirAttributeLists)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    uint64_t info = 0;
    ASSERT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_DATARANGES, 0), nullptr, 0, &info), STATUS_BUFFER_OVERFLOW);
    // The list header, two ranges, the attribute list's header and one attribute: 216 bytes. A
    // KSDATARANGE_AUDIO has 84 bytes of fields and is padded to 88, so each range starts on an
    // 8-byte boundary.
    const ULONG expected = 8 + 88 + 88 + 8 + 24;
    EXPECT_EQ(info, expected);
    std::vector<UCHAR> value;
    // Four bytes: only the total size.
    ASSERT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_DATARANGES, 0), &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(value, Bytes(expected));
    ASSERT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_DATARANGES, 0), &value, expected), STATUS_SUCCESS);
    ASSERT_EQ(value.size(), expected);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, value.data(), sizeof(header));
    EXPECT_EQ(header.Size, expected);
    EXPECT_EQ(header.Count, 2u);   // the ranges; the attribute list rides behind its range
    KSDATARANGE_AUDIO first, second;
    std::memcpy(&first, value.data() + 8, sizeof(first));
    // 8 + 88 = 96 is where the second range starts. Copying into locals also avoids reading
    // structs through a byte pointer that may not be aligned for them.
    std::memcpy(&second, value.data() + 96, sizeof(second));
    EXPECT_EQ(first.MaximumSampleFrequency, 96000u);
    // The flag tells a reader that an attribute list follows this range. Without it the 32 bytes
    // behind the range would be taken for another range.
    EXPECT_EQ(second.DataRange.Flags, (ULONG)KSDATARANGE_ATTRIBUTES);
    EXPECT_EQ(second.MaximumSampleFrequency, 192000u);
    KSMULTIPLE_ITEM attributes;
    // 96 + 88 = 184, directly behind the range it belongs to. Its single attribute follows at 184
    // + 8 = 192, and its Size of 32 covers both.
    std::memcpy(&attributes, value.data() + 184, sizeof(attributes));
    EXPECT_EQ(attributes.Size, 32u);
    EXPECT_EQ(attributes.Count, 1u);
    KSATTRIBUTE attribute;
    std::memcpy(&attribute, value.data() + 192, sizeof(attribute));
    EXPECT_TRUE(IsEqualGUID(attribute.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
}

TEST_F(PortClsTest, PinNameComesFromTheMediaCategoriesKey)
{
    std::wstring key = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories\\" +
                       sim::io::GuidText(KSNODETYPE_SPEAKER);
    std::wstring text = L"Speakers";
    // One character more than the text, zero-filled, gives the terminator: 9 characters or 18
    // bytes for "Speakers".
    std::vector<uint8_t> data((text.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(data.data(), text.c_str(), text.size() * sizeof(WCHAR));
    // The key is named after the pin category's GUID, here the bridge pin's speaker category, so
    // it is pin 1 that gets a name and pin 0 that has none.
    ASSERT_TRUE(sim::Registry::Instance().WriteValue(key, L"Name", REG_SZ, data).Ok());
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    std::vector<UCHAR> value;
    ASSERT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_NAME, 1), &value, 260), STATUS_SUCCESS);
    // The registry data comes back as stored, terminator included.
    EXPECT_EQ(value, std::vector<UCHAR>(data.begin(), data.end()));
    // The render pin's category has no name there.
    EXPECT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_NAME, 0), &value, 260), STATUS_NOT_FOUND);
}

TEST_F(PortClsTest, MalformedAndUnknownRequestsAreRefused)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    std::vector<UCHAR> value;
    // The statuses keep the causes apart: an unknown set, an unknown item in a known set and a
    // verb the item does not list each have their own. A request too short for the structure its
    // flags or property call for is STATUS_BUFFER_TOO_SMALL, but one shorter than KSPROPERTY
    // itself, 20 bytes against 24, is STATUS_INVALID_PARAMETER.
    struct Row {
        const char* what;
        std::vector<UCHAR> request;
        NTSTATUS status;
    } rows[] = {
        {"pin id out of range", PinRequest(KSPROPERTY_PIN_DATAFLOW, 2), STATUS_INVALID_PARAMETER},
        {"pin request without pin id", Request(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET),
         STATUS_BUFFER_TOO_SMALL},
        {"SET of a read-only pin property", PinRequest(KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_SET),
         STATUS_INVALID_DEVICE_REQUEST},
        {"pin property the port does not have", PinRequest(KSPROPERTY_PIN_PHYSICALCONNECTION, 0), STATUS_NOT_FOUND},
        {"unknown set", Request(KSPROPSETID_Audio, 1, KSPROPERTY_TYPE_GET), STATUS_PROPSET_NOT_FOUND},
        {"unknown id of a known set", Request(pctest::KSPROPSETID_PcTest, 9, KSPROPERTY_TYPE_GET), STATUS_NOT_FOUND},
        {"verb the item does not list", Request(pctest::KSPROPSETID_PcTest, pctest::kPropGetOnly, KSPROPERTY_TYPE_SET),
         STATUS_INVALID_DEVICE_REQUEST},
        {"basic support the node item does not list",
         NodeRequest(pctest::KSPROPSETID_PcTest, pctest::kPropNodeLevel, KSPROPERTY_TYPE_BASICSUPPORT, 0),
         STATUS_INVALID_DEVICE_REQUEST},
        {"two verbs at once",
         Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET),
         STATUS_INVALID_PARAMETER},
        {"node without a table", NodeRequest(pctest::KSPROPSETID_PcTest, pctest::kPropNodeLevel, KSPROPERTY_TYPE_GET, 1),
         STATUS_PROPSET_NOT_FOUND},
        {"node id out of range", NodeRequest(pctest::KSPROPSETID_PcTest, pctest::kPropNodeLevel, KSPROPERTY_TYPE_GET, 5),
         STATUS_INVALID_PARAMETER},
        {"node request shorter than KSNODEPROPERTY",
         Request(pctest::KSPROPSETID_PcTest, pctest::kPropNodeLevel, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY),
         STATUS_BUFFER_TOO_SMALL},
        {"shorter than KSPROPERTY", std::vector<UCHAR>(20, 0), STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Property(filter, row.request, &value, 64), row.status);
    }
    // The refusals are the port's own work. A handler in the miniport's tables may count on being
    // called for the verbs it lists and for nodes that exist.
    EXPECT_TRUE(State().requests.empty());   // no handler saw any of them
}

TEST_F(PortClsTest, FilterAndNodeRequestsReachTheMiniportWithInstanceDataAndSizes)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    testsupport::TestProcess process(L"client.exe");
    PVOID clientProcess = nullptr;
    std::vector<UCHAR> filterValue, nodeValue, setValue = {1, 2, 3, 4, 5, 6};
    NTSTATUS filterStatus = 0, nodeStatus = 0, setStatus = 0, sizeStatus = 0;
    uint64_t sizeInfo = 0;
    // The four requests are made inside another process so that the handler's view of the current
    // process means something; the results are checked outside.
    process.Run([&] {
        clientProcess = PsGetCurrentProcess();
        filterStatus = Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET,
                                                std::vector<UCHAR>(12, 0x11)),
                                &filterValue, 16);
        nodeStatus = Property(filter,
                              NodeRequest(pctest::KSPROPSETID_PcTest, pctest::kPropNodeLevel, KSPROPERTY_TYPE_GET,
                                          pctest::kVolumeNode, Bytes(LONG(-1))),
                              &nodeValue, 8);
        setStatus = Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_SET),
                             &setValue, 6);
        // No value buffer at all: this one asks for the size.
        sizeStatus = Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET),
                              nullptr, 0, &sizeInfo);
    });
    process.Terminate(0);

    EXPECT_EQ(filterStatus, STATUS_SUCCESS);
    // The second number is the size of the instance data the handler saw, so the reply itself
    // shows that the 12 extra bytes arrived.
    ULONG expectReply[2] = {0xA5A5A5A5u, 12};
    EXPECT_EQ(filterValue, Bytes(expectReply));
    EXPECT_EQ(nodeStatus, STATUS_SUCCESS);
    EXPECT_EQ(setStatus, STATUS_SUCCESS);
    EXPECT_EQ(sizeStatus, STATUS_BUFFER_OVERFLOW);
    // Two ULONGs, the size of the reply compared above.
    EXPECT_EQ(sizeInfo, 8u);

    std::vector<pctest::SeenRequest> seen = State().requests;
    // The size query is among the four: the port passes it to the handler instead of answering it,
    // and the handler sees it with a value size of 0.
    ASSERT_EQ(seen.size(), 4u);
    // The filter request: instance data after the 24-byte KSPROPERTY.
    EXPECT_EQ(seen[0].node, KSFILTER_NODE);
    EXPECT_EQ(seen[0].instanceSize, 12u);
    EXPECT_EQ(seen[0].instance, std::vector<UCHAR>(12, 0x11));
    EXPECT_EQ(seen[0].valueSize, 16u);
    // The mask drops the high flag bits and leaves the plain verb.
    EXPECT_EQ(seen[0].verb & 0xFFFF, (ULONG)KSPROPERTY_TYPE_GET);
    // The node request: node id from the KSNODEPROPERTY, instance after its 32 bytes.
    EXPECT_EQ(seen[1].node, pctest::kVolumeNode);
    // The instance data starts after the 32 bytes of KSNODEPROPERTY here, not after 24. Taken from
    // the shorter offset it would begin with the node id.
    EXPECT_EQ(seen[1].instance, Bytes(LONG(-1)));
    EXPECT_TRUE(seen[1].verb & KSPROPERTY_TYPE_TOPOLOGY);
    // The SET carries its value in, with no instance.
    EXPECT_EQ(seen[2].instanceSize, 0u);
    EXPECT_EQ(seen[2].value, setValue);
    EXPECT_EQ(seen[3].valueSize, 0u);
    for (const auto& s : seen) {
        EXPECT_TRUE(s.majorIsMiniport);
        EXPECT_TRUE(s.irpGiven);
        EXPECT_EQ(s.process, clientProcess);   // run in the caller's thread and process
    }
}

TEST_F(PortClsTest, DataIntersectionAsksTheMiniportPerMatchingRange)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    // Builds a KSP_PIN of 32 bytes, a list header of 8, and the client's ranges of 88 bytes each,
    // so the first range starts at offset 40.
    auto intersection = [&](std::vector<KSDATARANGE_AUDIO> ranges) {
        std::vector<UCHAR> items;
        for (const auto& r : ranges) {
            std::vector<UCHAR> b = Bytes(r);
            items.insert(items.end(), b.begin(), b.end());
        }
        return Concat({PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0), Multi((ULONG)ranges.size(), items)});
    };
    // Up to 2 channels, 16 to 24 bits, 44100 to 48000 Hz: within what the pin's ranges offer.
    KSDATARANGE_AUDIO client = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                2, 16, 24, 44100, 48000};
    KSDATARANGE_AUDIO video = client;
    video.DataRange.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;   // not audio: never offered to the miniport
    KSDATARANGE_AUDIO slow = client;
    slow.MaximumSampleFrequency = 8000;

    uint64_t info = 0;
    EXPECT_EQ(Property(filter, intersection({client}), nullptr, 0, &info), STATUS_BUFFER_OVERFLOW);
    // 64 + 4 = 68 bytes: the test miniport answers with a format header and one ULONG that holds
    // the rate.
    EXPECT_EQ(info, sizeof(KSDATAFORMAT) + sizeof(ULONG));
    std::vector<UCHAR> value;
    // The range that does not match comes first, so the port has to go on to the next client range
    // and not give up.
    ASSERT_EQ(Property(filter, intersection({video, client}), &value, 128, &info), STATUS_SUCCESS);
    ASSERT_EQ(value.size(), sizeof(KSDATAFORMAT) + sizeof(ULONG));
    ULONG rate = 0;
    std::memcpy(&rate, value.data() + sizeof(KSDATAFORMAT), sizeof(rate));
    EXPECT_EQ(rate, 48000u);

    // Set back to 0 because the two requests above have already asked the miniport.
    State().intersectionCalls = 0;
    EXPECT_EQ(Property(filter, intersection({video, slow}), &value, 128), STATUS_NO_MATCH);
    // Comparing rates is left to the miniport: the port offers it the slow range although 8000 Hz
    // suits neither pin range, and turns its refusals into STATUS_NO_MATCH.
    EXPECT_EQ(State().intersectionCalls, 2u);   // the slow range against both pin ranges; video against none

    // A client list that claims more than it carries.
    std::vector<UCHAR> broken = intersection({client});
    // Announces two ranges in 8 + 2 * 88 = 184 bytes while one range of 88 is there. The header is
    // written over the true one, directly behind the KSP_PIN.
    KSMULTIPLE_ITEM lying = {(ULONG)(8 + 2 * sizeof(KSDATARANGE_AUDIO)), 2};
    std::memcpy(broken.data() + sizeof(KSP_PIN), &lying, sizeof(lying));
    EXPECT_EQ(Property(filter, broken, &value, 128), STATUS_INVALID_PARAMETER);
    // A range shorter than an audio range has no limits: it matches nothing, and the miniport
    // is not asked about it.
    std::vector<UCHAR> shortRange = Concat({PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0),
                                            Multi(1, Bytes(&client, sizeof(KSDATARANGE)))});
    KSDATARANGE header;
    std::memcpy(&header, shortRange.data() + 40, sizeof(header));
    // The copied header still says 88 bytes. Set to 64 it matches what is sent, so the list is
    // well formed and the range is short rather than broken.
    header.FormatSize = sizeof(KSDATARANGE);
    std::memcpy(shortRange.data() + 40, &header, sizeof(header));
    State().intersectionCalls = 0;
    EXPECT_EQ(Property(filter, shortRange, &value, 128), STATUS_NO_MATCH);
    EXPECT_EQ(State().intersectionCalls, 0u);
}

TEST_F(PortClsTest, UnregisteringFromInsideARequestKeepsTheRequestAndTheHandleWorking)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    std::vector<UCHAR> none;
    EXPECT_EQ(Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropUnregister, KSPROPERTY_TYPE_SET),
                       &none, 0),
              STATUS_SUCCESS);
    // The handler withdraws the subdevice from within its own request and records the result. The
    // request must hold on to the port and the miniport, as the code it returns into belongs to
    // them.
    EXPECT_EQ(State().unregisterStatus, STATUS_SUCCESS);
    EXPECT_TRUE(Interfaces().empty());   // every interface of the filter is withdrawn

    // The open handle still reaches the filter and its miniport.
    std::vector<UCHAR> value;
    // This one the port answers from the descriptor; the echo after it goes through the miniport's
    // table, so both halves are shown to be still there.
    EXPECT_EQ(Property(filter, Request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), &value, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET), &value, 8),
              STATUS_SUCCESS);
    // With the registration gone, the open handle is what keeps the miniport alive.
    EXPECT_EQ(State().liveMiniports.load(), 1);
    Close(filter);
    EXPECT_EQ(State().liveMiniports.load(), 0);   // the last handle let the miniport go
}

TEST_F(PortClsTest, ASubdeviceReinstalledFromInsideItsOwnRequestIsReachableAgain)
{
    // What a sample-rate change does: withdraw "Wave" and register it anew, in the request.
    Start();
    PFILE_OBJECT old = Open();
    ASSERT_NE(old, nullptr);
    std::vector<UCHAR> none;
    ASSERT_EQ(Property(old, Request(pctest::KSPROPSETID_PcTest, pctest::kPropReinstall, KSPROPERTY_TYPE_SET), &none, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(State().unregisterStatus, STATUS_SUCCESS);
    EXPECT_EQ(Interfaces().size(), 3u);   // the same interfaces, enabled again
    // Two miniports under one name: the handle decides which one a request reaches, and a new open
    // goes to the new one.
    EXPECT_EQ(State().liveMiniports.load(), 2);   // the old one lives on for the old handle
    PFILE_OBJECT fresh = Open();
    ASSERT_NE(fresh, nullptr);
    std::vector<UCHAR> value;
    EXPECT_EQ(Property(old, PinRequest(KSPROPERTY_PIN_DATAFLOW, 1), &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(Property(fresh, PinRequest(KSPROPERTY_PIN_DATAFLOW, 1), &value, 4), STATUS_SUCCESS);
    Close(old);
    // Closing the old handle frees the old miniport only; the new one is held by its registration
    // and by the fresh handle.
    EXPECT_EQ(State().liveMiniports.load(), 1);
}

TEST_F(PortClsTest, RegistrationHonoursMaxObjectsUniqueNamesAndTheDescriptorsCategories)
{
    // Has to be set before the start, because the port takes the descriptor while it initialises.
    State().ownCategories = true;
    Start();
    EXPECT_EQ(Interfaces().size(), 1u);   // KSCATEGORY_AUDIO only, as the descriptor says
    EXPECT_EQ(Interfaces(&KSCATEGORY_AUDIO).size(), 1u);
    PDEVICE_OBJECT fdo = State().fdo;
    // AddDevice allowed one subdevice.
    EXPECT_EQ(pctest::InstallSubdevice(fdo, L"Topology"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Interfaces().size(), 1u);
    EXPECT_EQ(State().liveMiniports.load(), 1);   // the refused one is gone again
    // Not PortCls's device, or no port: refused.
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    // The physical device object was not created by PortCls, so it has no place to register a
    // subdevice in.
    EXPECT_EQ(PcRegisterSubdevice(pdo_, const_cast<PWSTR>(L"Wave"), port), STATUS_INVALID_PARAMETER);
    // The device is right this time, but the port has had no Init and so has no miniport to offer.
    EXPECT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Other"), port), STATUS_INVALID_DEVICE_REQUEST);   // unbound
    port->Release();
}

TEST_F(PortClsTest, RemovalWithdrawsTheFilterButOpenHandlesStayValidUntilClosed)
{
    // The second pass starts the device afresh, so it also depends on the first one having left
    // nothing behind.
    for (UCHAR minor : {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}) {
        SCOPED_TRACE(minor == IRP_MN_SURPRISE_REMOVAL ? "surprise removal" : "removal");
        Start();
        PFILE_OBJECT filter = Open();
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(Pnp(minor), STATUS_SUCCESS);
        EXPECT_TRUE(Interfaces().empty());
        std::vector<UCHAR> value;
        // The answer still comes from the descriptor, which the open handle keeps alive together
        // with the miniport.
        EXPECT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_DATAFLOW, 0), &value, 4), STATUS_SUCCESS);
        EXPECT_EQ(value, Bytes(ULONG(KSPIN_DATAFLOW_IN)));
        EXPECT_EQ(State().liveMiniports.load(), 1);
        Close(filter);
        EXPECT_EQ(State().liveMiniports.load(), 0);
        // After a surprise removal the remove IRP is still to come and is sent here with the last
        // handle already closed. In the other pass it was sent while the handle was open.
        if (minor == IRP_MN_SURPRISE_REMOVAL) {
            ASSERT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        }
        // The device object went with the last handle or with the removal.
        EXPECT_EQ(IoGetAttachedDevice(pdo_), pdo_);
        EXPECT_EQ(State().liveAdapters.load(), 0);
    }
}

TEST_F(PortClsTest, ARequestDuringWhichTheDeviceIsRemovedFinishes)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    // Runs inside the echo handler, so the device is removed with this request in flight and the
    // filter open. The request has to keep what it still needs until it returns.
    State().duringEcho = [this] {
        // The device goes away while the handler runs.
        EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    };
    std::vector<UCHAR> value;
    EXPECT_EQ(Property(filter, Request(pctest::KSPROPSETID_PcTest, pctest::kPropEcho, KSPROPERTY_TYPE_GET), &value, 8),
              STATUS_SUCCESS);
    // The callback captures this fixture while State() outlives the test, so it is taken out
    // before the fixture goes.
    State().duringEcho = nullptr;
    // The full reply arrives although the device was removed halfway through.
    EXPECT_EQ(value.size(), 8u);
    EXPECT_TRUE(Interfaces().empty());
}

TEST_F(PortClsTest, PortInitQueriesThePinCountAndAcceptsARefusal)
{
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "miniport answers IPinCount" : "miniport refuses IPinCount");
        State().answerPinCount = answer;
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
        PUNKNOWN miniport = nullptr;
        // Built without an outer object; the reference it returns belongs to the test and is
        // released further down.
        ASSERT_EQ(pctest::CreateTestMiniport(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(pdo_, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        // A port can be bound once. The call log below has a single "Init", so the second attempt
        // did not get as far as the miniport.
        EXPECT_EQ(port->Init(pdo_, nullptr, miniport, nullptr, nullptr), STATUS_INVALID_DEVICE_REQUEST);
        std::vector<std::string> calls = State().Calls();
        EXPECT_EQ(calls, (std::vector<std::string>{"Init", "GetDescription"}));
        miniport->Release();
        // The test has given up its reference and the object is still alive, so Init must have
        // taken one of its own.
        EXPECT_EQ(State().liveMiniports.load(), 1);   // the port holds it
        port->Release();   // never registered: the miniport's reference alone keeps nothing alive
        EXPECT_EQ(State().liveMiniports.load(), 0);
        // The log goes on growing over both passes and is compared as a whole, so the second pass
        // needs it empty.
        State().calls.clear();
    }
}

TEST_F(PortClsTest, PinCountAdjustsTheInstanceCounts)
{
    State().answerPinCount = true;
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    std::vector<UCHAR> value;
    ASSERT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_CINSTANCES, 0), &value, 8), STATUS_SUCCESS);
    // The descriptor gives this pin one possible instance; the 7 comes from the miniport's answer,
    // which replaces it. The second number stays 0, as no pin is open.
    KSPIN_CINSTANCES expected = {7, 0};
    EXPECT_EQ(value, Bytes(expected));
    std::vector<std::string> calls = State().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PinCount 0"), calls.end());
}

TEST_F(PortClsTest, AMiniportFailingInitFailsTheStartAndLeavesNothing)
{
    State().miniportInitStatus = STATUS_DEVICE_NOT_READY;
    // Called directly, as the start that follows is meant to fail; the flag on the next line is
    // then set by hand.
    ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo_), STATUS_SUCCESS);
    added_ = true;
    // The miniport's status travels through the port and the driver's start routine to the start
    // IRP without being changed.
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(Interfaces().empty());
    // The installation failed after the miniport had been created, so the count also covers the
    // clean-up on that path.
    EXPECT_EQ(State().liveMiniports.load(), 0);
}

TEST_F(PortClsTest, ARebalanceIsVetoedAndAStopSentAnywayWithdrawsTheFiltersUntilTheNextStart)
{
    Start();
    PFILE_OBJECT filter = Open();
    ASSERT_NE(filter, nullptr);
    // The veto changes nothing: the interfaces counted on the next line are still enabled.
    EXPECT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Interfaces().size(), 3u);
    EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(Interfaces().empty());
    std::vector<UCHAR> value;
    // The stop has withdrawn the filter from new clients, but the handle that was open before
    // still gets its answer.
    EXPECT_EQ(Property(filter, PinRequest(KSPROPERTY_PIN_DATAFLOW, 0), &value, 4), STATUS_SUCCESS);
    Close(filter);
    EXPECT_EQ(State().liveAdapters.load(), 0);   // the power registration let the adapter go
    // Started again with no new AddDevice: the device object stayed through the stop, and the
    // driver's start routine runs a second time and installs the subdevice anew.
    EXPECT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(State().startStatus, STATUS_SUCCESS);
    EXPECT_EQ(Interfaces().size(), 3u);
    EXPECT_EQ(State().startCalls, 2u);
}

TEST_F(PortClsTest, PowerIrpsReachTheAdapterAndTheMiniport)
{
    Start();
    EXPECT_EQ(Power(IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);   // no change: nobody is told
    EXPECT_EQ(sim::io::RecordedDevicePowerState(pdo_), (uint32_t)PowerDeviceD3);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    {
        // The block ends before the next Power() call, so the lock is not held while the IRP goes
        // through the adapter.
        std::lock_guard<std::mutex> guard(State().lock);
        State().queryPowerAnswer = STATUS_UNSUCCESSFUL;
    }
    EXPECT_EQ(Power(IRP_MN_QUERY_POWER, PowerDeviceD2), STATUS_UNSUCCESSFUL);   // the adapter's veto
    std::vector<std::string> calls = State().Calls();
    // Skips the two entries from the start, so the list compared below holds power calls alone.
    std::vector<std::string> power(calls.begin() + 2, calls.end());   // after Init and GetDescription
    // Down: the miniport hears first; up: the adapter is back first.
    std::vector<std::string> expected = {"QueryPowerChangeState 4", "PowerChangeNotify 4", "PowerChangeState 4",
                                         "PowerChangeState 1",      "PowerChangeNotify 1", "QueryPowerChangeState 3"};
    EXPECT_EQ(power, expected);

    struct Caps {
        DEVICE_CAPABILITIES caps;
    } caps{};
    // Size and Version are the caller's part of a capabilities query and are filled in before the
    // IRP is sent. All else starts at 0, so the bit checked below was set on the way through the
    // stack.
    caps.caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.caps.Version = 1;
    EXPECT_EQ(Send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                   [](PIO_STACK_LOCATION sp, void* arg) {
                       sp->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(arg);
                   },
                   &caps.caps),
              STATUS_SUCCESS);
    EXPECT_EQ(caps.caps.SurpriseRemovalOK, 1u);
}

// Counts references and services and frees nothing, since the tests keep it on the stack. It
// starts at 1 for the test itself, so 2 means that a group holds it. It has to outlive any group
// it belongs to.
struct CountingSink : public IServiceSink {
    LONG refs = 1;
    int services = 0;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* o) override
    {
        *o = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refs; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--refs; }
    STDMETHODIMP_(void) RequestService() override { ++services; }
};

TEST_F(PortClsTest, AServiceGroupServesItsMembersAndHoldsThemWhileTheyBelong)
{
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CountingSink a, b;
    ASSERT_EQ(group->AddMember(&a), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(&b), STATUS_SUCCESS);
    EXPECT_EQ(a.refs, 2);
    group->RequestService();
    // Removed between the two services, which is why a ends with one service and b with two.
    group->RemoveMember(&a);
    EXPECT_EQ(a.refs, 1);
    group->RequestService();
    EXPECT_EQ(a.services, 1);
    EXPECT_EQ(b.services, 2);
    PVOID sink = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, &sink), STATUS_SUCCESS);
    // The group is itself a service sink and hands out its own address. The query adds a
    // reference, which the next line gives back so that the final Release can reach 0.
    EXPECT_EQ(sink, static_cast<PVOID>(group));
    PUNKNOWN(sink)->Release();
    // Destroyed with b still a member: the group has to release its members itself, as the
    // reference count after it shows.
    EXPECT_EQ(group->Release(), 0u);
    EXPECT_EQ(b.refs, 1);   // the group let its member go
}

TEST(PcServiceGroupTest, DelayedServiceRunsTheMembersFromATimerOnceSupported)
{
    sim::MachineClock& clock = sim::MachineClock::Instance();
    // This test has no fixture, so it resets the shared clock itself, here and again at the end.
    // Stepped time lets the timer be checked to the millisecond.
    clock.ResetForTest();
    clock.SetStepped();
    const LONGLONG ms = 10000;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CountingSink sink;
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    // A negative time is relative, in units of 100 ns: -100000 is 10 ms from now. Twice that
    // passes afterwards, so a timer set by mistake would have fired.
    group->RequestDelayedService((ULONGLONG)(-10 * ms));   // not supported yet: nothing
    clock.Advance(20 * ms);
    EXPECT_EQ(sink.services, 0);
    group->SupportDelayedService();
    group->RequestDelayedService((ULONGLONG)(-10 * ms));
    // 9 ms of 10: not due yet. The single millisecond that follows makes it due, so the delay is
    // checked from both sides.
    clock.Advance(9 * ms);
    EXPECT_EQ(sink.services, 0);
    clock.Advance(1 * ms);
    EXPECT_EQ(sink.services, 1);
    group->RequestDelayedService((ULONGLONG)(-10 * ms));
    // Cancelled before it is due; the 20 ms that follow must leave the count at 1.
    group->CancelDelayedService();
    clock.Advance(20 * ms);
    EXPECT_EQ(sink.services, 1);
    group->RequestDelayedService((ULONGLONG)(-10 * ms));
    // If the timer outlived the group, the next Advance() would run it on freed memory. The sink's
    // count stays at 1 and its references drop back to the test's own.
    EXPECT_EQ(group->Release(), 0u);   // a pending timer goes with the group
    clock.Advance(20 * ms);
    EXPECT_EQ(sink.services, 1);
    EXPECT_EQ(sink.refs, 1);
    clock.ResetForTest();
    // Zero rather than a baseline, as both the group and its timer must have been freed by now.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kPcTag), 0u);
}

TEST_F(PortClsTest, PortClassesOtherThanWaveCyclicAndBuiltInMiniportsAreRefused)
{
    PPORT port = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_NOT_SUPPORTED);
    // Starts as a non-null value so that the null check below proves the call itself cleared the
    // pointer on failure.
    PMINIPORT miniport = reinterpret_cast<PMINIPORT>(1);
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveCyclic), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport, nullptr);
}

}  // namespace
