// The named objects across simulated processes: exact names, abandonment counting as
// acquisition, security that lets every user and integrity level in, the ASIO driver's events
// and the settings notification; and the two programs sharing settings and objects end to end.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "NamedObjects.h"
#include "ProcessSupport.h"
#include "StdReg.h"
#include "sim/registry/Registry.h"

namespace {

using proctest::ProcessThread;
using proctest::TestProcess;

// Plays the driver's host and the control panel as simulated processes inside one test program and
// checks what each sees of the other's mutexes, events and settings. TestProcess::Run executes a
// lambda on the test's own thread as part of a process, while ProcessThread gives a process a
// thread that can block or hold a mutex. Handles belong to the process that opened them, so they
// are used and closed through that same process. Background threads report progress through
// atomics that this helper polls, and deleting a TestProcess is how an owner's death is staged.
bool WaitFor(const std::atomic<bool>& flag)
{
    // The steady clock does not follow changes of the system time, so the 30 s limit holds.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once more after the loop, so a flag set during the last sleep still counts although the
    // time is up.
    return flag.load();
}

// Waits (in host time, bounded) until `count` threads wait on the object behind `handle` of `process`.
bool AwaitWaitersOn(TestProcess& process, HANDLE handle, uint32_t count)
{
    // The handle table is keyed by 32-bit values, so the pointer-sized handle goes through
    // uintptr_t before it is narrowed. Reference adds a reference that must be given back below.
    sim::Object* object =
        process.Get().Handles().Reference(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
    // A handle the process does not have gives false, which fails the caller's ASSERT instead of
    // dereferencing null.
    if (object == nullptr) return false;
    bool reached = sim::AwaitWaiters(object->Waitable(), count, 30000);
    // Released after the wait, because the waitable part belongs to the object and must stay valid
    // while it is watched.
    object->Release();
    return reached;
}

// Opens an event by name in `process` and closes it again: whether it exists there.
bool EventExists(TestProcess& process, const wchar_t* name)
{
    // Opening cannot create the event, so the probe leaves the namespace as it found it.
    // SYNCHRONIZE is enough to open it, and nothing here signals or consumes the event.
    return process.Run([&] {
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
        // A handle left open would keep the event alive after its owner closed it, and later
        // checks that the name is gone would fail.
        if (h != NULL) CloseHandle(h);
        return h != NULL;
    });
}

class NamedObjectsTest : public ::testing::Test {
protected:
    // The registry is one instance for the whole test program, so settings from an earlier test
    // would otherwise still be there.
    void SetUp() override { sim::Registry::Instance().Reset(); }
    void TearDown() override { sim::Registry::Instance().Reset(); }
};

TEST_F(NamedObjectsTest, TheNamesAreExactlyTheAgreedOnes)
{
    TestProcess asio(L"host.exe");
    TestProcess panel(L"panel.exe");
    const struct {
        const wchar_t* mutexName;
        const wchar_t* literal;
    } mutexes[] = {
        {DeviceAccessMutexName, L"Global\\{3AA582BC-7D80-4c03-A62C-A3ED09D7A84A}"},
        {DriverRunMutexName, L"Global\\{CCA64CD0-8FC1-4450-BC75-693783DE1494}"},
        {DriverInstanceMutexName, L"Global\\{9F3A6C10-EC1B-4ea1-87B5-CB0A9A2328D9}"},
    };
    // One side uses the constant and the other the literal text. A changed constant would still
    // work between two programs built together, and only the literal shows the difference.
    for (const auto& m : mutexes) {
        HANDLE created = asio.Run([&] { return CreateSharedMutex(m.mutexName); });
        ASSERT_NE(created, nullptr);
        // OpenMutexW fails on an unknown name where CreateMutexW would make a new object, so
        // success proves that both names mean the same mutex.
        HANDLE opened = panel.Run([&] { return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, m.literal); });
        EXPECT_NE(opened, nullptr);
        panel.Run([&] { CloseHandle(opened); });
        asio.Run([&] { CloseHandle(created); });
    }
    EXPECT_EQ(std::wstring(PanelInstanceMutexName), L"Global\\{9BFACD71-5BE3-4e04-9A4A-7230F325D7AC}");

    // The event names have no Global prefix, so they are local to a session. The panel finds them
    // because TestProcess puts both processes in session 1.
    CDriverEvents events;
    ASSERT_TRUE(asio.Run([&] { return events.Create(); }));
    EXPECT_TRUE(EventExists(panel, L"{293A31E7-804C-43f9-9F56-1A9D038C6113}"));
    // Two of the events share one GUID and differ in the last digit, so both full names are
    // probed.
    EXPECT_TRUE(EventExists(panel, L"{F345B7BC-2D26-45e4-99BB-FB29463FFC50}0"));
    EXPECT_TRUE(EventExists(panel, L"{F345B7BC-2D26-45e4-99BB-FB29463FFC50}1"));
    asio.Run([&] { events.Close(); });
}

TEST_F(NamedObjectsTest, AnOwnerThatEndsCountsAsAcquired)
{
    TestProcess panel(L"panel.exe");
    // The panel opens its handle before the host exists and keeps it. Without it the mutex would
    // vanish with the host's last handle, and a later create would give a fresh, unowned mutex
    // instead of an abandoned one.
    HANDLE panelMutex = panel.Run([] { return CreateSharedMutex(DriverRunMutexName); });
    ASSERT_NE(panelMutex, nullptr);

    // On the heap, so that the test can end the process at a chosen moment while the other helpers
    // live on.
    auto* host = new TestProcess(L"host.exe");
    std::atomic<bool> owned{false};
    ProcessThread holder(host->Get(), "instance", [&] {
        HANDLE mutex = CreateSharedMutex(DriverRunMutexName);
        // Returning early leaves `owned` false, so a failure here shows up as the timeout of
        // WaitFor in the test thread.
        if (mutex == NULL || !WaitSharedMutex(mutex)) return;
        owned = true;
        HANDLE forever = CreateEventW(NULL, TRUE, FALSE, NULL);
        WaitForSingleObject(forever, INFINITE);  // until the process ends
    });
    // Without this the try below could run before the host owns the mutex and take it.
    ASSERT_TRUE(WaitFor(owned));
    EXPECT_FALSE(panel.Run([&] { return TryWaitSharedMutex(panelMutex); })) << "owned by the host";

    // The panel's recovery waits on it; the host dies.
    std::atomic<bool> waited{false};
    // Kept apart from `waited`: one tells that the wait returned, the other what it returned.
    std::atomic<BOOL> acquired{FALSE};
    ProcessThread recovery(panel.Get(), "recovery", [&] {
        acquired = WaitSharedMutex(panelMutex);
        waited = true;
        // A mutex belongs to the thread that acquired it, so this thread has to release it. Ending
        // while it owns the mutex would abandon it a second time.
        if (acquired) ReleaseMutex(panelMutex);
    });
    // The host dies only once the recovery is blocked on the mutex, so the wait in progress is
    // what learns of the abandonment.
    ASSERT_TRUE(AwaitWaitersOn(panel, panelMutex, 1));
    // One waiter is counted and the wait has not returned, so the panel is really blocked by the
    // living host.
    EXPECT_FALSE(waited.load());
    delete host;  // ends the process while its thread owns the mutex
    // The helper holds its own reference on the simulated thread, so it can be joined after its
    // process was released.
    EXPECT_TRUE(holder.Join());
    EXPECT_TRUE(recovery.Join());
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(acquired.load()) << "an abandoned mutex is acquired";
    // A second acquisition shows that the abandoned mutex works normally again after its release.
    // Run stays on the test thread, so the next line releases it as the owner.
    EXPECT_TRUE(panel.Run([&] { return TryWaitSharedMutex(panelMutex); }));
    EXPECT_TRUE(panel.Run([&] { return ReleaseMutex(panelMutex); }));
    panel.Run([&] { CloseHandle(panelMutex); });
}

TEST_F(NamedObjectsTest, TryWaitBeforeAndAfterTheOwnersEnd)
{
    TestProcess panel(L"panel.exe");
    auto* host = new TestProcess(L"host.exe");
    std::atomic<bool> owned{false};
    ProcessThread instance(host->Get(), "instance", [&] {
        HANDLE mutex = CreateSharedMutex(DriverInstanceMutexName);
        // Nobody else has the mutex yet, so a try without waiting has to succeed.
        if (mutex == NULL || !TryWaitSharedMutex(mutex)) return;
        owned = true;
        HANDLE forever = CreateEventW(NULL, TRUE, FALSE, NULL);
        WaitForSingleObject(forever, INFINITE);
    });
    ASSERT_TRUE(WaitFor(owned));
    // Opened while the host still lives, which keeps the same mutex in existence past the host's
    // end.
    HANDLE mutex = panel.Run([] { return CreateSharedMutex(DriverInstanceMutexName); });
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(panel.Run([&] { return TryWaitSharedMutex(mutex); })) << "one initialized driver object";
    delete host;
    // Joined before the next try, so that the owner is certain to be gone when the mutex is asked
    // for.
    EXPECT_TRUE(instance.Join());
    EXPECT_TRUE(panel.Run([&] { return TryWaitSharedMutex(mutex); })) << "abandoned counts as acquired";
    EXPECT_TRUE(panel.Run([&] { return TryWaitSharedMutex(mutex); })) << "recursive for its owner";
    panel.Run([&] {
        // The two successful tries count as two acquisitions, and the mutex is free only after as
        // many releases.
        ReleaseMutex(mutex);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
}

TEST_F(NamedObjectsTest, EveryUserAndIntegrityLevelOpensTheSharedMutexes)
{
    // The two tokens differ in user and in integrity level: 0x1000 is low and 0x3000 is high in
    // Windows.
    sim::ProcessToken lowOtherUser{L"S-1-5-21-1111-2222-3333-1004", 0x1000, false};
    sim::ProcessToken elevated{L"S-1-5-21-1111-2222-3333-500", 0x3000, true};
    // Whoever comes first creates the mutex and sets its security, so both orders are needed. The
    // pass with the elevated creator is the one where default security would shut the low process
    // out.
    for (bool lowFirst : {true, false}) {
        TestProcess first(L"first.exe");
        TestProcess second(L"second.exe");
        // The token is set inside Run, where Current() is this process, and before any mutex is
        // created, since access is decided at create and open time.
        first.Run([&] { sim::UserStateOf(sim::Process::Current()).SetToken(lowFirst ? lowOtherUser : elevated); });
        second.Run([&] { sim::UserStateOf(sim::Process::Current()).SetToken(lowFirst ? elevated : lowOtherUser); });
        for (const wchar_t* name : {DeviceAccessMutexName, DriverRunMutexName}) {
            HANDLE a = first.Run([&] { return CreateSharedMutex(name); });
            ASSERT_NE(a, nullptr) << lowFirst;
            // The first handle is still open here, so this call meets the existing mutex and has
            // to pass its access check.
            HANDLE b = second.Run([&] { return CreateSharedMutex(name); });
            ASSERT_NE(b, nullptr) << lowFirst << " " << GetLastError();
            // Waiting and releasing are both tried, since a handle can have the right to one
            // without the other. This side gives the mutex back before the first process waits for
            // it.
            EXPECT_TRUE(second.Run([&] { return WaitSharedMutex(b) && ReleaseMutex(b); })) << lowFirst;
            EXPECT_TRUE(first.Run([&] { return WaitSharedMutex(a) && ReleaseMutex(a); })) << lowFirst;
            second.Run([&] { CloseHandle(b); });
            first.Run([&] { CloseHandle(a); });
        }
    }
}

TEST_F(NamedObjectsTest, DriverEventsCreateAndDestroy)
{
    TestProcess asio(L"host.exe");
    TestProcess panel(L"panel.exe");
    CDriverEvents events;
    HANDLE present = NULL, changed = NULL, stop = NULL;
    // Before Create there are no handles to hand out, and setting the busy state fails too.
    EXPECT_FALSE(events.GetHandles(&present, &changed, &stop));
    EXPECT_FALSE(asio.Run([&] { return events.SetEventState(TRUE); }));
    ASSERT_TRUE(asio.Run([&] { return events.Create(); }));
    EXPECT_TRUE(events.GetHandles(&present, &changed, &stop));
    EXPECT_NE(present, nullptr);
    EXPECT_NE(changed, nullptr);
    EXPECT_NE(stop, nullptr);

    // The busy event as the panel sees it.
    CSharedEventHolder busy;
    ASSERT_TRUE(panel.Run([&] { return busy.CreateSharedManualEvent(); }));
    // The panel's create opens the driver's existing event, which starts out not set.
    EXPECT_FALSE(panel.Run([&] { return busy.IsSharedEventSet(); }));
    EXPECT_TRUE(asio.Run([&] { return events.SetEventState(TRUE); }));
    EXPECT_TRUE(panel.Run([&] { return busy.IsSharedEventSet(); }));
    EXPECT_TRUE(panel.Run([&] { return busy.IsSharedEventSet(); })) << "manual reset";
    EXPECT_TRUE(asio.Run([&] { return events.SetEventState(FALSE); }));
    EXPECT_FALSE(panel.Run([&] { return busy.IsSharedEventSet(); }));
    // The panel must let go first, or its handle would keep the busy event alive and the check for
    // its name below would find it.
    EXPECT_TRUE(panel.Run([&] { return busy.CloseSharedHandle(); }));
    EXPECT_EQ(busy.CloseSharedHandle(), 0);

    EXPECT_TRUE(asio.Run([&] { return events.DestroyHandles(); }));
    EXPECT_FALSE(events.GetHandles(&present, &changed, &stop));
    // A named event disappears with its last handle, so a missing name proves that the handle was
    // closed.
    EXPECT_FALSE(EventExists(panel, DriverPresentEventName));
    EXPECT_FALSE(EventExists(panel, SettingsChangedEventName));
    EXPECT_FALSE(EventExists(panel, DriverBusyEventName));
    EXPECT_EQ(asio.Run([&] { return events.DestroyHandles(); }), 0) << "nothing left to close";
}

// The settings-changed name is taken by an object of another kind: the third creation fails and
// the two events made before it are closed again.
TEST_F(NamedObjectsTest, FailureCreatingTheThirdEventClosesTheFirstTwo)
{
    TestProcess asio(L"host.exe");
    TestProcess other(L"other.exe");
    // Mutexes and events share one namespace, so creating an event under a mutex's name fails.
    HANDLE squatter = other.Run([] { return CreateMutexW(NULL, FALSE, SettingsChangedEventName); });
    ASSERT_NE(squatter, nullptr);

    CDriverEvents events;
    EXPECT_FALSE(asio.Run([&] { return events.Create(); }));
    HANDLE present = NULL, changed = NULL, stop = NULL;
    EXPECT_FALSE(events.GetHandles(&present, &changed, &stop));
    EXPECT_EQ(events.BusyEvent(), nullptr);
    EXPECT_FALSE(EventExists(other, DriverBusyEventName)) << "busy closed again";
    EXPECT_FALSE(EventExists(other, DriverPresentEventName)) << "present closed again";
    // The count also catches a leaked handle that the probes by name cannot see.
    EXPECT_EQ(asio.Get().Handles().Count(), 0u);

    other.Run([&] { CloseHandle(squatter); });
    // The same object is used again, so a failed Create must leave it in a state from which Create
    // can start over.
    EXPECT_TRUE(asio.Run([&] { return events.Create(); })) << "works once the name is free";
    asio.Run([&] { events.Close(); });
}

TEST_F(NamedObjectsTest, NotifySettingsChanged)
{
    TestProcess panel(L"panel.exe");
    EXPECT_FALSE(panel.Run([] { return NotifySettingsChanged(); })) << "no driver object anywhere";
    EXPECT_FALSE(EventExists(panel, SettingsChangedEventName)) << "and nothing was created";

    TestProcess asio(L"host.exe");
    CDriverEvents events;
    ASSERT_TRUE(asio.Run([&] { return events.Create(); }));
    HANDLE present = NULL, changed = NULL, stop = NULL;
    ASSERT_TRUE(events.GetHandles(&present, &changed, &stop));
    // Two notifications are sent before anyone waits, to see whether they add up.
    EXPECT_TRUE(panel.Run([] { return NotifySettingsChanged(); }));
    EXPECT_TRUE(panel.Run([] { return NotifySettingsChanged(); }));
    // A zero timeout tests the event without blocking. The event resets itself when a wait takes
    // it, so this wait succeeds and uses up both notifications.
    EXPECT_EQ(asio.Run([&] { return WaitForSingleObject(changed, 0); }), WAIT_OBJECT_0);
    EXPECT_EQ(asio.Run([&] { return WaitForSingleObject(changed, 0); }), DWORD(WAIT_TIMEOUT))
        << "notifications before the watcher wakes collapse into one";
    EXPECT_EQ(panel.Get().Handles().Count(), 0u) << "the panel keeps nothing open";
    asio.Run([&] { events.Close(); });
    // Closing the driver's handles removed the event. This would still succeed if the panel had
    // kept one open.
    EXPECT_FALSE(panel.Run([] { return NotifySettingsChanged(); }));
}

TEST_F(NamedObjectsTest, DriverMessageIsOneValueForBothPrograms)
{
    TestProcess panel(L"panel.exe");
    TestProcess asio(L"host.exe");
    UINT inPanel = panel.Run([] { return RegisterDriverMessage(); });
    // Windows gives registered messages values from 0xC000 upwards and returns 0 on failure, so
    // this also rules out a failed registration.
    EXPECT_GE(inPanel, 0xC000u);
    EXPECT_EQ(asio.Run([] { return RegisterDriverMessage(); }), inPanel);
    EXPECT_EQ(asio.Run([] { return RegisterWindowMessageW(L"AURVIK TESSIVO DRIVER"); }), inPanel)
        << "registered messages compare without case";
    EXPECT_NE(asio.Run([] { return RegisterWindowMessageW(L"another message"); }), inPanel);
    EXPECT_EQ(asio.Run([] { return RegisterWindowMessageW(L""); }), 0u);
}

// The ASIO driver in a host process and the control panel in its own: settings written by the
// panel reach the driver through the notification, and the host's death leaves the run mutex to
// the panel with `active` still 1.
TEST_F(NamedObjectsTest, TwoProgramsShareSettingsAndObjects)
{
    TestProcess panel(L"panel.exe");
    auto* host = new TestProcess(L"host.exe");

    std::atomic<bool> running{false};
    std::atomic<bool> sawChange{false};
    std::atomic<DWORD> indexSeen{0};
    ProcessThread driver(host->Get(), "asio instance", [&] {
        CDriverEvents events;
        HANDLE run = CreateSharedMutex(DriverRunMutexName);
        if (!events.Create() || run == NULL || !WaitSharedMutex(run)) return;
        DWORD active = 1;
        DWORD index = 0;
        // The read has to come first: it creates the missing key with its defaults, while a write
        // to a missing key is refused with -2.
        if (events.ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)) != 0 ||
            events.WriteStdRegValue(StdRegIdActive, &active, sizeof(active)) != 0) {
            return;
        }
        HANDLE present = NULL, changed = NULL, stop = NULL;
        events.GetHandles(&present, &changed, &stop);
        // Set last, so the panel starts only when the events exist, the mutex is held and `active`
        // is stored.
        running = true;
        if (WaitForSingleObject(changed, INFINITE) == WAIT_OBJECT_0 &&
            events.ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)) == 0) {
            // The value is stored before the flag, so a test that sees `sawChange` also sees the
            // new index.
            indexSeen = index;
            sawChange = true;
        }
        WaitForSingleObject(stop, INFINITE);  // the host dies here, holding the run mutex
    });
    ASSERT_TRUE(WaitFor(running));

    // Opened before the host dies, so the panel keeps the very mutex that will be abandoned.
    HANDLE run = panel.Run([] { return CreateSharedMutex(DriverRunMutexName); });
    ASSERT_NE(run, nullptr);
    EXPECT_FALSE(panel.Run([&] { return TryWaitSharedMutex(run); }));
    DWORD index = 0;
    EXPECT_EQ(panel.Run([&] { return ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)); }), 0);
    EXPECT_EQ(index, 14u) << "the driver's first read created the key";
    DWORD newIndex = 20;
    EXPECT_EQ(panel.Run([&] { return WriteStdRegValue(StdRegIdBufferSizeIndex, &newIndex, sizeof(newIndex)); }), 0);
    // Sent after the write, because the driver reads the index as soon as it wakes. In the other
    // order it could still read 14.
    EXPECT_TRUE(panel.Run([] { return NotifySettingsChanged(); }));
    ASSERT_TRUE(WaitFor(sawChange));
    EXPECT_EQ(indexSeen.load(), 20u);

    delete host;
    EXPECT_TRUE(driver.Join());
    EXPECT_TRUE(panel.Run([&] { return WaitSharedMutex(run); })) << "the dead host's mutex is the panel's";
    // Starts at 0, so the 1 expected below can only come from the registry.
    DWORD active = 0;
    EXPECT_EQ(panel.Run([&] { return ReadStdRegValue(StdRegIdActive, &active, sizeof(active)); }), 0);
    EXPECT_EQ(active, 1u) << "left behind by the host that died";
    DWORD cleared = 0;
    // Cleared while the panel owns the run mutex. The driver writes its 1 under the same mutex, so
    // the two writes cannot cross.
    EXPECT_EQ(panel.Run([&] { return WriteStdRegValue(StdRegIdActive, &cleared, sizeof(cleared)); }), 0);
    EXPECT_TRUE(panel.Run([&] { return ReleaseMutex(run); }));
    // The host's event handles were closed by its end, and the panel held none.
    EXPECT_FALSE(panel.Run([] { return NotifySettingsChanged(); })) << "no driver object lives any more";
    panel.Run([&] { CloseHandle(run); });
}

}  // namespace
