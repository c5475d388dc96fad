// The COM server: its registry entries (written and removed by its exports, in the exact form
// hosts look for), the class table behind DllGetClassObject, the one-object rule and the unload
// rule.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "AsioTestSupport.h"
#include "sim/registry/Registry.h"

namespace {

using asiotest::AsioHostProcess;
using asiotest::kDriverClassId;

// Drives the driver's COM exports from simulated host processes and checks what they leave in the
// simulated registry and what they hand back. The registration tests call the register and
// unregister exports, then read the keys back inside the same process. The activation tests go
// from class object to factory to driver object, once directly and once through CoCreateInstance.
// The fixture rebuilds the registry before each of its tests. The one-object rule makes order
// matter throughout: an object that is not released makes the next creation in that process fail.
const wchar_t kClassKey[] = L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}";
const wchar_t kServerKey[] = L"CLSID\\{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}\\InprocServer32";
const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO\\Aurvik Tessivo Driver";

// One registry value as it was found. When the key or the value can't be read, present stays false
// and text stays empty, so a caller checks present before it trusts the rest.
struct StoredText {
    bool present = false;
    DWORD type = 0;
    DWORD bytes = 0;
    std::wstring text;
};

// Read inside a process: the view of the caller is the one the driver wrote in.
StoredText ReadText(HKEY root, const wchar_t* path, const wchar_t* name)
{
    StoredText out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    wchar_t buffer[400] = {};
    // The size passed is one character less than the buffer, 798 of 800 bytes, and the buffer
    // starts zeroed. A value stored without a terminator therefore still ends in a zero when it is
    // copied to text. A longer value makes the query fail and reads as not present.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &out.type, (LPBYTE)buffer, &bytes) == ERROR_SUCCESS) {
        out.present = true;
        // The length as the registry holds it, not the length of the text, so a test can tell
        // whether a terminator was stored along with the characters.
        out.bytes = bytes;
        out.text = buffer;
    }
    RegCloseKey(key);
    return out;
}

// Opens the key for reading just to learn whether it is there. Any failure to open counts as
// absent.
bool KeyExists(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset has to come first, because it would wipe the system keys again. Without those
        // keys there is no CLSID key to register under, which is the case the failure test below
        // sets up on purpose.
        sim::Registry::Instance().Reset();
        asiotest::CreateSystemKeys();
    }
};

TEST_F(ComServerTest, RegistrationWritesTheExactKeysAndUnregistrationRemovesThem)
{
    AsioHostProcess host(L"regsvr32.exe");
    ASSERT_NE(host.Module(), nullptr);
    ASSERT_EQ(host.CallServer("DllRegisterServer"), S_OK);
    host.Run([&] {
        struct Row {
            HKEY root;
            const wchar_t* path;
            const wchar_t* name;
            std::wstring expected;
        };
        // A null name stands for the key's default value. The server path is expected in lower
        // case, since the comparison is exact. Lengths count characters only: "Apartment" has 9,
        // so 18 bytes must be stored.
        const Row rows[] = {
            {HKEY_CLASSES_ROOT, kClassKey, nullptr, L"Aurvik Tessivo Driver"},
            {HKEY_CLASSES_ROOT, kServerKey, nullptr, L"c:\\program files\\aurvik\\tessivo\\aurvik tessivo driver.dll"},
            {HKEY_CLASSES_ROOT, kServerKey, L"ThreadingModel", L"Apartment"},
            {HKEY_LOCAL_MACHINE, kAsioKey, L"CLSID", L"{9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}"},
            {HKEY_LOCAL_MACHINE, kAsioKey, L"Description", L"Aurvik Tessivo Driver"},
        };
        for (const Row& row : rows) {
            StoredText stored = ReadText(row.root, row.path, row.name);
            SCOPED_TRACE(std::string(row.name ? "value" : "default value"));
            ASSERT_TRUE(stored.present);
            EXPECT_EQ(stored.type, (DWORD)REG_SZ);
            EXPECT_EQ(stored.text, row.expected);
            // No terminator in the stored length.
            EXPECT_EQ(stored.bytes, row.expected.size() * sizeof(wchar_t));
        }
    });
    ASSERT_EQ(host.CallServer("DllUnregisterServer"), S_OK);
    host.Run([&] {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioKey));
        // Unregistering takes away the driver's own subkey but must leave the parent, where other
        // ASIO drivers have their entries too.
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO"));
    });
    // Unregistering what is not registered succeeds and changes nothing.
    EXPECT_EQ(host.CallServer("DllUnregisterServer"), S_OK);
}

// A key that cannot be written is a failed registration, not a silent success.
TEST(ComServerFailureTest, AnUnwritableClassKeyFailsTheRegistration)
{
    // A plain TEST runs no fixture SetUp, so the registry has to be emptied here and stays without
    // the system keys.
    sim::Registry::Instance().Reset();  // no HKEY_CLASSES_ROOT\CLSID to write below
    AsioHostProcess host(L"regsvr32.exe");
    // The export reports -1 itself, a negative and therefore failing HRESULT, and not a Win32
    // error code turned into one.
    EXPECT_EQ(host.CallServer("DllRegisterServer"), (HRESULT)-1);
}

TEST_F(ComServerTest, RegisteringAgainKeepsTheClassEntryOnlyForTheSamePath)
{
    {
        // The inner scope ends this process before the one with the other install path starts.
        AsioHostProcess host(L"regsvr32.exe");
        ASSERT_EQ(host.CallServer("DllRegisterServer"), S_OK);
        // A mark under the class key and one under the ASIO key show what was rewritten.
        host.Run([&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            // The driver doesn't write this value itself, so it survives just as long as the key
            // that holds it is not deleted.
            DWORD mark = 1;
            RegSetValueExW(key, L"mark", 0, REG_DWORD, (const BYTE*)&mark, sizeof(mark));
            RegCloseKey(key);
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            RegSetValueExW(key, L"mark", 0, REG_DWORD, (const BYTE*)&mark, sizeof(mark));
            RegCloseKey(key);
        });
        ASSERT_EQ(host.CallServer("DllRegisterServer"), S_OK);
        host.Run([&] {
            // With the same path registered the class entry is left alone and keeps its mark. The
            // ASIO key is deleted and written again: its mark is gone, yet its CLSID is there.
            EXPECT_TRUE(ReadText(HKEY_CLASSES_ROOT, kClassKey, L"mark").present);
            EXPECT_FALSE(ReadText(HKEY_LOCAL_MACHINE, kAsioKey, L"mark").present);
            EXPECT_TRUE(ReadText(HKEY_LOCAL_MACHINE, kAsioKey, L"CLSID").present);
        });
    }
    // The same file name installed elsewhere replaces the whole class entry.
    AsioHostProcess other(L"regsvr32.exe", asiotest::kOtherInstallPath);
    ASSERT_NE(other.Module(), nullptr);
    ASSERT_EQ(other.CallServer("DllRegisterServer"), S_OK);
    other.Run([&] {
        // The mark sat on the class key, not on the server key. Its absence shows that the whole
        // entry was deleted and not just the path overwritten.
        EXPECT_FALSE(ReadText(HKEY_CLASSES_ROOT, kClassKey, L"mark").present);
        EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kServerKey, nullptr).text, L"d:\\audio\\asio\\aurvik tessivo driver.dll");
    });
}

// A class entry left by someone else, whose server path is stored without a terminator and
// fills or overfills the driver's buffer: it is read within bounds, counts as another file, and
// the whole entry is written anew.
TEST_F(ComServerTest, AnOverlongServerPathWithoutTerminatorIsReplaced)
{
    AsioHostProcess host(L"regsvr32.exe");
    ASSERT_NE(host.Module(), nullptr);
    // One character below 360, exactly 360, one above and twice as many, which is 718, 720, 722
    // and 1440 bytes.
    for (size_t length : {359u, 360u, 361u, 720u}) {
        SCOPED_TRACE(length);
        host.Run([&] {
            HKEY key = nullptr;
            // Creates the key with its missing parents in the first round. Later rounds open the
            // key that the previous registration wrote and replace its path.
            ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, kServerKey, &key), ERROR_SUCCESS);
            const std::wstring path(length, L'x');
            // The byte count leaves out the terminator that c_str() carries, so the stored value
            // has none.
            ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE*)path.c_str(),
                                     (DWORD)(length * sizeof(wchar_t))),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        });
        ASSERT_EQ(host.CallServer("DllRegisterServer"), S_OK);
        host.Run([&] {
            EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kServerKey, nullptr).text,
                      L"c:\\program files\\aurvik\\tessivo\\aurvik tessivo driver.dll");
        });
    }
}

TEST_F(ComServerTest, ClassObjectAndInstanceAnswerByClassAndInterface)
{
    // An id that is neither the driver's class nor an interface it offers.
    const GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* name;
        GUID classId;
        GUID iid;
        HRESULT expected;
    };
    // The last row fixes the order of the checks: with both ids unknown the answer is about the
    // interface, so the interface is tested before the class.
    const Case factoryCases[] = {
        {"class factory", kDriverClassId, IID_IClassFactory, S_OK},
        {"IUnknown of the factory", kDriverClassId, IID_IUnknown, S_OK},
        {"the driver interface from the server", kDriverClassId, kDriverClassId, E_NOINTERFACE},
        {"unknown class", kOther, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"unknown class and interface", kOther, kOther, E_NOINTERFACE},
    };
    AsioHostProcess host;
    host.Run([&] {
        for (const Case& c : factoryCases) {
            SCOPED_TRACE(c.name);
            // Starts as a non-null dummy, so a null after a failed call proves that the server
            // cleared it.
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(host.GetClassObject(c.classId, c.iid, &out), c.expected);
            if (SUCCEEDED(c.expected)) {
                ASSERT_NE(out, nullptr);
                static_cast<IUnknown*>(out)->Release();
            } else {
                EXPECT_EQ(out, nullptr);
            }
        }
        auto canUnload = (asiotest::ServerProc)(void*)host.Export("DllCanUnloadNow");
        ASSERT_NE(canUnload, nullptr);
        // Every factory handed out above has been released, so nothing keeps the module loaded.
        EXPECT_EQ(canUnload(), S_OK);

        const Case instanceCases[] = {
            {"the driver interface", kDriverClassId, kDriverClassId, S_OK},
            {"IUnknown of the object", kDriverClassId, IID_IUnknown, S_OK},
            {"any other interface", kDriverClassId, IID_IClassFactory, E_NOINTERFACE},
        };
        IClassFactory* factory = nullptr;
        ASSERT_EQ(host.GetClassObject(kDriverClassId, IID_IClassFactory, (void**)&factory), S_OK);
        for (const Case& c : instanceCases) {
            SCOPED_TRACE(c.name);
            void* out = nullptr;
            EXPECT_EQ(factory->CreateInstance(nullptr, c.iid, &out), c.expected);
            // Without this release the next case would get E_OUTOFMEMORY from the one-object rule
            // instead of its own result.
            if (out != nullptr) static_cast<IUnknown*>(out)->Release();
        }
        // Aggregation asks for IUnknown only.
        void* out = nullptr;
        // Any non-null pointer will do as the outer object, and the factory is at hand.
        IUnknown* outer = factory;
        EXPECT_EQ(factory->CreateInstance(outer, kDriverClassId, &out), E_NOINTERFACE);
        EXPECT_EQ(factory->CreateInstance(nullptr, kDriverClassId, nullptr), E_POINTER);

        // One object per process; a new one once it is released.
        IASIO* first = nullptr;
        IASIO* second = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, kDriverClassId, (void**)&first), S_OK);
        // E_OUTOFMEMORY is how the factory says that the process already has its object. It has
        // nothing to do with memory here.
        EXPECT_EQ(factory->CreateInstance(nullptr, kDriverClassId, (void**)&second), E_OUTOFMEMORY);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(canUnload(), S_FALSE);
        IUnknown* identity = nullptr;
        // The query adds a reference that is given back at once, so the following Release must
        // bring the count to 0 and free the place for a new object.
        ASSERT_EQ(first->QueryInterface(IID_IUnknown, (void**)&identity), S_OK);
        identity->Release();
        EXPECT_EQ(first->Release(), 0u);
        EXPECT_EQ(factory->CreateInstance(nullptr, kDriverClassId, (void**)&second), S_OK);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->Release(), 0u);

        // The lock belongs to the server and not to this factory: it outlives the factory's
        // release, and a factory fetched later can undo it.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        factory->Release();
        EXPECT_EQ(canUnload(), S_FALSE);
        ASSERT_EQ(host.GetClassObject(kDriverClassId, IID_IClassFactory, (void**)&factory), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        factory->Release();
        EXPECT_EQ(canUnload(), S_OK);
    });
}

// What a host does: the class id from the ASIO key, the object from CoCreateInstance with the
// class id as interface id; the module is the one the registration named.
TEST_F(ComServerTest, AHostFindsTheDriverThroughTheRegistry)
{
    AsioHostProcess installer(L"regsvr32.exe");
    ASSERT_EQ(installer.CallServer("DllRegisterServer"), S_OK);
    umtest::TestProcess host(L"daw.exe");
    host.Run([&] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The class id is stored without a terminator. ReadText supplies one, which
        // CLSIDFromString needs.
        StoredText text = ReadText(HKEY_LOCAL_MACHINE, kAsioKey, L"CLSID");
        ASSERT_TRUE(text.present);
        CLSID classId = {};
        ASSERT_EQ(CLSIDFromString(text.text.c_str(), &classId), S_OK);
        IASIO* driver = nullptr;
        ASSERT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, (void**)&driver), S_OK);
        ASSERT_NE(driver, nullptr);
        EXPECT_NE(GetModuleHandleW(L"Aurvik Tessivo Driver.dll"), nullptr);
        // ASIO gives the name 32 bytes. This one takes 22 with its terminator.
        char name[32] = {};
        driver->getDriverName(name);
        EXPECT_STREQ(name, "Aurvik Tessivo Driver");
        IUnknown* unknown = nullptr;
        EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&unknown),
                  E_OUTOFMEMORY);  // one object per process
        EXPECT_EQ(driver->Release(), 0u);
        EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, (void**)&unknown), S_OK);
        ASSERT_NE(unknown, nullptr);
        // Has to come before CoUninitialize, which may unload the module holding the object's
        // code.
        unknown->Release();
        CoUninitialize();
    });
}

// Two host threads creating at once get one object between them.
TEST_F(ComServerTest, ConcurrentCreationGivesOneObject)
{
    AsioHostProcess host;
    host.Run([&] {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(host.GetClassObject(kDriverClassId, IID_IClassFactory, (void**)&factory), S_OK);
        // Each thread writes its own element of the two arrays, so they need no lock.
        struct Shared {
            IClassFactory* factory;
            // A manual-reset event, created unsignalled: a single SetEvent lets all four threads
            // go, where an auto-reset event would release one.
            HANDLE go;
            IASIO* objects[4];
            HRESULT results[4];
        } shared = {factory, CreateEventW(nullptr, TRUE, FALSE, nullptr), {}, {}};
        // The threads receive pointers to these, so they live outside the loop and keep a separate
        // index for each thread.
        struct Slot {
            Shared* shared;
            int index;
        } slots[4];
        HANDLE threads[4];
        for (int i = 0; i < 4; ++i) {
            slots[i] = {&shared, i};
            threads[i] = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    Slot* slot = static_cast<Slot*>(p);
                    WaitForSingleObject(slot->shared->go, INFINITE);
                    slot->shared->results[slot->index] = slot->shared->factory->CreateInstance(
                        nullptr, kDriverClassId, (void**)&slot->shared->objects[slot->index]);
                    return 0;
                },
                &slots[i], 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        SetEvent(shared.go);
        // The results may be read only after every thread has ended, and shared and slots must
        // outlive the threads that use them.
        WaitForMultipleObjects(4, threads, TRUE, INFINITE);
        int created = 0;
        for (int i = 0; i < 4; ++i) {
            CloseHandle(threads[i]);
            if (shared.results[i] == S_OK) {
                ++created;
                // Released after all threads are done. An earlier release would let a late thread
                // create an object quite properly, and the count of 1 would no longer hold.
                shared.objects[i]->Release();
            } else {
                EXPECT_EQ(shared.results[i], E_OUTOFMEMORY);
            }
        }
        EXPECT_EQ(created, 1);
        CloseHandle(shared.go);
        factory->Release();
    });
}

}  // namespace
