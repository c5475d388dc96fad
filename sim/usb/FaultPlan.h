// Faults a test (or a model) plans for a simulated device: stall a chosen request, answer it
// short, end a chosen transfer with an error status, refuse a submission outright. Rules are
// matched in the order they were added; each counts its own matches (`skip` matches pass
// untouched, then the rule applies `times` times, kAlways for ever).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <ntstatus.h>
#include <usb.h>

#include "ControlRequest.h"

namespace sim::usb {

constexpr uint32_t kAlways = UINT32_MAX;

// Fields left empty match anything.
struct RequestMatch {
    std::optional<uint8_t> bmRequestType = std::nullopt;
    std::optional<uint8_t> bRequest = std::nullopt;
    std::optional<uint16_t> wValue = std::nullopt;
    std::optional<uint16_t> wIndex = std::nullopt;
    bool Matches(const SetupPacket& s) const;
};

// A submission to the bus: the URB function and, for pipe requests, the endpoint address
// (0 for requests on the default pipe).
struct SubmissionMatch {
    std::optional<uint16_t> Function = std::nullopt;
    std::optional<uint8_t> Endpoint = std::nullopt;
    bool Matches(uint16_t function, uint8_t endpoint) const;
};

struct ControlFault {
    bool Stall = false;
    uint16_t MaxBytes = 0;   // without Stall: the answer is cut to this many bytes
};

struct TransferFault {
    NTSTATUS IrpStatus = STATUS_UNSUCCESSFUL;
    USBD_STATUS UsbdStatus = USBD_STATUS_XACT_ERROR;
};

struct Refusal {
    NTSTATUS IrpStatus = STATUS_INSUFFICIENT_RESOURCES;
    USBD_STATUS UsbdStatus = USBD_STATUS_INSUFFICIENT_RESOURCES;
};

class FaultPlan {
public:
    void StallRequest(const RequestMatch& match, uint32_t times = kAlways, uint32_t skip = 0);
    void ShortenAnswer(const RequestMatch& match, uint16_t maxBytes, uint32_t times = kAlways, uint32_t skip = 0);
    // Isochronous, bulk and interrupt transfers on `endpoint`: the chosen ones run their time
    // but move no data and end with the statuses.
    void FailTransfer(uint8_t endpoint, TransferFault fault = {}, uint32_t times = 1, uint32_t skip = 0);
    // The chosen submissions are completed at once, inside the call, with the statuses.
    void RefuseSubmission(const SubmissionMatch& match, Refusal refusal = {}, uint32_t times = 1,
                          uint32_t skip = 0);
    void Clear();

    // For the device and the host controller: the fault that applies to this occurrence.
    std::optional<ControlFault> TakeControlFault(const SetupPacket& setup);
    std::optional<TransferFault> TakeTransferFault(uint8_t endpoint);
    std::optional<Refusal> TakeRefusal(uint16_t function, uint8_t endpoint);

private:
    struct Counter {
        uint32_t skip;
        uint32_t times;
        bool Take();  // one match: true when the rule applies to it
    };
    struct ControlRule { RequestMatch match; ControlFault fault; Counter count; };
    struct TransferRule { uint8_t endpoint; TransferFault fault; Counter count; };
    struct RefusalRule { SubmissionMatch match; Refusal refusal; Counter count; };

    std::mutex lock_;
    std::vector<ControlRule> control_;
    std::vector<TransferRule> transfers_;
    std::vector<RefusalRule> refusals_;
};

}  // namespace sim::usb
