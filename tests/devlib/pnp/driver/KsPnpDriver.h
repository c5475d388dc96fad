// A kernel-streaming function driver for the device-list tests, loaded by the PnP manager for
// plugged devices (linked into the test program; DriverEntry below). At start it registers and
// enables a KSCATEGORY_AUDIO interface (reference string per device, "Wave" by default) and a
// KSCATEGORY_RENDER one; surprise removal and removal disable them. Opening the interface opens
// the filter; pin creates on it are accepted. Property requests are answered from a table per
// device instance id, filled by the test before it plugs the device (a device without a table
// answers every property with STATUS_NOT_FOUND).
//
// The control functions are plain C++ so that user-mode tests need no kernel header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <guiddef.h>


namespace kspnp {

// The driver's entry (a PDRIVER_INITIALIZE) for sim::pnp::ServiceImage::Entry.
void* DriverEntryAddress();

// Per device, by instance id (case-insensitive). pinId ~0u: a filter property; otherwise a
// KSPROPSETID_Pin property of that pin (answered only to a request whose KSP_PIN names it).
void SetReference(const std::wstring& instanceId, const std::wstring& reference);
void SetProperty(const std::wstring& instanceId, const GUID& set, uint32_t id, uint32_t pinId,
                 const std::vector<uint8_t>& value);
void ClearDevices();

uint32_t FilterOpens(const std::wstring& instanceId);
uint32_t PinCreates(const std::wstring& instanceId);
uint32_t OpenFiles(const std::wstring& instanceId);   // filters and pins not yet closed

}  // namespace kspnp
