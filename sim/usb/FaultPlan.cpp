/*
 * Keeps three independent rule lists, for control requests, transfers and submissions, and hands
 * out at most one fault per occurrence. The Take functions change the counters, so they must be
 * called exactly once for each real request, transfer or submission.
 */
#include "FaultPlan.h"

namespace sim::usb {

bool RequestMatch::Matches(const SetupPacket& s) const {
    return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
           (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex);
}

bool SubmissionMatch::Matches(uint16_t function, uint8_t endpoint) const {
    return (!Function || *Function == function) && (!Endpoint || *Endpoint == endpoint);
}

// With skip 1 and times 2, successive matches give false, true, true and then false for good.
bool FaultPlan::Counter::Take() {
    if (skip > 0) {
        --skip;
        return false;
    }
    if (times == 0) return false;
    // kAlways is left uncounted, so such a rule never runs out.
    if (times != kAlways) --times;
    return true;
}

void FaultPlan::StallRequest(const RequestMatch& match, uint32_t times, uint32_t skip) {
    std::lock_guard<std::mutex> guard(lock_);
    control_.push_back({match, ControlFault{true, 0}, Counter{skip, times}});
}

void FaultPlan::ShortenAnswer(const RequestMatch& match, uint16_t maxBytes, uint32_t times, uint32_t skip) {
    std::lock_guard<std::mutex> guard(lock_);
    control_.push_back({match, ControlFault{false, maxBytes}, Counter{skip, times}});
}

void FaultPlan::FailTransfer(uint8_t endpoint, TransferFault fault, uint32_t times, uint32_t skip) {
    std::lock_guard<std::mutex> guard(lock_);
    transfers_.push_back({endpoint, fault, Counter{skip, times}});
}

void FaultPlan::RefuseSubmission(const SubmissionMatch& match, Refusal refusal, uint32_t times, uint32_t skip) {
    std::lock_guard<std::mutex> guard(lock_);
    refusals_.push_back({match, refusal, Counter{skip, times}});
}

void FaultPlan::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    control_.clear();
    transfers_.clear();
    refusals_.clear();
}

std::optional<ControlFault> FaultPlan::TakeControlFault(const SetupPacket& setup) {
    std::lock_guard<std::mutex> guard(lock_);
    // Take comes after the match test because it spends a count. A rule still skipping or used up
    // lets the search go on, while rules behind the one that applies don't count this occurrence.
    // Two rules for the same request with times 1 therefore hit the first and the second request
    // in turn.
    for (ControlRule& r : control_)
        if (r.match.Matches(setup) && r.count.Take()) return r.fault;
    return std::nullopt;
}

std::optional<TransferFault> FaultPlan::TakeTransferFault(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    for (TransferRule& r : transfers_)
        if (r.endpoint == endpoint && r.count.Take()) return r.fault;
    return std::nullopt;
}

std::optional<Refusal> FaultPlan::TakeRefusal(uint16_t function, uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    for (RefusalRule& r : refusals_)
        if (r.match.Matches(function, endpoint) && r.count.Take()) return r.refusal;
    return std::nullopt;
}

}  // namespace sim::usb
