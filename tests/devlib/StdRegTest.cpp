// The settings store: the key as the first run creates it, reads and writes judged by the table,
// the `selected` text at the lengths device instance ids have, and two processes creating the key
// at the same time.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessSupport.h"
#include "StdReg.h"
#include "sim/kernel/Trace.h"
#include "sim/registry/Registry.h"

namespace {

// Calls the settings store's read, write and create functions and checks their effect on the
// simulated registry with plain registry calls. Store plants values the way another program could,
// and ReadStored shows what is really kept. The store answers 0 for success, -1 for bad arguments,
// -2 for a write without the key, -3 when a read cannot create the key, -4 for a missing or
// unfitting value and -5 for a failed write. A read creates a missing key with its defaults, a
// write does not. The registry is one shared instance, so it is reset around each test and inside
// loops that need a fresh key.
struct StoredValue {
    LONG result = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<uint8_t> data;
};

StoredValue ReadStored(const wchar_t* name)
{
    StoredValue value;
    HKEY key = NULL;
    // Opening does not create the key, so looking cannot change what is tested. KEY_WOW64_64KEY
    // picks the same registry view in 32-bit and 64-bit builds.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return value;
    }
    DWORD bytes = 0;
    // The first query has no buffer and yields the type and the size in bytes. The second one
    // fetches exactly that many.
    value.result = RegQueryValueExW(key, name, NULL, &value.type, NULL, &bytes);
    if (value.result == ERROR_SUCCESS) {
        value.data.resize(bytes);
        value.result = RegQueryValueExW(key, name, NULL, &value.type, value.data.data(), &bytes);
    }
    RegCloseKey(key);
    return value;
}

void Store(const wchar_t* name, DWORD type, const void* data, DWORD bytes)
{
    HKEY key = NULL;
    // Opens the key or creates it without defaults, so a test can set up a key that holds a single
    // value. A failing ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, NULL, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, NULL),
              ERROR_SUCCESS);
    // Stores exactly the given bytes: no terminator is added to text, and the size need not suit
    // the type.
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

bool KeyExists()
{
    HKEY key = NULL;
    // Open, not create, since the callers check that a failed call left no key behind.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

std::wstring NativeKeyPath()
{
    // Failures are injected by full registry path, while the store works relative to
    // HKEY_CURRENT_USER.
    return sim::Registry::Instance().RootPath(sim::RegRoot::CurrentUser) + L"\\" + StdRegKeyPath;
}

std::vector<uint8_t> Dword(DWORD v)
{
    std::vector<uint8_t> bytes(4);
    // Copied in memory order, which is how REG_DWORD data comes back: 44100 is 0xAC44 and gives 44
    // AC 00 00.
    std::memcpy(bytes.data(), &v, 4);
    return bytes;
}

// A text's characters without a terminator, as `selected` is stored.
std::vector<uint8_t> TextBytes(const wchar_t* text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    return std::vector<uint8_t>(p, p + wcslen(text) * sizeof(WCHAR));
}

std::vector<uint8_t> Followed(std::vector<uint8_t> bytes, size_t count, uint8_t fill)
{
    // Works on its own copy. The added bytes stand for the part of a buffer that a read must leave
    // alone.
    bytes.insert(bytes.end(), count, fill);
    return bytes;
}

class StdRegTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Registry::Instance().Reset(); }
    void TearDown() override { sim::Registry::Instance().Reset(); }
};

TEST_F(StdRegTest, FirstRunCreatesTheKeyWithExactTypesAndSizes)
{
    DWORD index = 0;
    // The key is not created explicitly here: this read finds it missing, writes the defaults and
    // then returns one of them.
    EXPECT_EQ(ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)), 0);
    EXPECT_EQ(index, 14u);

    // `selected` starts as 128 zero characters, 256 bytes, and the last three values are single
    // bytes.
    const struct {
        const wchar_t* name;
        DWORD type;
        std::vector<uint8_t> data;
    } expected[] = {
        {L"selected", REG_SZ, std::vector<uint8_t>(128 * sizeof(WCHAR), 0)},
        {L"buffer_size_index", REG_DWORD, Dword(14)},
        {L"sampling_rate", REG_DWORD, Dword(44100)},
        {L"bit_depth", REG_DWORD, Dword(16)},
        {L"format", REG_BINARY, {0}},
        {L"lock", REG_BINARY, {0}},
        {L"notify", REG_BINARY, {0}},
    };
    HKEY key = NULL;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    // No end condition: the loop leaves by the break after the last expected entry, or by the
    // ASSERT if a value is missing.
    for (DWORD i = 0;; ++i) {
        WCHAR name[128];
        // Set again in each pass, because RegEnumValueW replaces both sizes with the lengths it
        // used.
        DWORD nameChars = ARRAYSIZE(name);
        DWORD type = 0;
        BYTE data[1024];
        DWORD bytes = sizeof(data);
        LONG result = RegEnumValueW(key, i, name, &nameChars, NULL, &type, data, &bytes);
        // Index 7, one past the seven expected values, has to report the end, which rules out
        // extra values.
        if (i == ARRAYSIZE(expected)) {
            EXPECT_EQ(result, ERROR_NO_MORE_ITEMS) << "no other value, no `active`";
            break;
        }
        ASSERT_EQ(result, ERROR_SUCCESS) << i;
        EXPECT_EQ(std::wstring(name), expected[i].name) << "written in table order";
        EXPECT_EQ(type, expected[i].type) << i;
        EXPECT_EQ(std::vector<uint8_t>(data, data + bytes), expected[i].data) << i;
    }
    RegCloseKey(key);

    DWORD active = 7;
    // `active` is not among the defaults, so it reads as missing until something writes it.
    EXPECT_EQ(ReadStdRegValue(StdRegIdActive, &active, sizeof(active)), -4);
}

TEST_F(StdRegTest, AnExistingKeyIsNotRepaired)
{
    DWORD rate = 48000;
    // This creates the key with a single value, so the store finds the key present but incomplete.
    Store(L"sampling_rate", REG_DWORD, &rate, sizeof(rate));
    DWORD index = 99;
    // The missing value is reported, and its default 14 is neither returned nor written.
    EXPECT_EQ(ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)), -4);
    EXPECT_EQ(ReadStored(L"buffer_size_index").result, ERROR_FILE_NOT_FOUND);
    // An existing key makes the creation return false and leaves its gaps as they are.
    EXPECT_FALSE(CreateStdRegKey());
    EXPECT_EQ(ReadStored(L"buffer_size_index").result, ERROR_FILE_NOT_FOUND);
    DWORD read = 0;
    // The value that is there can still be read, so one gap does not spoil the rest.
    EXPECT_EQ(ReadStdRegValue(StdRegIdSamplingRate, &read, sizeof(read)), 0);
    EXPECT_EQ(read, 48000u);
}

TEST_F(StdRegTest, ReadsAreJudgedByTheTable)
{
    // Cases that store nothing themselves read the defaults written here.
    ASSERT_TRUE(CreateStdRegKey());
    // A byte that none of the expected values contains, so untouched parts of the buffer can be
    // told apart.
    const uint8_t kFill = 0xEE;
    // The cases share one key and run in order, so what a case stores stays for the later ones.
    // `sampling_rate` is not overwritten by any case, which is why it can be expected as 44100
    // throughout.
    const struct {
        const char* name;
        const wchar_t* valueName;  // stored first when not NULL
        DWORD storedType;
        std::vector<uint8_t> stored;
        LONG id;
        ULONG length;
        bool nullBuffer;
        int expected;
        std::vector<uint8_t> expectedBuffer;  // the first bytes of the buffer afterwards
    } cases[] = {
        {"a DWORD row", nullptr, 0, {}, StdRegIdSamplingRate, 4, false, 0, Dword(44100)},
        {"a larger buffer gets the row's size", nullptr, 0, {}, StdRegIdSamplingRate, 8, false, 0,
         {0x44, 0xAC, 0, 0, kFill, kFill}},
        {"short buffer", nullptr, 0, {}, StdRegIdSamplingRate, 2, false, -1, {kFill, kFill}},
        {"stored with another type", L"buffer_size_index", REG_BINARY, Dword(14), StdRegIdBufferSizeIndex, 4, false,
         -4, {}},
        {"stored shorter than the row", L"buffer_size_index", REG_DWORD, {3, 0}, StdRegIdBufferSizeIndex, 4, false,
         -4, {}},
        {"stored longer than the row", L"buffer_size_index", REG_DWORD, {3, 0, 0, 0, 0, 0, 0, 0},
         StdRegIdBufferSizeIndex, 4, false, -4, {}},
        {"a byte row", L"format", REG_BINARY, {2}, StdRegIdFormat, 1, false, 0, {2, }},
        {"a byte row stored with two bytes", L"format", REG_BINARY, {2, 0}, StdRegIdFormat, 4, false, -4, {}},
        {"a missing value", nullptr, 0, {}, StdRegIdActive, 4, false, -4, {}},
        {"text comes back exactly as stored", L"selected", REG_SZ, TextBytes(L"ab"), StdRegIdSelected,
         200 * sizeof(WCHAR), false, 0, Followed(TextBytes(L"ab"), sizeof(WCHAR), kFill)},
        {"text stored as binary", L"selected", REG_BINARY, {'a', 0, 0, 0}, StdRegIdSelected, 200 * sizeof(WCHAR),
         false, -4, {}},
        {"no row for id 5", nullptr, 0, {}, 5, 4, false, 0, {kFill, kFill, kFill, kFill}},
        {"negative id", nullptr, 0, {}, -1, 4, false, -1, {kFill}},
        {"no buffer", nullptr, 0, {}, StdRegIdSamplingRate, 4, true, -1, {}},
        {"no length", nullptr, 0, {}, StdRegIdSamplingRate, 0, false, -1, {kFill}},
    };
    for (const auto& c : cases) {
        if (c.valueName != nullptr) {
            Store(c.valueName, c.storedType, c.stored.data(), static_cast<DWORD>(c.stored.size()));
        }
        // Larger than the lengths passed in, so bytes written past the wanted size land in the
        // fill.
        std::vector<uint8_t> buffer(1024, kFill);
        EXPECT_EQ(ReadStdRegValue(c.id, c.nullBuffer ? nullptr : buffer.data(), c.length), c.expected) << c.name;
        // Only as many bytes as expected are compared. An empty list leaves the buffer unchecked,
        // as in most of the -4 cases.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.expectedBuffer.size()), c.expectedBuffer)
            << c.name;
        if (c.valueName != nullptr) {
            // Read back with plain registry calls, so that the store's own judgement cannot hide a
            // change.
            StoredValue after = ReadStored(c.valueName);
            EXPECT_EQ(after.data, c.stored) << c.name << ": the store never repairs";
        }
    }
    StoredValue rate = ReadStored(L"sampling_rate");
    EXPECT_EQ(rate.data, Dword(44100)) << "a short read leaves the value alone";
}

TEST_F(StdRegTest, Writes)
{
    DWORD rate = 96000;
    EXPECT_EQ(WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate)), -2) << "a write never creates the key";
    EXPECT_FALSE(KeyExists());

    ASSERT_TRUE(CreateStdRegKey());
    EXPECT_EQ(WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate)), 0);
    StoredValue stored = ReadStored(L"sampling_rate");
    EXPECT_EQ(stored.type, DWORD(REG_DWORD));
    EXPECT_EQ(stored.data, Dword(96000));

    // An id without a table row reports success, just as reading it does.
    EXPECT_EQ(WriteStdRegValue(5, &rate, sizeof(rate)), 0);
    EXPECT_EQ(WriteStdRegValue(StdRegIdSamplingRate, &rate, 0), -1);
    EXPECT_EQ(WriteStdRegValue(StdRegIdSamplingRate, nullptr, 4), -1);
    EXPECT_EQ(WriteStdRegValue(-3, &rate, 4), -1);

    DWORD active = 1;
    // The key exists and can be opened, so the failure hits the value write itself and gives -5,
    // not -2.
    uint64_t failure = sim::Registry::Instance().InjectWriteFailure(NativeKeyPath(), sim::regstatus::AccessDenied);
    EXPECT_EQ(WriteStdRegValue(StdRegIdActive, &active, sizeof(active)), -5);
    sim::Registry::Instance().ClearWriteFailure(failure);
    // The same call succeeds once the failure is lifted. It also adds `active`, which the creation
    // had not written.
    EXPECT_EQ(WriteStdRegValue(StdRegIdActive, &active, sizeof(active)), 0);
    EXPECT_EQ(ReadStored(L"active").data, Dword(1));
}

TEST_F(StdRegTest, CreationStopsAtTheFirstFailedWrite)
{
    // The key itself and two defaults go through, the third default fails.
    uint64_t failure =
        sim::Registry::Instance().InjectWriteFailure(NativeKeyPath(), sim::regstatus::AccessDenied, 3, 1);
    EXPECT_FALSE(CreateStdRegKey());
    sim::Registry::Instance().ClearWriteFailure(failure);
    EXPECT_EQ(ReadStored(L"selected").result, ERROR_SUCCESS);
    // What was written before the failure stays. The key then exists, so later calls treat it as
    // an existing key and do not add the rest.
    EXPECT_EQ(ReadStored(L"buffer_size_index").result, ERROR_SUCCESS);
    EXPECT_EQ(ReadStored(L"sampling_rate").result, ERROR_FILE_NOT_FOUND);
    // `notify` is the last default, so its absence shows that the creation did not go on after the
    // failed one.
    EXPECT_EQ(ReadStored(L"notify").result, ERROR_FILE_NOT_FOUND);
}

TEST_F(StdRegTest, ReadOfAMissingKeyThatCannotBeCreated)
{
    // The failure is placed on the parent, because the settings key does not exist yet and
    // creating it is a write there.
    uint64_t failure = sim::Registry::Instance().InjectWriteFailure(
        sim::Registry::Instance().RootPath(sim::RegRoot::CurrentUser), sim::regstatus::AccessDenied);
    DWORD index = 0;
    // -3 separates a key that cannot be made from a value that is missing in an existing key,
    // which gives -4.
    EXPECT_EQ(ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)), -3);
    sim::Registry::Instance().ClearWriteFailure(failure);
    EXPECT_FALSE(KeyExists());
}

// The texts the store writes to the debugger output, one per failure kind; arguments that are
// wrong without being a missing buffer are refused silently.
TEST_F(StdRegTest, DebuggerTexts)
{
    DWORD value = 0;
    // The calls are kept as functions, so each runs after its own setup and after the trace was
    // cleared.
    const struct {
        const char* name;
        bool createKey;
        const wchar_t* storeName;  // stored first when not NULL
        std::function<int()> call;
        int expected;
        std::vector<std::string> lines;  // exactly these lines
    } cases[] = {
        {"read without buffer", true, nullptr, [] { return ReadStdRegValue(StdRegIdSamplingRate, nullptr, 4); }, -1,
         {"  parameter error"}},
        {"write without data", true, nullptr, [] { return WriteStdRegValue(StdRegIdSamplingRate, nullptr, 4); }, -1,
         {"  parameter error"}},
        {"negative id", true, nullptr, [&] { return ReadStdRegValue(-1, &value, 4); }, -1, {}},
        {"length 0", true, nullptr, [&] { return ReadStdRegValue(StdRegIdSamplingRate, &value, 0); }, -1, {}},
        {"count 0", true, nullptr, [&] { return WriteStdRegValue(StdRegIdSamplingRate, &value, 0); }, -1, {}},
        {"short buffer", true, nullptr, [&] { return ReadStdRegValue(StdRegIdSamplingRate, &value, 2); }, -1,
         {"  tmpsize=2, StdRegTable[i].size=4"}},
        {"wrong type", true, L"bit_depth", [&] { return ReadStdRegValue(StdRegIdBitDepth, &value, 4); }, -4,
         {"  result=0, type=0x3, StdRegTable[i].type=0x4"}},
        {"missing value", true, nullptr, [&] { return ReadStdRegValue(StdRegIdActive, &value, 4); }, -4,
         {"  result=0x2, type=0, StdRegTable[i].type=0x4"}},
        {"write without key", false, nullptr, [&] { return WriteStdRegValue(StdRegIdSamplingRate, &value, 4); }, -2,
         {"  RegOpenKeyEx failed. (0x2)"}},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty registry: one of them needs the key to be missing, and a
        // value of the wrong type must not reach the next case.
        sim::Registry::Instance().Reset();
        if (c.createKey) {
            ASSERT_TRUE(CreateStdRegKey()) << c.name;
        }
        if (c.storeName != nullptr) {
            // Four bytes, the size of the row, so the type is the one thing wrong. The query
            // itself succeeds, hence result=0 in the expected line.
            DWORD stored = 16;
            Store(c.storeName, REG_BINARY, &stored, sizeof(stored));
        }
        // Cleared after the setup, so that lines written while creating the key are not counted.
        sim::TraceSink::Instance().Clear();
        EXPECT_EQ(c.call(), c.expected) << c.name;
        std::vector<std::string> lines;
        for (const std::string& line : sim::TraceSink::Instance().Lines()) {
            const std::string source = "OutputDebugString: ";
            // The sink can hold other trace lines too. Those with the debugger prefix are kept,
            // and cutting it off leaves the two leading spaces of the text.
            if (line.compare(0, source.size(), source) == 0) lines.push_back(line.substr(source.size()));
        }
        // The whole list is compared, so an empty expectation demands silence.
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// Device instance ids are up to 200 characters; the text is stored without its NUL and reads
// back whole into a buffer that holds it.
TEST_F(StdRegTest, SelectedRoundTrips)
{
    ASSERT_TRUE(CreateStdRegKey());
    // Lengths around 64 and 128 and the longest id. They grow, so the 200 characters are still
    // stored after the loop.
    for (size_t chars : {size_t(0), size_t(64), size_t(65), size_t(128), size_t(200)}) {
        std::wstring id;
        // Running through the alphabet makes a shifted or cut text differ from the original.
        for (size_t i = 0; i < chars; ++i) id += static_cast<wchar_t>(L'A' + i % 26);
        // A write of length 0 is refused, so the empty text is tested with the default of zero
        // characters from the creation.
        if (chars != 0) {
            ASSERT_EQ(WriteStdRegValue(StdRegIdSelected, id.data(), static_cast<ULONG>(chars * sizeof(WCHAR))), 0);
            StoredValue stored = ReadStored(L"selected");
            EXPECT_EQ(stored.type, DWORD(REG_SZ));
            EXPECT_EQ(stored.data.size(), chars * sizeof(WCHAR)) << "no terminator stored";
        }
        // Room for 200 characters and the terminator.
        WCHAR buffer[201];
        // The stored text has no terminator and the read adds none, so the zeros set here end the
        // string.
        std::memset(buffer, 0, sizeof(buffer));
        EXPECT_EQ(ReadStdRegValue(StdRegIdSelected, buffer, sizeof(buffer)), 0) << chars;
        EXPECT_EQ(std::wstring(buffer), id) << chars;
    }
    WCHAR small[65];
    // 130 bytes are enough for the row's size but not for the 400 stored ones, so the failure
    // comes from the value: -4.
    EXPECT_EQ(ReadStdRegValue(StdRegIdSelected, small, sizeof(small)), -4) << "200 characters do not fit 65";
    WCHAR tooSmall[63];
    // 126 bytes are too few for the row whatever is stored, so this counts as a bad argument: -1.
    EXPECT_EQ(ReadStdRegValue(StdRegIdSelected, tooSmall, sizeof(tooSmall)), -1) << "below the row's size";
}

// Two programs starting at once both find the key missing; the one whose creation finds it
// existing opens it and reads on instead of failing.
TEST_F(StdRegTest, TwoProcessesCreatingTheKeyAtOnce)
{
    // Whether the two creations really overlap depends on scheduling, so one round would prove
    // little.
    for (int round = 0; round < 200; ++round) {
        sim::Registry::Instance().Reset();
        proctest::TestProcess asio(L"host.exe");
        proctest::TestProcess panel(L"panel.exe");
        std::atomic<int> ready{0};
        // 1 is not a result the store gives in these tests, so a reader that did not run fails the
        // check below.
        int results[2] = {1, 1};
        auto reader = [&](int slot) {
            // `slot` is copied because it is gone when the outer lambda returns. The captured
            // references outlive the threads, which are joined within the round.
            return [&, slot] {
                // Both threads count themselves in and spin until the other has arrived, which
                // brings their reads as close together as possible.
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                DWORD rate = 0;
                results[slot] = ReadStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
            };
        };
        {
            proctest::ProcessThread a(asio.Get(), "asio", reader(0));
            proctest::ProcessThread b(panel.Get(), "panel", reader(1));
            // Join also returns true for a thread that did not start, so the start is checked on
            // its own.
            ASSERT_TRUE(a.Started() && b.Started());
            EXPECT_TRUE(a.Join());
            EXPECT_TRUE(b.Join());
        }
        for (int r : results) {
            // 0, or -4 when the value was read before the other process had written it.
            EXPECT_TRUE(r == 0 || r == -4) << "round " << round << ": " << r;
        }
        // Whichever process won, the default must be in place once both are done.
        StoredValue rate = ReadStored(L"sampling_rate");
        EXPECT_EQ(rate.data, Dword(44100)) << round;
    }
}

}  // namespace
