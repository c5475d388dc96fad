// Class activation through the registry: what CoCreateInstance finds for each way a class can
// be (mis)registered, apartments, per-process module copies, registration by DllRegisterServer,
// unloading, and the GUID text routines.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <AsioInterface.h>

#include <functional>

#include "ComTestSupport.h"
#include "sim/registry/Registry.h"

namespace comtest {
namespace {

using fakeasio::CLSID_FakeAsio;
using fakeasio::CLSID_FakeAsioUnserved;

// Writes HKCR\CLSID\<text>\InprocServer32's default value as raw bytes of `value` (no terminator
// when `terminate` is false), in the view `wow` (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY).
void WriteInproc(const std::wstring& clsidText, const std::wstring& value, bool terminate = true, REGSAM wow = 0) {
    HKEY key = NULL;
    std::wstring path = L"CLSID\\" + clsidText + L"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE | wow, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD bytes = static_cast<DWORD>((value.size() + (terminate ? 1 : 0)) * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes), ERROR_SUCCESS);
    RegCloseKey(key);
}

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return s;
}

struct ActivationCase {
    const char* name;
    std::function<void()> setup;   // runs inside the client process before CoCreateInstance
    REFCLSID clsid;
    bool thirtyTwoBit;             // the client is a 32-bit process
    bool initialize;
    DWORD context;
    HRESULT expected;
};

TEST(ComActivation, CoCreateInstanceResolutionTable) {
    const ActivationCase cases[] = {
        {"registered by DllRegisterServer", [] { ASSERT_EQ(asiohost::RegisterServer(kFakeAsioPath), S_OK); },
         CLSID_FakeAsio, false, true, CLSCTX_INPROC_SERVER, S_OK},
        {"no class key", [] {}, CLSID_FakeAsio, false, true, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"key and path in lower case", [] { WriteInproc(Lower(ClassIdText(CLSID_FakeAsio)), Lower(kFakeAsioPath)); },
         CLSID_FakeAsio, false, true, CLSCTX_INPROC_SERVER, S_OK},
        {"quoted path stored without terminator",
         [] { WriteInproc(ClassIdText(CLSID_FakeAsio), L"\"" + kFakeAsioPath + L"\"", false); }, CLSID_FakeAsio, false,
         true, CLSCTX_ALL, S_OK},
        {"32-bit registration, 64-bit client",
         [] { WriteInproc(ClassIdText(CLSID_FakeAsio), kFakeAsioPath, true, KEY_WOW64_32KEY); }, CLSID_FakeAsio, false,
         true, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"32-bit registration, 32-bit client",
         [] { WriteInproc(ClassIdText(CLSID_FakeAsio), kFakeAsioPath, true, KEY_WOW64_32KEY); }, CLSID_FakeAsio, true,
         true, CLSCTX_INPROC_SERVER, S_OK},
        {"empty server path", [] { WriteInproc(ClassIdText(CLSID_FakeAsio), L""); }, CLSID_FakeAsio, false, true,
         CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"server file missing", [] { WriteInproc(ClassIdText(CLSID_FakeAsio), L"C:\\Program Files\\Gone\\gone.dll"); },
         CLSID_FakeAsio, false, true, CLSCTX_INPROC_SERVER, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"module without DllGetClassObject", [] { WriteInproc(ClassIdText(CLSID_FakeAsio), kAsioHostPath); },
         CLSID_FakeAsio, false, true, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
        {"class the module does not serve", [] { WriteInproc(ClassIdText(CLSID_FakeAsioUnserved), kFakeAsioPath); },
         CLSID_FakeAsioUnserved, false, true, CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE},
        {"COM not initialised", [] { ASSERT_EQ(asiohost::RegisterServer(kFakeAsioPath), S_OK); },
         CLSID_FakeAsio, false, false, CLSCTX_INPROC_SERVER, CO_E_NOTINITIALIZED},
        {"local server asked for", [] { ASSERT_EQ(asiohost::RegisterServer(kFakeAsioPath), S_OK); },
         CLSID_FakeAsio, false, true, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    for (const ActivationCase& c : cases) {
        SCOPED_TRACE(c.name);
        FreshMachine();
        umtest::TestProcess client(L"host.exe");
        sim::SetProcessIs32Bit(client.Process(), c.thirtyTwoBit);
        client.Run([&] {
            c.setup();
            if (c.initialize) {
                ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            }
            IASIO* driver = reinterpret_cast<IASIO*>(0x1);
            HRESULT hr = CoCreateInstance(c.clsid, nullptr, c.context, c.clsid, reinterpret_cast<void**>(&driver));
            EXPECT_EQ(hr, c.expected);
            if (SUCCEEDED(hr)) {
                ASSERT_NE(driver, nullptr);
                char name[32] = {};
                driver->getDriverName(name);
                EXPECT_STREQ(name, "Fake ASIO");
                EXPECT_EQ(driver->Release(), 0u);
            } else {
                EXPECT_EQ(driver, nullptr) << "a failed activation clears the out pointer";
            }
            if (c.initialize) CoUninitialize();
        });
    }
}

TEST(ComActivation, FactoryResultsComeBackAndARefusedInterfaceLeavesNoObject) {
    FreshMachine();
    ASSERT_EQ(RegisterFakeAsio(), S_OK);
    umtest::TestProcess client(L"host.exe");
    client.Run([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        EXPECT_EQ(FakeAsioStats().LiveObjects, 1);
        void* other = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &other),
                  E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(FakeAsioStats().LiveObjects, 1) << "the refused object is gone again";
        EXPECT_EQ(CoCreateInstance(CLSID_FakeAsio, unknown, CLSCTX_INPROC_SERVER, IID_IUnknown, &other),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(CLSID_FakeAsio, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        EXPECT_EQ(factory->Release(), 0u);
        EXPECT_EQ(unknown->Release(), 0u);
        EXPECT_EQ(FakeAsioStats().LiveObjects, 0);
        CoUninitialize();
    });
}

TEST(ComActivation, ApartmentsCountTheirInitialisationsAndRefuseAnotherModel) {
    umtest::TestProcess process(L"host.exe");
    process.Run([] {
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();   // balanced: the thread is uninitialised now
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "a new model after the last CoUninitialize";
        CoUninitialize();
        CoUninitialize();   // one too many: ignored
    });
}

// A thread of a process with a multithreaded apartment may use COM without initialising.
DWORD WINAPI CreateWithoutInit(LPVOID result) {
    IUnknown* unknown = nullptr;
    *static_cast<HRESULT*>(result) =
        CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    if (unknown != nullptr) unknown->Release();
    return 0;
}

TEST(ComActivation, UninitialisedThreadsJoinTheProcessesMultithreadedApartment) {
    FreshMachine();
    ASSERT_EQ(RegisterFakeAsio(), S_OK);
    umtest::TestProcess process(L"host.exe");
    process.Run([] {
        for (DWORD model : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
            ASSERT_EQ(CoInitializeEx(nullptr, model), S_OK);
            HRESULT result = E_FAIL;
            HANDLE thread = CreateThread(nullptr, 0, CreateWithoutInit, &result, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            EXPECT_EQ(result, model == COINIT_MULTITHREADED ? S_OK : CO_E_NOTINITIALIZED) << model;
            CoUninitialize();
        }
    });
}

TEST(ComActivation, EachProcessGetsItsOwnCopyOfTheServer) {
    FreshMachine();
    ASSERT_EQ(RegisterFakeAsio(), S_OK);
    umtest::TestProcess first(L"first.exe");
    umtest::TestProcess second(L"second.exe");
    IUnknown* objects[2] = {};
    auto create = [&](IUnknown** out) {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(out)),
                  S_OK);
    };
    first.Run([&] { create(&objects[0]); });
    second.Run([&] { create(&objects[1]); });
    EXPECT_EQ(first.Run([] { return FakeAsioBump(); }), 1u);
    EXPECT_EQ(first.Run([] { return FakeAsioBump(); }), 2u);
    EXPECT_EQ(second.Run([] { return FakeAsioBump(); }), 1u) << "the second process has globals of its own";
    EXPECT_EQ(first.Run([] { return FakeAsioStats().LiveObjects; }), 1);
    EXPECT_EQ(second.Run([] { return FakeAsioStats().LiveObjects; }), 1);
    first.Run([&] {
        objects[0]->Release();
        CoUninitialize();
        EXPECT_EQ(GetModuleHandleW(L"FakeAsio.dll"), (HMODULE)NULL) << "the last apartment's end unloads the server";
    });
    second.Run([&] {
        EXPECT_NE(GetModuleHandleW(L"FakeAsio.dll"), (HMODULE)NULL);
        objects[1]->Release();
        CoUninitialize();
    });
}

TEST(ComActivation, FreeUnusedLibrariesUnloadsOnlyWhatCanUnload) {
    FreshMachine();
    ASSERT_EQ(RegisterFakeAsio(), S_OK);
    umtest::TestProcess process(L"host.exe");
    process.Run([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        CoFreeUnusedLibraries();
        EXPECT_NE(GetModuleHandleW(L"FakeAsio.dll"), (HMODULE)NULL) << "an object lives";
        unknown->Release();
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleW(L"FakeAsio.dll"), (HMODULE)NULL);
        // Created again: a fresh copy, with fresh globals.
        ASSERT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        EXPECT_EQ(FakeAsioBump(), 1u);
        unknown->Release();
        CoUninitialize();
    });
}

TEST(ComActivation, RegistrationWritesTheMergedClassesViewAndUnregistrationRemovesIt) {
    FreshMachine();
    ASSERT_EQ(RegisterFakeAsio(), S_OK);
    const std::wstring clsid = ClassIdText(CLSID_FakeAsio);
    sim::Registry& registry = sim::Registry::Instance();
    sim::RegValue value;
    ASSERT_TRUE(registry.ReadValue(L"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\" + clsid + L"\\InprocServer32", L"",
                                   &value)
                    .Ok())
        << "HKEY_CLASSES_ROOT writes land below HKLM\\SOFTWARE\\Classes";
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(value.data.data())), kFakeAsioPath);
    ASSERT_TRUE(registry.ReadValue(L"\\Registry\\Machine\\SOFTWARE\\ASIO\\Fake ASIO", L"CLSID", &value).Ok());
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(value.data.data())), clsid);

    umtest::TestProcess process(L"regsvr32.exe");
    process.Run([] { EXPECT_EQ(asiohost::UnregisterServer(kFakeAsioPath), S_OK); });
    EXPECT_FALSE(registry.ReadValue(L"\\Registry\\Machine\\SOFTWARE\\ASIO\\Fake ASIO", L"CLSID", &value).Ok());
    process.Run([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        void* out = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out),
                  REGDB_E_CLASSNOTREG);
        CoUninitialize();
    });
}

TEST(ComActivation, GuidTextRoundTripsInUpperCaseAndRefusesOtherForms) {
    umtest::TestProcess process(L"host.exe");
    process.Run([] {
        uint64_t blocks = sim::UserStateOf(sim::Process::Current()).HeapBlocks();
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromCLSID(CLSID_FakeAsio, &text), S_OK);
        EXPECT_STREQ(text, L"{5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E10}");
        CLSID back{};
        EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
        EXPECT_TRUE(IsEqualGUID(back, CLSID_FakeAsio));
        CoTaskMemFree(text);
        EXPECT_EQ(sim::UserStateOf(sim::Process::Current()).HeapBlocks(), blocks) << "task memory is the process heap's";
        EXPECT_EQ(CLSIDFromString(L"{5c0f1b1e-7a3d-4c59-9e21-3b8a6d2f4e10}", &back), S_OK) << "either case reads";
        EXPECT_TRUE(IsEqualGUID(back, CLSID_FakeAsio));
        for (const wchar_t* bad : {L"5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E10", L"{5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E1}",
                                   L"{5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4E10}x", L"{5C0F1B1E_7A3D-4C59-9E21-3B8A6D2F4E10}",
                                   L"{5C0F1B1E-7A3D-4C59-9E21-3B8A6D2F4EG0}", L""}) {
            EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << sim::ToHostString(bad);
        }
        EXPECT_EQ(CLSIDFromString(nullptr, &back), S_OK);
        EXPECT_TRUE(IsEqualGUID(back, GUID_NULL));
        wchar_t small[38];
        EXPECT_EQ(StringFromGUID2(CLSID_FakeAsio, small, 38), 0) << "38 characters and the terminator need 39";
        wchar_t exact[39];
        EXPECT_EQ(StringFromGUID2(CLSID_FakeAsio, exact, 39), 39);
    });
}

}  // namespace
}  // namespace comtest
