// The simulated computer for the device-list tests: a PnP manager with the kernel-streaming test
// driver registered under this package's service and under a foreign one, and generic USB
// devices plugged and unplugged by instance id. Plain C++: the tests that use it are user-mode
// code and never see a kernel header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devtest {

inline constexpr const wchar_t* kOwnService = L"Aurvik_Tessivo";
inline constexpr const wchar_t* kForeignService = L"OtherUsbAudio";

class PnpMachine {
public:
    // ownDriverModule: the kernel driver module that serves kOwnService (the real driver); empty
    // for the kernel-streaming test driver. The foreign service always runs the test driver.
    explicit PnpMachine(const std::string& ownDriverModule = "");
    ~PnpMachine();
    PnpMachine(const PnpMachine&) = delete;
    PnpMachine& operator=(const PnpMachine&) = delete;

    // The instance id a device plugged with this serial gets.
    static std::wstring InstanceIdFor(const std::wstring& serial);

    // Plugs a generic device whose function driver is the test driver registered as `service`;
    // returns its instance id.
    std::wstring Plug(const std::wstring& serial, const std::wstring& service = kOwnService,
                      const std::wstring& description = L"Tessivo Test Device");
    // The names of the built-in simulated audio devices, the default one first.
    static std::vector<std::string> BuiltInDevices();
    // A built-in simulated audio device ("uac2-dac", ...) under the service, with its own serial
    // number unless one is given; its instance id, or "" for an unknown name.
    std::wstring PlugBuiltIn(const std::string& name, const std::wstring& service = kOwnService,
                             const std::wstring& serial = L"");
    // What a device's OUT endpoint received: payload bytes in the device's format.
    using ReceivedBytes = std::function<void(uint32_t channels, uint32_t subslotBytes, const uint8_t* data,
                                             uint32_t length)>;
    // A built-in device under our service with its streaming parts attached (its own clock, an
    // OUT endpoint that plays at it, the feedback and IN endpoints); `received` sees every
    // payload the OUT endpoint takes until the machine ends. Its instance id, or "".
    std::wstring PlugBuiltInStreaming(const std::string& name, ReceivedBytes received);
    // The same, with the rate the OUT endpoint plays each payload at (a rate change shows).
    using ReceivedAtRate = std::function<void(uint32_t rate, uint32_t channels, uint32_t subslotBytes,
                                              const uint8_t* data, uint32_t length)>;
    std::wstring PlugBuiltInStreamingAtRate(const std::string& name, ReceivedAtRate received);
    // Pulls the device out. Removal completes once no file is open on it; with `wait` the call
    // waits for that (a file left open makes it give up after 30 s and return false).
    bool Unplug(const std::wstring& instanceId, bool wait = true);
    bool WaitForRemoval(const std::wstring& instanceId);
    bool IsPresent(const std::wstring& instanceId) const;

    // The raw bytes of a value in the device's Enum key (REG_SZ data as the test wants it).
    void WriteEnumText(const std::wstring& instanceId, const std::wstring& name, const std::wstring& text,
                       bool terminated);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devtest
