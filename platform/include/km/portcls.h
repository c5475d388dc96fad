// PortCls definitions of the stand-in: the audio port class driver as an adapter driver sees
// it. PortCls owns the adapter's functional device object, its PnP and power IRPs and the
// kernel-streaming filters of its subdevices; the adapter supplies a start routine, miniports
// and (optionally) power management.
#pragma once

#include "wdm.h"
#include "../shared/ks.h"
#include "unknown.h"
#include "stdunk.h"
#include "_portcls_property.h"     // PCPROPERTY_REQUEST and property items
#include "_portcls_filter.h"       // automation tables, pin, node and filter descriptors
#include "_portcls_resources.h"    // resource lists and DMA types (opaque here)
#include "_portcls_interfaces.h"   // ports, miniports, streams, DMA channels, service groups, power

// The adapter's start routine, called on IRP_MN_START_DEVICE at PASSIVE_LEVEL; ResourceList
// holds the device's (here: no) resources. A failure fails the start.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Sets the driver's AddDevice to AddDevice, its unload routine and every dispatch entry PortCls
// handles (create, cleanup, close, device control, PnP, power, system control) to PortCls's
// own. PnP: START runs the start routine after the lower drivers; QUERY_STOP is vetoed (no
// rebalance); STOP, SURPRISE_REMOVAL and REMOVE withdraw every subdevice; REMOVE deletes the
// device object once the last filter handle is closed. Device power: QUERY_POWER asks the
// adapter's QueryPowerChangeState (a failure vetoes); SET_POWER to a new state tells the
// miniports (IPowerNotify) before the adapter's PowerChangeState when powering down, after it
// when powering up. QUERY_CAPABILITIES ends in the adapter's QueryDeviceCapabilities.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the functional device object for PhysicalDeviceObject and attaches it to its
// stack. MaxObjects bounds the subdevices that can be registered on it; DeviceExtensionSize
// is extra room for the adapter after PortCls's part of the extension (0: PortCls's default).
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// The part of the device extension PortCls keeps for itself; the adapter's own part (when it
// asked for one) starts after it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// A port of class ClassId (CLSID_PortWaveCyclic) with one reference.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// One of PortCls's own miniports; this stand-in has none (STATUS_INVALID_PARAMETER).
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// Registers the port's filter as subdevice Name: a device interface per filter category (the
// descriptor's, else KSCATEGORY_AUDIO, KSCATEGORY_RENDER and KSCATEGORY_CAPTURE) on the
// device's PDO with Name as reference string, enabled at once. Unknown is a port bound by
// IPort::Init. Refused: more subdevices than MaxObjects, a name registered already, a removed
// device. Opening an interface path gives a filter handle (see the port's property dispatch).
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// Registers the adapter's power management: Unknown is queried for IAdapterPowerManagement
// (a reference is kept until the device is removed). pvContext1 is the device object.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);
// A service group, aggregated by OuterUnknown when given, with one reference.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// 100-ns units elapsed since Since (a value PcGetTimeInterval(0) returned earlier).
ULONGLONG PcGetTimeInterval(ULONGLONG Since);
// PortCls's dispatch routine, for a driver that handles some IRPs itself and passes the rest.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus);

// ---- WaveCyclic pins -------------------------------------------------------------------------
// A pin is created on a filter handle (IRP_MJ_CREATE relative to it, the name KSSTRING_Pin, a
// separator, a KSPIN_CONNECT and the KSDATAFORMAT). The port checks the pin id, the instance
// counts (the descriptor's, or what IPinCount answers), that the format is a well-formed
// KSDATAFORMAT_WAVEFORMATEX audio format (FormatSize covers the header and the format it
// claims, channels >= 1, bits a multiple of 8, rate > 0, nBlockAlign = channels × bits / 8)
// and that it lies in one of the pin's data ranges, then calls the miniport's NewStream(stream,
// NULL outer, NonPagedPool, pin, capture from the pin's data flow, format, out DMA channel, out
// service group). The stream's own IDmaChannel holds the cyclic buffer (allocated by the stream);
// the port then asks SetNotificationFreq(10 ms) and sets the buffer size it will use with
// SetBufferSize: a whole number of frames, at most AllocatedBufferSize. The pin joins the
// stream's service group as an IServiceSink.
//
// Data path (the shared-mode engine's WaveCyclic road): the client never sees the cyclic
// buffer. Render: IOCTL_KS_WRITE_STREAM with KSSTREAM_HEADERs; the port copies each frame's
// DataUsed bytes into the cyclic buffer ahead of the play position through IDmaChannel CopyTo
// (destination inside SystemAddress()), and takes only what fits in BufferSize() less what is
// still unplayed; Information returns the bytes taken. Capture: IOCTL_KS_READ_STREAM; the port
// copies what the stream has captured (up to GetPosition) out through IDmaChannel CopyFrom and
// sets each header's DataUsed. Copies never straddle the buffer's end from the port's side: the
// port splits them at the wrap. The stream's position is GetPosition (byte offset in the cyclic
// buffer); the port extends it to a stream byte count (KSAUDIO_POSITION), counted from the
// offset the stream had when the pin left STOP.
//
// Service: IPortWaveCyclic::Notify(group) runs the group's members; the pin's RequestService
// reads GetPosition and counts the bytes played or captured since the last look. Render: the
// port keeps the buffer silent (the stream's Silence) past the client's last byte up to half a
// buffer ahead of the play position, never over bytes the client wrote; when the play position
// passes what the client wrote, the client's next bytes go where the device is. Capture: a
// client more than a buffer behind loses the oldest bytes. While in RUN the pin also serves itself every
// notification interval from a kernel timer, so the position moves even when the miniport
// never notifies.
//
// Pin properties: KSPROPSETID_Connection STATE (GET/SET; SetState is called one step at a time
// STOP, ACQUIRE, PAUSE, RUN and back, a jump split into single steps, stopping at the first
// failure), DATAFORMAT (GET/SET: SetFormat, then the buffer size again), KSPROPSETID_Audio
// POSITION (GET; SET moves the client's offset within the written data). Everything else goes
// to the pin's automation table from the descriptor, with MajorTarget the miniport and
// MinorTarget the stream. Handlers run in the caller's thread with its process current. Pin
// close (IRP_MJ_CLOSE) walks the stream down to STOP, leaves the service group and releases the
// stream in the closing process. A port whose miniport was unbound while pins are open answers
// their requests with STATUS_DEVICE_REMOVED and never calls through it.
