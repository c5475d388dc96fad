// The ASIO driver module in simulated host processes: each AsioHostProcess loads its own copy of
// the module from the Windows path it is installed under, reaches its exports, and runs test
// code inside the process. The machine around it (PnpMachine) runs the real kernel driver.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <AsioInterface.h>
#include <gtest/gtest.h>

#include <string>

#include "PnpMachine.h"
#include "StdReg.h"
#include "UmTestSupport.h"
#include "sim/process/CrashLeftovers.h"
#include "sim/process/ProgramFiles.h"

namespace asiotest {

// {9BFACD71-5BE3-4E04-9A4A-7230F325D7AC}
DEFINE_GUID(kDriverClassId, 0x9BFACD71, 0x5BE3, 0x4E04, 0x9A, 0x4A, 0x72, 0x30, 0xF3, 0x25, 0xD7, 0xAC);

inline constexpr const wchar_t* kInstallPath = L"C:\\Program Files\\Aurvik\\Tessivo\\Aurvik Tessivo Driver.dll";
inline constexpr const wchar_t* kOtherInstallPath = L"D:\\Audio\\ASIO\\Aurvik Tessivo Driver.dll";

typedef HRESULT(STDAPICALLTYPE* GetClassObjectProc)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* ServerProc)(void);

class AsioHostProcess {
public:
    explicit AsioHostProcess(const wchar_t* image = L"asiohost.exe", const wchar_t* installPath = kInstallPath)
        : process_(image)
    {
        sim::MapProgramFile(installPath, TESSIVO_ASIO_MODULE);
        process_.Run([&] { module_ = LoadLibraryW(installPath); });
    }
    ~AsioHostProcess()
    {
        if (!killed_) {
            process_.Run([&] {
                if (driver_ != nullptr) driver_->Release();
                FreeLibrary(module_);
            });
        }
    }
    AsioHostProcess(const AsioHostProcess&) = delete;
    AsioHostProcess& operator=(const AsioHostProcess&) = delete;

    template <typename Fn>
    auto Run(Fn&& fn)
    {
        return process_.Run(std::forward<Fn>(fn));
    }

    HMODULE Module() const { return module_; }
    FARPROC Export(const char* name) const { return GetProcAddress(module_, name); }
    HRESULT GetClassObject(REFCLSID classId, REFIID iid, void** out)
    {
        auto proc = (GetClassObjectProc)(void*)Export("DllGetClassObject");
        return proc != nullptr ? proc(classId, iid, out) : E_FAIL;
    }
    HRESULT CallServer(const char* name)
    {
        return Run([&] {
            auto proc = (ServerProc)(void*)Export(name);
            return proc != nullptr ? proc() : E_FAIL;
        });
    }
    // The driver object, created the way a host creates it (class id as interface id); kept
    // until the process goes or Drop().
    IASIO* Driver()
    {
        if (driver_ == nullptr) {
            Run([&] {
                IClassFactory* factory = nullptr;
                if (FAILED(GetClassObject(kDriverClassId, IID_IClassFactory, (void**)&factory))) return;
                factory->CreateInstance(nullptr, kDriverClassId, (void**)&driver_);
                factory->Release();
            });
        }
        return driver_;
    }
    void Drop()
    {
        Run([&] {
            if (driver_ != nullptr) driver_->Release();
        });
        driver_ = nullptr;
    }
    // Ends the process as a crash would: nothing of the driver runs its cleanup.
    void Kill()
    {
        process_.Process().Terminate(1);
        killed_ = true;
        driver_ = nullptr;
    }

private:
    umtest::TestProcess process_;
    HMODULE module_ = nullptr;
    IASIO* driver_ = nullptr;
    bool killed_ = false;
};

// The keys every Windows installation has, which a reset registry lacks.
inline void CreateSystemKeys()
{
    umtest::TestProcess installer(L"setup.exe");
    installer.Run([] {
        for (const auto& key : {std::pair{HKEY_CLASSES_ROOT, L"CLSID"}, std::pair{HKEY_LOCAL_MACHINE, L"SOFTWARE"}}) {
            HKEY created = nullptr;
            if (RegCreateKeyW(key.first, key.second, &created) == ERROR_SUCCESS) RegCloseKey(created);
        }
    });
}

// A machine whose PnP manager runs the real kernel driver; devices are plugged by the test.
class MachineTest : public ::testing::Test {
protected:
    MachineTest() : machine(TESSIVO_DRIVER_MODULE) {}
    devtest::PnpMachine machine;
};

using sim::CrashLeftoversIgnored;

inline ULONG ReadDword(LONG id)
{
    ULONG value = 0;
    EXPECT_EQ(ReadStdRegValue(id, &value, sizeof(value)), 0);
    return value;
}

inline void WriteDword(LONG id, ULONG value) { ASSERT_EQ(WriteStdRegValue(id, &value, sizeof(value)), 0); }

inline std::string ErrorMessage(IASIO* driver)
{
    char text[124] = {};
    driver->getErrorMessage(text);
    return text;
}

// setSampleRate(rate) called on another thread of the calling process, as a host's second
// thread would, waited for up to `timeoutMs`. ASE_NotPresent when the call did not end in time
// (its record is then left to the thread, which may still write it).
inline ASIOError SetSampleRateOnAnotherThread(IASIO* driver, ASIOSampleRate rate, DWORD timeoutMs = 10000)
{
    struct Change {
        IASIO* driver;
        ASIOSampleRate rate;
        ASIOError result;
    };
    auto* change = new Change{driver, rate, ASE_NotPresent};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* c = static_cast<Change*>(context);
            c->result = c->driver->setSampleRate(c->rate);
            return 0;
        },
        change, 0, nullptr);
    if (thread == nullptr) {
        delete change;
        return ASE_NotPresent;
    }
    const bool ended = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!ended) return ASE_NotPresent;
    const ASIOError result = change->result;
    delete change;
    return result;
}

}  // namespace asiotest
