/*
 * Maps a SoakHostPlan onto session options, runs the host program once, and condenses its report
 * into a SoakHostOutcome. Written is filled only when no step failed, and CheckSoakHostStream then
 * converts it to the device's format and compares it with the bytes received. The outcome and
 * those bytes must therefore come from the same session.
 */
#include "SoakAsioHost.h"

#include <windows.h>

#include <BufferSizeRule.h>

#include <atomic>

#include "PlayAsioHostSession.h"

namespace tessivo_sim {

uint32_t BufferSizeIndexLimit() { return BUFFER_SIZE_INDEX_LIMIT; }

uint32_t BufferFramesAt(uint32_t index, uint32_t rate) { return BufferSizeFromIndex(index, rate, 0); }

std::string InstallSoakAsioDriver() { return InstallAsioDriver(); }

SoakHostOutcome RunSoakHost(const SoakHostPlan& plan) {
    SoakHostOutcome outcome;
    asiohost::SessionOptions session;
    session.Seconds = plan.Seconds;
    session.SampleRate = plan.Rate;
    session.KillAtSwitch = plan.KillAtSwitch;
    if (!plan.Duplex) session.MaxInputs = 0;
    // The stop and the in-callback rate change share InCallback and ActionAtSwitch, so a session
    // carries one of them: with StopAtSwitch 5, ChangeRateTo set and ChangeAtSwitch 9, the block
    // below leaves a rate change at switch 9 and no stop.
    if (plan.StopAtSwitch != 0) {
        session.InCallback = asiohost::CallbackAction::Stop;
        session.ActionAtSwitch = plan.StopAtSwitch;
    }
    if (plan.ChangeRateTo != 0) {
        session.ActionRate = plan.ChangeRateTo;
        session.OnReset = plan.ReloadOnReset ? asiohost::ResetAction::Reload : asiohost::ResetAction::Restart;
        // A nonzero ChangeAtSwitch wins, and ChangeAtSeconds is then ignored.
        if (plan.ChangeAtSwitch != 0) {
            session.InCallback = asiohost::CallbackAction::SetSampleRate;
            session.ActionAtSwitch = plan.ChangeAtSwitch;
        } else {
            session.SetRateAtSeconds = plan.ChangeAtSeconds;
        }
    }
    // A killed session leaves no report: the switches are counted here as they come.
    std::atomic<uint64_t> switches{0};
    // Stores the latest switch number instead of adding up. The lambda holds a reference to a
    // local, so it must not be called once this function has returned.
    session.OnSwitch = [&](LONG, uint64_t number) { switches = number; };
    asiohost::SessionReport report;
    bool ranToEnd = true;
    if (!RunHostProgram(session, plan.BufferIndex, &report, &ranToEnd, &outcome.Failure)) return outcome;
    // Killed is set for an unplanned end too; only the Failure text tells the two apart.
    if (!ranToEnd) {
        outcome.Killed = true;
        outcome.Switches = switches;
        if (plan.KillAtSwitch == 0) outcome.Failure = "the host's process ended under its session";
        return outcome;
    }
    if (plan.Rate != 0 && report.InitResult == ASIOTrue && report.SetRateResult == ASE_NoClock) {
        // Not a failure: the driver says what the device cannot do, and the session stops there.
        outcome.RateRefused = true;
        return outcome;
    }
    outcome.Failure = SessionFailure(report);
    // A planned kill that never came counts as a failure, but an earlier reason from
    // SessionFailure is kept.
    if (outcome.Failure.empty() && plan.KillAtSwitch != 0)
        outcome.Failure = "the host was not killed at switch " + std::to_string(plan.KillAtSwitch) + " (" +
                          std::to_string(report.Switches) + " switches came)";
    // Copied before Failure is tested, so a failed session still carries its counters.
    outcome.Switches = report.Switches;
    outcome.MissedSwitches = report.MissedSwitches;
    outcome.RepeatedHalves = report.IndexRepeats;
    outcome.CallbacksAfterStop = report.CallbacksAfterStop;
    outcome.ResetRequests = report.ResetRequests;
    outcome.ActionResult = report.ActionResult;
    // ActionResult also holds the result of an in-callback stop, hence the test that a rate change
    // was planned.
    outcome.ChangeRefused = plan.ChangeRateTo != 0 && report.ActionResult == ASE_NoClock;
    outcome.SampleRate = report.SampleRate;
    outcome.FinalSampleRate = report.FinalSampleRate;
    outcome.Reloads = report.Reloads;
    outcome.BufferFrames = static_cast<uint32_t>(report.BufferSize);
    if (!outcome.Failure.empty()) return outcome;
    outcome.Written = HostWritten(report, nullptr, &outcome.Failure);
    return outcome;
}

std::string CheckSoakHostStream(const SoakHostOutcome& outcome, const DeviceFormat& format,
                                const std::vector<uint8_t>& received) {
    if (!outcome.Written) return "the host wrote nothing to check";
    if (format.Rate == 0) return "the device's OUT endpoint received nothing";
    // Converting the reference first lets the comparison run on the device's own sample format and
    // rate.
    const std::optional<PcmAudio> reference = ConvertToDeviceFormat(*outcome.Written, format);
    if (!reference) return "the device received no stream in a format the check knows";
    const HostStreamCheck c =
        CheckHostStream(*reference, true, static_cast<LONG>(outcome.BufferFrames), received);
    if (c.Equal) return {};
    // Here the host's frames all matched and only extra sound followed, which would otherwise read
    // as a mismatch with no differing frame.
    if (c.TrailingFrames != 0 && c.Check.Equal)
        return "the device heard " + std::to_string(c.TrailingFrames) + " frames of sound after what the host wrote";
    return "the device received " + std::to_string(c.Check.MatchedFrames) + " of " +
           std::to_string(c.Check.ReferenceFrames) + " host frames intact; first difference at frame " +
           (c.Check.FirstMismatch ? std::to_string(*c.Check.FirstMismatch) : std::string("none"));
}

}  // namespace tessivo_sim
