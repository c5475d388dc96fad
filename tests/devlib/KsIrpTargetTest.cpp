// CKsIrpTarget against the test driver, through CreateFileW and DeviceIoControl: how SyncIoctl
// judges every kind of answer, the exact bytes of each property request, the checks on
// variable-size answers.
#include "KsTestSupport.h"

#include <cctype>
#include <string>

namespace {

using kstest::Bytes;
using kstest::DriverFixture;
using kstest::KSPROPSETID_DevlibTest;

// Start value of the count in the table test. Rows that expect it back state that SyncIoctl does
// not write the count when it sends nothing.
const ULONG kUntouched = 0xDEADBEEF;
// A control code of this device type that is not a property request.
const ULONG kOtherCode = IOCTL_KS_ENABLE_EVENT;

enum class Handle { Null, Invalid, Open };
enum class Answer { Now, PendThenComplete };

// One row of the table: the call to make, the reply the driver gives (status and information) and
// what SyncIoctl must return. An outputSize of 0 also means a NULL output pointer.
struct SyncCase {
    const char* name;
    Handle handle;
    ULONG code;
    ULONG outputSize;
    Answer answer;
    NTSTATUS status;
    ULONG information;
    HRESULT expected;
    ULONG expectedCount;
};

// The rule behind the rows: success gives S_OK and the driver's count. Overflow and "too small"
// also give S_OK with the count, but only for IOCTL_KS_PROPERTY without an output, where the count
// is the size asked for. Everything else sent is E_FAIL with count 0, so a reply of 40 bytes to a
// 4-byte output reports 0. Whether the request pended makes no difference.
const SyncCase kSyncCases[] = {
    {"null handle sends nothing", Handle::Null, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_SUCCESS, 4, E_FAIL, kUntouched},
    {"invalid handle sends nothing", Handle::Invalid, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_SUCCESS, 4, E_FAIL,
     kUntouched},
    {"synchronous success", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_SUCCESS, 4, S_OK, 4},
    {"synchronous success of another code", Handle::Open, kOtherCode, 4, Answer::Now, STATUS_SUCCESS, 2, S_OK, 2},
    {"pending then success", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::PendThenComplete, STATUS_SUCCESS, 4, S_OK, 4},
    {"pending then failure", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::PendThenComplete, STATUS_INVALID_PARAMETER,
     0, E_FAIL, 0},
    {"pending then device gone", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::PendThenComplete,
     STATUS_DEVICE_NOT_CONNECTED, 0, E_FAIL, 0},
    {"pending then overflow without output is a size answer", Handle::Open, IOCTL_KS_PROPERTY, 0,
     Answer::PendThenComplete, STATUS_BUFFER_OVERFLOW, 40, S_OK, 40},
    {"pending then overflow with output fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::PendThenComplete,
     STATUS_BUFFER_OVERFLOW, 40, E_FAIL, 0},
    {"overflow without output is a size answer", Handle::Open, IOCTL_KS_PROPERTY, 0, Answer::Now,
     STATUS_BUFFER_OVERFLOW, 40, S_OK, 40},
    {"too small without output is a size answer", Handle::Open, IOCTL_KS_PROPERTY, 0, Answer::Now,
     STATUS_BUFFER_TOO_SMALL, 40, S_OK, 40},
    {"overflow with output fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_BUFFER_OVERFLOW, 40, E_FAIL,
     0},
    {"too small with output fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_BUFFER_TOO_SMALL, 40,
     E_FAIL, 0},
    {"too small for another code fails even without output", Handle::Open, kOtherCode, 0, Answer::Now,
     STATUS_BUFFER_TOO_SMALL, 40, E_FAIL, 0},
    {"overflow for another code fails even without output", Handle::Open, kOtherCode, 0, Answer::Now,
     STATUS_BUFFER_OVERFLOW, 40, E_FAIL, 0},
    {"invalid request fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_INVALID_DEVICE_REQUEST, 0,
     E_FAIL, 0},
    {"unknown property fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_NOT_FOUND, 0, E_FAIL, 0},
    {"device gone fails", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now, STATUS_DEVICE_NOT_CONNECTED, 0, E_FAIL, 0},
    {"unsuccessful with a byte count still reports 0", Handle::Open, IOCTL_KS_PROPERTY, 4, Answer::Now,
     STATUS_UNSUCCESSFUL, 4, E_FAIL, 0},
};

class SyncIoctlTest : public DriverFixture, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncIoctlTest, JudgesTheAnswer)
{
    const SyncCase& c = GetParam();
    HANDLE handle = c.handle == Handle::Null ? NULL : c.handle == Handle::Invalid ? INVALID_HANDLE_VALUE
                                                                                  : filter_.GetHandle();
    KSPROPERTY property = {};
    property.Set = KSPROPSETID_DevlibTest;
    property.Id = 7;
    property.Flags = KSPROPERTY_TYPE_GET;
    UCHAR output[4] = {};
    // The reply carries the same four data bytes in each row. Only its status and information
    // vary.
    testks::Reply reply{c.status, c.information, {1, 2, 3, 4}};

    ULONG count = kUntouched;
    // S_FALSE is expected by no row, so a result that was never assigned fails the test.
    HRESULT hr = S_FALSE;
    // Captures by reference, so hr and count are filled whether the call runs directly or under
    // RunPended.
    auto call = [&] {
        hr = CKsIrpTarget::SyncIoctl(handle, c.code, &property, sizeof(property), c.outputSize ? output : NULL,
                                     c.outputSize, &count);
    };
    if (c.answer == Answer::PendThenComplete) {
        kstest::RunPended(call, reply);
    } else {
        // The reply has to be queued before the call, since the driver answers while the call is
        // running.
        testks::QueueReply(reply);
        call();
    }
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(count, c.expectedCount);

    std::vector<testks::Request> requests = testks::TakeRequests();
    if (c.handle != Handle::Open) {
        EXPECT_TRUE(requests.empty()) << "nothing may be sent without a handle";
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, c.code);
    // The same KSPROPERTY header is sent for both control codes, so the input check holds for each
    // row that has an open handle.
    EXPECT_EQ(requests[0].input, std::vector<uint8_t>(Bytes().Property(KSPROPSETID_DevlibTest, 7, KSPROPERTY_TYPE_GET)));
    EXPECT_EQ(requests[0].outputLength, c.outputSize);
    EXPECT_EQ(requests[0].hasOutput, c.outputSize != 0);
    EXPECT_TRUE(requests[0].fromUserMode);
    // The data is checked in full even where the reported count is smaller: the row for the other
    // code reports 2 bytes, yet all four reply bytes are written, since the output has room for
    // them.
    if (c.expected == S_OK && c.outputSize != 0) {
        EXPECT_EQ(output[0], 1);
        EXPECT_EQ(output[3], 4);
    }
}

// GoogleTest allows only letters, digits and underscores in parameter names and needs them to be
// unique. "null handle sends nothing" becomes "null_handle_sends_nothing", so two case names may
// not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, SyncIoctlTest, ::testing::ValuesIn(kSyncCases),
                         [](const ::testing::TestParamInfo<SyncCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // The cast matters because std::isalnum is undefined for negative
                                 // char values.
                                 name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             }
                             return name;
                         });

using KsIrpTargetTest = DriverFixture;

// A caller that does not want the count passes NULL, and the data must arrive all the same.
TEST_F(KsIrpTargetTest, CountPointerMayBeNull)
{
    testks::QueueReply({STATUS_SUCCESS, 4, {9, 9, 9, 9}});
    UCHAR output[4] = {};
    KSPROPERTY property = {};
    EXPECT_EQ(CKsIrpTarget::SyncIoctl(filter_.GetHandle(), IOCTL_KS_PROPERTY, &property, sizeof(property), output,
                                      sizeof(output), NULL),
              S_OK);
    EXPECT_EQ(output[2], 9);
}

TEST_F(KsIrpTargetTest, HandleHelpers)
{
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(NULL));
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(filter_.GetHandle()));

    // A target that was never given a handle holds INVALID_HANDLE_VALUE, and closing it succeeds
    // because there is nothing to close.
    CKsIrpTarget fresh;
    EXPECT_EQ(fresh.GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fresh.Close());

    HANDLE second = kstest::OpenTestFilter();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    uint32_t cleanups = testks::Cleanups();
    // Takes the variable by reference and resets it to INVALID_HANDLE_VALUE. That reset turns the
    // second call below into a no-op, so a handle value reused meanwhile cannot be closed by
    // mistake.
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(second));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(testks::Cleanups(), cleanups + 1);
    EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(second)) << "closing twice is harmless";
    // The unchanged count shows that the second call sent nothing to the driver.
    EXPECT_EQ(testks::Cleanups(), cleanups + 1);
}

// What each property operation puts on the wire, and what the driver answers.
TEST_F(KsIrpTargetTest, RequestBytesOfEachPropertyForm)
{
    const GUID& set = KSPROPSETID_DevlibTest;
    // Property 3 must exist, because each form below is expected to succeed.
    testks::SetProperty(set, 3, kstest::U32Value(0x11223344));
    ULONG value = 0;
    // A pattern that is easy to recognise behind the header in the expected bytes.
    ULONG instance = 0xA5A5A5A5;
    ULONG access = 0;

    // One way of calling the target, with the exact input bytes it must send and the output length
    // it must pass.
    struct Form {
        const char* name;
        std::function<HRESULT()> call;
        std::vector<uint8_t> input;
        ULONG outputLength;
    };
    // A set passes its value through the output buffer, hence length 4 there too. Instance bytes
    // follow the header. In the node forms 0x10000000 is KSPROPERTY_TYPE_TOPOLOGY, added to get
    // (1) or set (2), and the node id is followed by a reserved zero. The channel forms append the
    // channel and another zero, so channel -1 goes out as 0xFFFFFFFF, 0.
    const Form forms[] = {
        {"basic support", [&] { return filter_.PropertyBasicSupport(set, 3, &access); },
         Bytes().Property(set, 3, KSPROPERTY_TYPE_BASICSUPPORT), 4},
        {"set support", [&] { return filter_.PropertySetSupport(set); },
         Bytes().Property(set, 0, KSPROPERTY_TYPE_SETSUPPORT), 0},
        {"get", [&] { return filter_.GetPropertySimple(set, 3, &value, sizeof(value)); },
         Bytes().Property(set, 3, KSPROPERTY_TYPE_GET), 4},
        {"get with instance", [&] { return filter_.GetPropertySimple(set, 3, &value, sizeof(value), &instance, 4); },
         Bytes().Property(set, 3, KSPROPERTY_TYPE_GET).U32(0xA5A5A5A5), 4},
        // A size without instance bytes sends the header alone, never uninitialised bytes.
        {"get with a size but no instance",
         [&] { return filter_.GetPropertySimple(set, 3, &value, sizeof(value), NULL, 4); },
         Bytes().Property(set, 3, KSPROPERTY_TYPE_GET), 4},
        {"set with instance", [&] { return filter_.SetPropertySimple(set, 3, &value, sizeof(value), &instance, 4); },
         Bytes().Property(set, 3, KSPROPERTY_TYPE_SET).U32(0xA5A5A5A5), 4},
        {"node get", [&] { return filter_.GetNodePropertySimple(5, set, 3, &value, sizeof(value)); },
         Bytes().Property(set, 3, 0x10000001).U32(5).U32(0), 4},
        {"node set with instance",
         [&] { return filter_.SetNodePropertySimple(5, set, 3, &value, sizeof(value), &instance, 4); },
         Bytes().Property(set, 3, 0x10000002).U32(5).U32(0).U32(0xA5A5A5A5), 4},
        {"node channel get", [&] { return filter_.GetNodePropertyChannel(6, -1, set, 3, &value, sizeof(value)); },
         Bytes().Property(set, 3, 0x10000001).U32(6).U32(0).U32(0xFFFFFFFF).U32(0), 4},
        {"node channel set", [&] { return filter_.SetNodePropertyChannel(6, 2, set, 3, &value, sizeof(value)); },
         Bytes().Property(set, 3, 0x10000002).U32(6).U32(0).U32(2).U32(0), 4},
    };
    for (const Form& form : forms) {
        EXPECT_EQ(form.call(), S_OK) << form.name;
        // Taking the requests also empties the driver's list, so each form finds exactly its own
        // one.
        std::vector<testks::Request> requests = testks::TakeRequests();
        ASSERT_EQ(requests.size(), 1u) << form.name;
        EXPECT_EQ(requests[0].code, IOCTL_KS_PROPERTY) << form.name;
        EXPECT_EQ(requests[0].input, form.input) << form.name;
        EXPECT_EQ(requests[0].outputLength, form.outputLength) << form.name;
        EXPECT_EQ(requests[0].hasOutput, form.outputLength != 0) << form.name;
    }
    // Filled by the basic support form. The driver offers both reading and writing for a property
    // registered through SetProperty.
    EXPECT_EQ(access, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
}

TEST_F(KsIrpTargetTest, SetThenGetRoundTripsThroughTheDriver)
{
    const GUID& set = KSPROPSETID_DevlibTest;
    // Registers the property first; an id the driver does not know fails, as 99 does below.
    testks::SetProperty(set, 1, kstest::U32Value(0));
    ULONG written = 48000;
    EXPECT_EQ(filter_.SetPropertySimple(set, 1, &written, sizeof(written)), S_OK);
    // Reads the value on the driver's side, so the set is proven without relying on the get that
    // follows.
    EXPECT_EQ(testks::PropertyValue(set, 1), kstest::U32Value(48000));
    ULONG read = 0;
    EXPECT_EQ(filter_.GetPropertySimple(set, 1, &read, sizeof(read)), S_OK);
    EXPECT_EQ(read, 48000u);

    EXPECT_EQ(filter_.GetPropertySimple(set, 99, &read, sizeof(read)), E_FAIL) << "unknown id";
    EXPECT_EQ(filter_.PropertySetSupport(KSPROPSETID_Pin), E_FAIL) << "unknown set";
    // The set counts as supported because a property of it is registered, while KSPROPSETID_Pin
    // has none here.
    EXPECT_EQ(filter_.PropertySetSupport(set), S_OK);
}

TEST_F(KsIrpTargetTest, RequestsWithoutHandleSendNothing)
{
    CKsIrpTarget closed;
    ULONG value = 0;
    EXPECT_EQ(closed.GetPropertySimple(KSPROPSETID_DevlibTest, 1, &value, 4), E_FAIL);
    EXPECT_EQ(closed.PropertySetSupport(KSPROPSETID_DevlibTest), E_FAIL);
    // Starts as a non-null pointer that is never followed. The check for nullptr then proves that
    // GetPropertyMulti clears the caller's pointer even when it sends nothing.
    PKSMULTIPLE_ITEM items = reinterpret_cast<PKSMULTIPLE_ITEM>(&value);
    EXPECT_EQ(closed.GetPropertyMulti(KSPROPSETID_DevlibTest, 1, &items), E_FAIL);
    EXPECT_EQ(items, nullptr);
    EXPECT_TRUE(testks::TakeRequests().empty());
}

// Builds a KSMULTIPLE_ITEM answer: the two header fields, then filler in which each byte holds its
// own offset. The size field and the real length are separate arguments so that they can
// contradict each other. A totalBytes of 8 or less adds no filler.
std::vector<uint8_t> MultipleItem(ULONG size, ULONG count, size_t totalBytes)
{
    std::vector<uint8_t> bytes = Bytes().U32(size).U32(count);
    for (size_t i = bytes.size(); i < totalBytes; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

// An itemSize of 0 means that the caller does not know the size of an item.
struct MultiCase {
    const char* name;
    std::vector<uint8_t> answer;
    ULONG itemSize;
    HRESULT expected;
};

TEST_F(KsIrpTargetTest, VariableSizeAnswersAreChecked)
{
    const GUID& set = KSPROPSETID_DevlibTest;
    // Two 16-byte items need 8 + 32 = 40 bytes and fit; three need 56 and do not. The huge count
    // times 16 would wrap to 0 in 32 bits, so the check must not rely on such a product. With an
    // unknown item size each item still needs at least one byte: 12 bytes leave 4 behind the
    // header, too few for 5 items. The size field must lie between the 8-byte header and the bytes
    // received.
    const MultiCase cases[] = {
        {"two 16-byte items", MultipleItem(40, 2, 40), 16, S_OK},
        {"items of unknown size", MultipleItem(40, 2, 40), 0, S_OK},
        {"empty list", MultipleItem(8, 0, 8), 16, S_OK},
        {"count beyond the bytes", MultipleItem(40, 3, 40), 16, E_FAIL},
        {"huge count", MultipleItem(40, 0x80000000u, 40), 16, E_FAIL},
        {"unknown size, more items than bytes", MultipleItem(12, 5, 12), 0, E_FAIL},
        {"size field beyond the bytes", MultipleItem(64, 2, 40), 16, E_FAIL},
        {"size field below the header", MultipleItem(4, 0, 8), 16, E_FAIL},
        {"answer under 8 bytes", Bytes().U32(4), 16, E_FAIL},
    };
    for (const MultiCase& c : cases) {
        testks::SetProperty(set, 2, c.answer);
        // An address that must never be followed. The call has to replace it, with a list on
        // success and with null on failure.
        PKSMULTIPLE_ITEM items = reinterpret_cast<PKSMULTIPLE_ITEM>(0x1);
        HRESULT hr = filter_.GetPropertyMulti(set, 2, &items, c.itemSize);
        EXPECT_EQ(hr, c.expected) << c.name;
        std::vector<testks::Request> requests = testks::TakeRequests();
        // Malformed answers also take two requests, since the contents can be judged only after
        // the second one has fetched them.
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_EQ(requests[0].input, std::vector<uint8_t>(Bytes().Property(set, 2, KSPROPERTY_TYPE_GET))) << c.name;
        // The first request has no output and only asks for the size. The second repeats the same
        // input with a buffer of exactly that size.
        EXPECT_FALSE(requests[0].hasOutput) << c.name;
        EXPECT_EQ(requests[1].input, requests[0].input) << c.name;
        EXPECT_EQ(requests[1].outputLength, c.answer.size()) << c.name;
        if (c.expected == S_OK) {
            ASSERT_NE(items, nullptr) << c.name;
            EXPECT_EQ(0, memcmp(items, c.answer.data(), c.answer.size())) << c.name;
            // On success the list belongs to the caller, who must free it. On failure nothing is
            // handed out.
            KsHeapFree(items);
        } else {
            EXPECT_EQ(items, nullptr) << c.name;
        }
    }
}

TEST_F(KsIrpTargetTest, MultiWithTheCallersRequest)
{
    const GUID& set = KSPROPSETID_DevlibTest;
    testks::SetProperty(set, 2, MultipleItem(24, 1, 24));
    // A request longer than the plain header: the pin id and a reserved field follow the
    // KSPROPERTY.
    KSP_PIN request = {};
    request.Property.Set = set;
    request.Property.Id = 2;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = 1;
    PKSMULTIPLE_ITEM items = NULL;
    EXPECT_EQ(filter_.GetPropertyMulti(set, 2, &request, sizeof(request), &items, 16), S_OK);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->Count, 1u);
    KsHeapFree(items);
    std::vector<testks::Request> requests = testks::TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The size query sends only the bare header, and the caller's full structure goes out with the
    // second request. The last 8 bytes there are PinId 1 and the reserved 0.
    EXPECT_EQ(requests[0].input, std::vector<uint8_t>(Bytes().Property(set, 2, KSPROPERTY_TYPE_GET)));
    EXPECT_EQ(requests[1].input, std::vector<uint8_t>(Bytes().Property(set, 2, KSPROPERTY_TYPE_GET).U32(1).U32(0)));
}

TEST_F(KsIrpTargetTest, MultiSizeQueryOfZeroBytesSendsNoSecondRequest)
{
    // An overflow without output counts as a size answer, here of 0 bytes, so there is nothing to
    // allocate or fetch.
    testks::QueueReply({STATUS_BUFFER_OVERFLOW, 0, {}});
    PKSMULTIPLE_ITEM items = reinterpret_cast<PKSMULTIPLE_ITEM>(0x1);
    EXPECT_EQ(filter_.GetPropertyMulti(KSPROPSETID_DevlibTest, 2, &items, 16), S_OK);
    // S_OK with a null list is a legal result, so callers must test the pointer as well as the
    // HRESULT.
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(testks::TakeRequests().size(), 1u);
}

TEST_F(KsIrpTargetTest, MultiSizeQueryFailureEndsIt)
{
    PKSMULTIPLE_ITEM items = NULL;
    EXPECT_EQ(filter_.GetPropertyMulti(KSPROPSETID_DevlibTest, 2, &items, 16), E_FAIL);  // unknown set
    EXPECT_EQ(items, nullptr);
    // The failed size query is the only request; without a size no second one may follow.
    EXPECT_EQ(testks::TakeRequests().size(), 1u);
}

TEST_F(KsIrpTargetTest, MultiAnswerAfterPending)
{
    // A size query that pends: its size comes from the completed request, not 0.
    const GUID& set = KSPROPSETID_DevlibTest;
    std::vector<uint8_t> answer = MultipleItem(40, 2, 40);
    testks::SetProperty(set, 2, answer);
    PKSMULTIPLE_ITEM items = NULL;
    HRESULT hr = E_UNEXPECTED;
    // The reply finishes only the pended size query. Its 40 becomes the buffer size of the second
    // request, which the driver answers from the property set above. Were the size lost and read
    // as 0, items would stay null.
    kstest::RunPended([&] { hr = filter_.GetPropertyMulti(set, 2, &items, 16); }, {STATUS_BUFFER_OVERFLOW, 40, {}});
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(items->Count, 2u);
    KsHeapFree(items);
}

TEST_F(KsIrpTargetTest, SetPropertyMultiSendsZerosOfTheAskedSize)
{
    const GUID& set = KSPROPSETID_DevlibTest;
    // Non-zero content, so that the zeros found afterwards must have come from the request.
    testks::SetProperty(set, 4, std::vector<uint8_t>(12, 0x77));
    PKSMULTIPLE_ITEM value = NULL;
    // A first set request without a buffer learns the size, 12. The second then sends a
    // zero-filled block of that size, which is also handed to the caller.
    EXPECT_EQ(filter_.SetPropertyMulti(set, 4, &value), S_OK);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(testks::PropertyValue(set, 4), std::vector<uint8_t>(12, 0));
    // The block that was sent now belongs to the caller, who frees it.
    LocalFree(value);
    std::vector<testks::Request> requests = testks::TakeRequests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<uint8_t> header = Bytes().Property(set, 4, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(requests[0].input, header);
    EXPECT_EQ(requests[0].outputLength, 0u);
    EXPECT_EQ(requests[1].input, header);
    // The value of a set travels in the output buffer, so its 12 bytes show up as output length
    // while the input stays the bare header.
    EXPECT_EQ(requests[1].outputLength, 12u);
}

}  // namespace
