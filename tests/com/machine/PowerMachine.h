// A simulated computer with one started device (the PnP tests' function driver) for the power
// tests of the user-mode platform: system suspend and resume through the PnP manager, and the
// device's interface path a program opens. Free of platform headers, so user-mode test files
// include it.
#pragma once

#include <memory>
#include <string>

namespace comtest {

class PowerMachine {
public:
    PowerMachine();
    ~PowerMachine();
    PowerMachine(const PowerMachine&) = delete;
    PowerMachine& operator=(const PowerMachine&) = delete;

    // "\\?\USB#...\Wave": the device's audio interface as CreateFileW takes it.
    std::wstring DevicePath() const;
    // NTSTATUS of the PnP manager's system suspend (S3) and resume.
    long Suspend();
    long Resume();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace comtest
