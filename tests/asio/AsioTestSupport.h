// The ASIO driver module in simulated host processes: each AsioHostProcess loads its own copy of
// the module from the Windows path it is installed under, reaches its exports, and runs test
// code inside the process. The machine around it (PnpMachine) runs the real kernel driver.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <AsioInterface.h>
#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "PnpMachine.h"
#include "StdReg.h"
#include "UmTestSupport.h"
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

// The simulated machine has one host heap: what a killed process allocated is never given back.
// Held on the test thread around the life of a host that is killed, so that the crash's
// leftovers are not reported as leaks of the driver.
class CrashLeftoversIgnored {
public:
#if defined(__SANITIZE_ADDRESS__)
    CrashLeftoversIgnored() { __lsan_disable(); }
    ~CrashLeftoversIgnored() { __lsan_enable(); }
#else
    CrashLeftoversIgnored() {}
    ~CrashLeftoversIgnored() {}
#endif
    CrashLeftoversIgnored(const CrashLeftoversIgnored&) = delete;
    CrashLeftoversIgnored& operator=(const CrashLeftoversIgnored&) = delete;
};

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

}  // namespace asiotest
