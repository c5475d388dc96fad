// The machine clock in paced mode for a play: a loaded host slows the simulated computer down
// instead of making its USB frames late, so what the device receives depends on the driver
// alone. Both play roads that stream through the driver run under it.
#pragma once

#include "sim/kernel/Clock.h"

namespace tessivo_sim {

// Puts the machine clock in paced mode for its lifetime, then back to the mode it found.
class PacedClock {
public:
    explicit PacedClock(double factor)
        : mode_(sim::MachineClock::Instance().GetMode()), factor_(sim::MachineClock::Instance().Factor()) {
        sim::MachineClock::Instance().SetPaced(factor);
    }
    ~PacedClock() {
        sim::MachineClock& clock = sim::MachineClock::Instance();
        switch (mode_) {
        case sim::MachineClock::Mode::RealTime: clock.SetRealTime(); break;
        case sim::MachineClock::Mode::Scaled: clock.SetScaled(factor_); break;
        case sim::MachineClock::Mode::Stepped: clock.SetStepped(); break;
        case sim::MachineClock::Mode::Paced: clock.SetPaced(factor_); break;
        }
    }
    PacedClock(const PacedClock&) = delete;
    PacedClock& operator=(const PacedClock&) = delete;

private:
    sim::MachineClock::Mode mode_;
    double factor_;
};

}  // namespace tessivo_sim
