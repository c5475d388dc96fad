// One registry for the whole machine: processes share the tree, not their handles.
#include <algorithm>
#include <latch>
#include <thread>

#include "RegistryFixture.h"

namespace {

// Runs registry calls as two simulated processes and checks that they share keys and values while
// each keeps its own handle table. RunInProcess makes the given process the current one for the
// length of the body, so the same Win32 calls act on that process's handles. Variables declared
// outside the bodies carry handles from one step to the next. Two further tests put real threads
// on the tree at the same time.
class RegistryProcesses : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        asio_ = new sim::Process(L"host.exe");
        panel_ = new sim::Process(L"panel.exe");
    }
    void TearDown() override {
        // Terminate closes the handles the process still holds, and Release then gives up the
        // fixture's own reference. A test may have ended a process already, so Terminate can run
        // twice on the same one.
        for (sim::Process* p : {asio_, panel_}) {
            p->Terminate(0);
            p->Release();
        }
        RegistryTest::TearDown();
    }
    sim::Process* asio_ = nullptr;
    sim::Process* panel_ = nullptr;
};

TEST_F(RegistryProcesses, TwoProcessesSeeTheSameTree) {
    HKEY asioKey = nullptr;
    sim::RunInProcess(*asio_, [&] {
        DWORD disposition = 0;
        asioKey = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_ALL_ACCESS,
                         &disposition);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        SetDword(asioKey, L"active", 1);
    });
    sim::RunInProcess(*panel_, [&] {
        // The other process's handle means nothing here.
        DWORD v = 0, size = sizeof v;
        // This has to come before panel_ opens a key of its own. Handle numbers belong to one
        // process, and while panel_ has opened nothing the foreign number cannot happen to match
        // one of its handles.
        EXPECT_EQ(RegQueryValueExW(asioKey, L"active", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  ERROR_INVALID_HANDLE);
        DWORD disposition = 0;
        HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_ALL_ACCESS,
                        &disposition);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        DWORD active = 0;
        size = sizeof active;
        EXPECT_EQ(RegQueryValueExW(k, L"active", nullptr, nullptr, reinterpret_cast<BYTE*>(&active), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(active, 1u);
        SetDword(k, L"buffer_size_index", 20);
        RegCloseKey(k);
    });
    sim::RunInProcess(*asio_, [&] {
        DWORD v = 0, size = sizeof v;
        EXPECT_EQ(RegQueryValueExW(asioKey, L"buffer_size_index", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(v, 20u);
        // Only asioKey is left here; the key that panel_ opened and closed was counted in its own
        // table.
        EXPECT_EQ(sim::Process::Current().Handles().Count(), 1u);
    });
    // Ending the process closes its key.
    asio_->Terminate(0);
    EXPECT_EQ(asio_->Handles().Count(), 0u);
}

TEST_F(RegistryProcesses, ANotificationInOneProcessSeesTheOthersWrite) {
    HANDLE event = NewEvent(false);
    sim::Object* eventObject = sim::Process::Current().Handles().Reference(HandleValue(event));
    HKEY watch = nullptr;
    sim::RunInProcess(*panel_, [&] {
        // A handle value means nothing in another process, so the event object itself is carried
        // over and given a number in panel_'s table.
        uint32_t h = sim::Process::Current().Handles().Insert(eventObject, 0x1F0003, false);
        watch = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_NOTIFY);
        // The watch is armed before the write and returns at once because the last argument asks
        // for asynchronous notice. The key is left open on purpose of the check: dropping a
        // watched key also signals its event, which would let the test pass without any write.
        // panel_'s end closes it.
        EXPECT_EQ(RegNotifyChangeKeyValue(watch, TRUE, 0xF, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(h)), TRUE),
                  ERROR_SUCCESS);
    });
    sim::RunInProcess(*asio_, [&] {
        HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_WRITE);
        SetDword(k, L"sampling_rate", 48000);
        RegCloseKey(k);
    });
    EXPECT_TRUE(IsSet(event));
    eventObject->Release();
    CloseObject(event);
}

TEST_F(RegistryProcesses, ConcurrentWritersAndReadersKeepTheTreeConsistent) {
    constexpr int kThreads = 4;
    constexpr DWORD kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. A failed
        // ASSERT inside the body ends only that thread's work.
        threads.emplace_back([t] {
            std::wstring path = L"SOFTWARE\\Concurrent\\T" + std::to_wstring(t);
            for (DWORD i = 0; i < kRounds; ++i) {
                HKEY k = nullptr;
                ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                          nullptr),
                          ERROR_SUCCESS);
                ASSERT_EQ(RegSetValueExW(k, L"counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4), ERROR_SUCCESS);
                HKEY shared = nullptr;
                ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Concurrent", 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &shared, nullptr),
                          ERROR_SUCCESS);
                std::wstring name = L"v" + std::to_wstring(t);
                ASSERT_EQ(RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4),
                          ERROR_SUCCESS);
                WCHAR sub[16];
                // Walks the subkeys while other threads may be adding theirs; the names are not
                // used, and the first result other than success ends the walk.
                for (DWORD j = 0; RegEnumKeyW(shared, j, sub, 16) == ERROR_SUCCESS; ++j) {
                }
                HKEY scratch = nullptr;
                // Adding and deleting a subkey in each round keeps the shape of the tree changing
                // under the other threads, not just its values.
                ASSERT_EQ(RegCreateKeyExW(k, L"Scratch", 0, nullptr, 0, KEY_READ, nullptr, &scratch, nullptr),
                          ERROR_SUCCESS);
                RegCloseKey(scratch);
                ASSERT_EQ(RegDeleteKeyW(k, L"Scratch"), ERROR_SUCCESS);
                RegCloseKey(shared);
                RegCloseKey(k);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        sim::RegValue v;
        ASSERT_TRUE(Reg().ReadValue(UserPath(L"SOFTWARE\\Concurrent\\T" + std::to_wstring(t)), L"counter", &v).Ok());
        DWORD last = 0;
        std::memcpy(&last, v.data.data(), 4);
        // Each thread writes 0 to 199 under its own key, so 199 must be what remains.
        EXPECT_EQ(last, kRounds - 1);
        EXPECT_FALSE(Reg().KeyExists(UserPath(L"SOFTWARE\\Concurrent\\T" + std::to_wstring(t) + L"\\Scratch")));
    }
    sim::KeyRef shared;
    ASSERT_TRUE(Reg().Open(nullptr, UserPath(L"SOFTWARE\\Concurrent"), sim::RegView::Native64, &shared).Ok());
    sim::RegKeyInfo info;
    ASSERT_TRUE(Reg().QueryInfo(*shared, &info).Ok());
    // Subkeys T0 to T3 and values v0 to v3; the Scratch keys were one level further down.
    EXPECT_EQ(info.subKeys, static_cast<uint32_t>(kThreads));
    EXPECT_EQ(info.values, static_cast<uint32_t>(kThreads));
}

TEST_F(RegistryProcesses, OfTwoProcessesCreatingOneKeyAtOnceExactlyOneCreatesIt) {
    for (int round = 0; round < 50; ++round) {
        // The key must be absent again for each round, or both processes would merely open it.
        Reg().Reset();
        std::latch start(2);
        DWORD dispositions[2] = {0, 0};
        auto creator = [&](sim::Process* process, DWORD* disposition) {
            sim::RunInProcess(*process, [&] {
                // Waiting inside RunInProcess leaves only the create call after the latch, which
                // brings the two calls as close together as possible. A latch cannot be reused, so
                // each round makes a new one.
                start.arrive_and_wait();
                HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver", KEY_WRITE,
                                disposition);
                RegCloseKey(k);
            });
        };
        std::thread a(creator, asio_, &dispositions[0]);
        std::thread b(creator, panel_, &dispositions[1]);
        a.join();
        b.join();
        // Which process wins varies, so the results are sorted: REG_CREATED_NEW_KEY is 1 and
        // REG_OPENED_EXISTING_KEY is 2, giving {1, 2}. Two creators would give {1, 1}, and a
        // create that left its result unset would put 0 first.
        std::sort(std::begin(dispositions), std::end(dispositions));
        ASSERT_EQ(dispositions[0], REG_CREATED_NEW_KEY) << "round " << round;
        ASSERT_EQ(dispositions[1], REG_OPENED_EXISTING_KEY) << "round " << round;
    }
}

}  // namespace
