// RegNotifyChangeKeyValue: asynchronous with an event, one-shot, subtree or not, by filter;
// closing the key (or ending its process) completes a pending request.
#include <atomic>
#include <chrono>
#include <thread>

#include "RegistryFixture.h"
#include "sim/kernel/Thread.h"
#include "sim/process/ThreadUnwind.h"

namespace {

// Prepares the keys that the tests watch and change: a chain two levels deep below
// SOFTWARE\Watched, and SOFTWARE\Elsewhere outside it. Watched itself comes into being as an
// intermediate key of the first create. The handles are closed at once, because the tests arm
// their requests on handles of their own.
class RegNotify : public RegistryTest {
protected:
    // The base set-up runs first, so the keys are added to the state it leaves. The table test
    // below calls this again for each row to get a fresh tree.
    void SetUp() override {
        RegistryTest::SetUp();
        HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child\\Grandchild");
        RegCloseKey(k);
        k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Elsewhere");
        RegCloseKey(k);
    }
};

// The names give the place of a change relative to SOFTWARE\Watched. kDeleteChildKey removes
// Grandchild rather than Child, because a key that still has a subkey cannot be deleted.
enum Change { kSetInKey, kDeleteValueInKey, kSetInChild, kSetInGrandchild, kNewSubkey, kNewGrandchildKey,
              kDeleteChildKey, kSetElsewhere, kReadInKey };

// Makes one change through a handle of its own, so the watching handle plays no part in it. Return
// values are ignored and a test sees the outcome through its event or waiting thread. The cases
// that delete or read "present" expect the caller to have written it. Creating a key that exists
// just opens it, so the set cases do not count as adding a key.
void Make(Change c) {
    HKEY k = nullptr;
    DWORD v = 1, size = sizeof v;
    switch (c) {
    case kSetInKey:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        break;
    case kDeleteValueInKey:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        RegDeleteValueW(k, L"present");
        break;
    case kSetInChild:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        break;
    case kSetInGrandchild:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child\\Grandchild", 0, nullptr, 0, KEY_WRITE, nullptr,
                        &k, nullptr);
        RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        break;
    // Read access is enough here, since the creation itself is the change and nothing is written
    // through the handle.
    case kNewSubkey:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\New", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr);
        break;
    case kNewGrandchildKey:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child\\New", 0, nullptr, 0, KEY_READ, nullptr, &k,
                        nullptr);
        break;
    case kDeleteChildKey:
        // The delete goes by path from HKCU and opens no handle, so k stays null and the close at
        // the end is skipped.
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child\\Grandchild");
        break;
    case kSetElsewhere:
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Elsewhere", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
        RegSetValueExW(k, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
        break;
    case kReadInKey:
        RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", 0, KEY_READ, &k);
        RegQueryValueExW(k, L"present", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        break;
    }
    if (k != nullptr) RegCloseKey(k);
}

// Each row arms one request, makes one change and compares the event with the expectation. Both
// conditions must hold: a value set in Child is missed without the subtree flag even with all four
// filter bits (1 + 2 + 4 + 8 = 0xF), and a value set in the key is missed by the name filter even
// with the subtree flag.
TEST_F(RegNotify, AChangeSetsTheEventWhenSubtreeAndFilterMatch) {
    const DWORD name = REG_NOTIFY_CHANGE_NAME, lastSet = REG_NOTIFY_CHANGE_LAST_SET, all = 0xF;
    struct Case {
        const char* what;
        BOOL subtree;
        DWORD filter;
        Change change;
        bool fires;
    } cases[] = {
        {"value set in the key", FALSE, lastSet, kSetInKey, true},
        {"value deleted in the key", FALSE, lastSet, kDeleteValueInKey, true},
        {"value set in a subkey, no subtree", FALSE, all, kSetInChild, false},
        {"value set in a subkey, subtree", TRUE, lastSet, kSetInChild, true},
        {"value set two levels down, subtree", TRUE, lastSet, kSetInGrandchild, true},
        {"new subkey, name filter", FALSE, name, kNewSubkey, true},
        {"new subkey, last-set filter only", FALSE, lastSet, kNewSubkey, false},
        {"new key two levels down, no subtree", FALSE, name, kNewGrandchildKey, false},
        {"new key two levels down, subtree", TRUE, name, kNewGrandchildKey, true},
        {"key deleted below, subtree", TRUE, name, kDeleteChildKey, true},
        {"value set in the key, name filter only", TRUE, name, kSetInKey, false},
        {"a change in another key", TRUE, all, kSetElsewhere, false},
        {"a read is no change", TRUE, all, kReadInKey, false},
        {"security filter alone sees no value change", TRUE, REG_NOTIFY_CHANGE_SECURITY, kSetInKey, false},
    };
    for (const Case& c : cases) {
        // Rows must not inherit changes from each other. Two neighbouring rows both create
        // Child\New, and the second expects an event, which needs the key to be absent again.
        SetUp();
        HKEY k = Create(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_ALL_ACCESS);
        // Written before the request is armed, otherwise this write would itself count as the
        // change.
        SetDword(k, L"present", 1);
        HANDLE event = NewEvent(false);
        ASSERT_EQ(RegNotifyChangeKeyValue(k, c.subtree, c.filter, event, TRUE), ERROR_SUCCESS) << c.what;
        EXPECT_FALSE(IsSet(event)) << c.what;
        Make(c.change);
        EXPECT_EQ(IsSet(event), c.fires) << c.what;
        // The event has to be checked before this close, because closing a key completes its
        // pending request and sets the event.
        RegCloseKey(k);
        CloseObject(event);
    }
}

TEST_F(RegNotify, EachCallReportsOneChange) {
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
    HANDLE event = NewEvent(true);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, event, TRUE), ERROR_SUCCESS);
    Make(kSetInKey);
    EXPECT_TRUE(IsSet(event));
    // Clears the signal of the first change, so that the next check sees the second change alone.
    Reset(event);
    Make(kSetInKey);
    EXPECT_FALSE(IsSet(event)) << "the request was used up by the first change";

    // Armed again, it reports again.
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, event, TRUE), ERROR_SUCCESS);
    Make(kSetInChild);
    EXPECT_TRUE(IsSet(event));
    RegCloseKey(k);
    CloseObject(event);
}

// A pending request belongs to the handle it was made on, not to the key. A second handle to the
// same key is closed first and must leave the event alone. Closing the armed handle then sets it,
// although nothing in the registry changed.
TEST_F(RegNotify, ClosingTheKeySetsThePendingEvent) {
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
    HANDLE event = NewEvent(false);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, event, TRUE), ERROR_SUCCESS);
    HKEY other = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
    EXPECT_EQ(RegCloseKey(other), ERROR_SUCCESS);
    EXPECT_FALSE(IsSet(event)) << "closing another handle of the key is not closing this one";
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_TRUE(IsSet(event));
    CloseObject(event);
}

TEST_F(RegNotify, DeletingTheWatchedKeySetsTheEvent) {
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched\\Child\\Grandchild", KEY_NOTIFY);
    HANDLE event = NewEvent(false);
    // The filter asks for value changes in this key alone, yet its deletion still completes the
    // request. Arming again through the same handle then fails, as the handle is open but its key
    // has gone.
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    Make(kDeleteChildKey);
    EXPECT_TRUE(IsSet(event));
    Reset(event);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_KEY_DELETED);
    RegCloseKey(k);
    CloseObject(event);
}

TEST_F(RegNotify, EndingTheProcessCompletesItsRequests) {
    auto* process = new sim::Process(L"panel.exe");
    HANDLE event = NewEvent(false);
    // Takes a reference to the event object itself, so it can be entered in the other process's
    // handle table. Both processes then hold handles to one event, and this one can still look at
    // it after the other has ended.
    sim::Object* eventObject = sim::Process::Current().Handles().Reference(HandleValue(event));
    ASSERT_NE(eventObject, nullptr);
    sim::RunInProcess(*process, [&] {
        uint32_t h = sim::Process::Current().Handles().Insert(eventObject, 0x1F0003, false);
        HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
        EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(h)), TRUE),
                  ERROR_SUCCESS);
        // The two handles are the event and the key just opened. They belong to the simulated
        // process, because it is the current one while this function runs.
        EXPECT_EQ(sim::Process::Current().Handles().Count(), 2u);
    });
    // Leaving RunInProcess does not end the process, so its request is still pending. Terminate
    // empties the handle table, and the loss of the key handle completes the request.
    EXPECT_FALSE(IsSet(event));
    process->Terminate(1);
    EXPECT_TRUE(IsSet(event));
    EXPECT_EQ(process->Handles().Count(), 0u);
    eventObject->Release();
    process->Release();
    CloseObject(event);
}

TEST_F(RegNotify, ASynchronousCallReturnsAfterTheChange) {
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
    std::atomic<bool> returned{false};
    std::atomic<LSTATUS> result{-1};
    std::thread waiter([&] {
        result = RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        returned = true;
    });
    // The call in the other thread blocks and cannot say when it is ready, so the key object is
    // fetched to count its armed requests.
    sim::KeyRef object(dynamic_cast<sim::RegistryKey*>(sim::Process::Current().Handles().Reference(HandleValue(k))));
    // EXPECT is used while the thread runs: an ASSERT would return from the test, and destroying a
    // std::thread that has not been joined terminates the program.
    EXPECT_TRUE(object);
    // Wait until the request is armed (host time, bounded), then change.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A change made before the request is armed would go unnoticed and leave the caller waiting.
    while (object && Reg().ArmedNotifications(*object) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(object ? Reg().ArmedNotifications(*object) : 0u, 1u);
    EXPECT_FALSE(returned.load());
    Make(kSetInChild);  // not this key: the caller keeps waiting
    // Gives a wrongly woken caller time to set the flag. A caller that is still blocked passes
    // this check however long the pause takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    Make(kSetInKey);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result.load(), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegNotify, RefusesBadArguments) {
    HKEY k = Open(HKEY_CURRENT_USER, L"SOFTWARE\\Watched", KEY_NOTIFY);
    HANDLE event = NewEvent(false);
    // Each refused call has one bad argument: no filter, an unknown filter bit, no event for an
    // asynchronous request, or a handle of the wrong kind. The last call adds the thread-agnostic
    // flag to a valid filter and is accepted.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0, event, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0x20, event, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    // A key handle is not an event.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, 0xF, reinterpret_cast<HANDLE>(k), TRUE), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegNotifyChangeKeyValue(k, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC, event, TRUE),
              ERROR_SUCCESS);
    RegCloseKey(k);
    CloseObject(event);
}

TEST_F(RegNotify, PredefinedKeysCanBeWatched) {
    HANDLE event = NewEvent(false);
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    EXPECT_FALSE(IsSet(event));
    // The value lies four levels below the watched root, so it is reached through the subtree
    // flag.
    Make(kSetInGrandchild);
    EXPECT_TRUE(IsSet(event));
    CloseObject(event);
}

TEST_F(RegNotify, AThreadWaitingInAnEndedProcessUnwinds) {
    auto* process = new sim::Process(L"panel.exe");
    std::atomic<int> outcome{0};  // 1 returned, 2 unwound
    std::thread waiter([&] {
        sim::RunInProcess(*process, [&] {
            try {
                // The predefined key is not closed with the process: only the end wakes the wait.
                RegNotifyChangeKeyValue(HKEY_CURRENT_USER, TRUE, 0xF, nullptr, FALSE);
                outcome = 1;
            } catch (const sim::ThreadUnwind&) {
                outcome = 2;
            }
        });
    });
    sim::KeyRef root = Reg().Root(sim::RegRoot::CurrentUser);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Reg().ArmedNotifications(*root) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One armed request shows that the thread is inside its wait before the process is ended.
    EXPECT_EQ(Reg().ArmedNotifications(*root), 1u);
    process->Terminate(3);
    waiter.join();
    EXPECT_EQ(outcome.load(), 2);
    // The root key outlives the process, so no close could have removed the request. It goes as
    // the waiting call unwinds, and the join above makes sure that this has finished.
    EXPECT_EQ(Reg().ArmedNotifications(*root), 0u) << "the request outlived its thread";
    process->Release();
}

}  // namespace
