// The simulated computer of the scenario tests, kernel side: a PnP manager running the real
// kernel driver module under this package's service, built-in USB audio devices plugged with
// their streaming parts (their own clock, an OUT endpoint that plays at it, feedback and IN
// endpoints) and everything each OUT endpoint received, kept in runs of one format. Plain C++:
// the scenario tests are user-mode code and never see a kernel header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scenario {

// The format an OUT endpoint took its payload in.
struct DeviceFormat {
    uint32_t Rate = 0;
    uint32_t Channels = 0;
    uint32_t SubslotBytes = 0;
    uint32_t FrameBytes() const { return Channels * SubslotBytes; }
    bool operator==(const DeviceFormat&) const = default;
};

// Payload received in one format, in arrival order (a new run starts at each format change,
// and at ClearReceived).
struct ReceivedRun {
    DeviceFormat Format;
    std::vector<uint8_t> Bytes;
    uint64_t Frames() const { return Format.FrameBytes() != 0 ? Bytes.size() / Format.FrameBytes() : 0; }
};

// Pool the kernel driver, PortCls and the bounce buffers hold now, summed over their tags.
struct DriverPool {
    uint64_t Blocks = 0;
    std::string Report;   // the accounting's own report of what is outstanding (for messages)
};

class ScenarioMachine {
public:
    explicit ScenarioMachine(const std::string& driverModule);
    // Removes what is still plugged in and unloads the driver.
    ~ScenarioMachine();
    ScenarioMachine(const ScenarioMachine&) = delete;
    ScenarioMachine& operator=(const ScenarioMachine&) = delete;

    // The built-in devices' names, the default one first.
    static std::vector<std::string> BuiltInDevices();

    // Plugs a built-in device ("uac2-dac", ...) with its streaming parts on the next free port;
    // `serial` empty keeps the device's own serial number (a second device of one model and
    // serial number is named by its port, so it needs none of its own). The instance id, or ""
    // for an unknown name.
    std::wstring Plug(const std::string& name, const std::wstring& serial = L"");
    // Pulls the device out; with `wait`, until its removal completed (every file on it closed).
    bool Unplug(const std::wstring& instanceId, bool wait = true);
    bool WaitForRemoval(const std::wstring& instanceId);
    // Pulls every device still plugged in out and waits for their removal.
    bool UnplugAll();
    // Started by the driver.
    bool IsStarted(const std::wstring& instanceId) const;
    std::vector<std::wstring> Devices() const;

    // The user-mode path of the device's enabled "Wave" filter ("\\?\..."), "" while it has none.
    std::wstring WaveLink(const std::wstring& instanceId) const;
    // "Wave" arrivals and removals seen for the device since it was plugged (counted afresh after
    // its removal).
    uint32_t WaveArrivals(const std::wstring& instanceId) const;
    uint32_t WaveRemovals(const std::wstring& instanceId) const;

    // What the device's OUT endpoint received, one run per format.
    std::vector<ReceivedRun> Received(const std::wstring& instanceId) const;
    // Forgets what was received so far.
    void ClearReceived(const std::wstring& instanceId);
    // Frames received since the last clear, silent ones included.
    uint64_t ReceivedFrames(const std::wstring& instanceId) const;
    // Frames of the last run from its first non-silent one on.
    uint64_t HeardFrames(const std::wstring& instanceId) const;
    // Underruns and overflows of the OUT endpoint's FIFO since the device was plugged.
    uint64_t Underruns(const std::wstring& instanceId) const;
    uint64_t Overflows(const std::wstring& instanceId) const;
    // The format the device's capture interface sends in now (empty while it sends nothing).
    DeviceFormat CaptureFormat(const std::wstring& instanceId) const;
    // The device's IN source puts its channel and a frame counter (counted by the device's
    // clock, wrapping at CaptureFrameModulus) in every sample of `subslotBytes` bytes.
    static uint32_t CapturedChannel(uint32_t sample, uint32_t subslotBytes);
    static uint64_t CapturedFrame(uint32_t sample, uint32_t subslotBytes);
    static uint64_t CaptureFrameModulus(uint32_t subslotBytes);
    // The sample the IN source sends for `channel` of device frame `frame`.
    static uint32_t CaptureSample(uint64_t frame, uint32_t channel, uint32_t subslotBytes);
    // The rate the device's render interface runs at now (0: not streaming or unresolved).
    uint32_t RenderRate(const std::wstring& instanceId) const;
    // The last vendor mode its render interface took (DSD on / off), nullopt while none.
    std::optional<uint16_t> RenderVendorMode(const std::wstring& instanceId) const;
    // The vendor mode requests the device took for its render interface, in order (the driver
    // probes with PCM when it starts the device).
    std::vector<uint16_t> RenderVendorModeRequests(const std::wstring& instanceId) const;

    // System sleep and wake of every started device (WM_POWERBROADCAST reaches the top-level
    // windows of user processes on the way). NTSTATUS values.
    int32_t Suspend();
    int32_t Resume();

    // The driver module is loaded (a device of the service is present).
    bool DriverLoaded() const;
    // Pool the driver's tags, PortCls's and the bounce buffers' hold now.
    static DriverPool Pool();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scenario
