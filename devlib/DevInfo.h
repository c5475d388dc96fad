// The device list: the devices of this driver package, found as KSCATEGORY_AUDIO device
// interfaces whose device's service is "Aurvik_Tessivo", each opened as a CKsAudFilter2 and
// described by an ActiveDevice entry (name, instance id, format summaries, selection). A device is
// known across processes and runs by its instance id. Callers hold DeviceAccessMutex while they
// rebuild it; the class itself has no lock.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <vector>

#include "KsAudFilter.h"
#include "PtrList.h"

// The five limits of a format summary.
struct DataRangeSummary {
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};

const ULONG ACTIVE_DEVICE_NAME_CHARS = 128;

struct ActiveDevice {
    WCHAR devName[ACTIVE_DEVICE_NAME_CHARS];
    // The whole instance id and its terminator: a cut id would never match `selected` again.
    WCHAR hwid[KS_INSTANCE_ID_CHARS];
    BOOL CurrentSelect;
    DataRangeSummary renderRange;
    DataRangeSummary captureRange;
    CKsAudFilter2* filter;
};

// The service name that marks this package's devices.
extern const WCHAR OwnDriverService[];

// An owning list of filters with the generic SetupAPI enumeration.
class CKsEnumFilters {
public:
    explicit CKsEnumFilters(HRESULT* result);
    virtual ~CKsEnumFilters();
    CKsEnumFilters(const CKsEnumFilters&) = delete;
    CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

    // Closes every open pin of every filter, then deletes the filters.
    virtual HRESULT DestroyLists();

    // filterType 1 CKsAudRenFilter, 2 CKsAudCapFilter, else CKsFilter; the interfaces of the
    // first category that are also (not removed) interfaces of every further category.
    HRESULT EnumFilters(ULONG filterType, const GUID* categories, ULONG categoryCount, BOOL enumeratePins,
                        BOOL enumerateNodes, BOOL instantiate);

    PtrList<CKsFilter>& GetFilters() { return m_filters; }

protected:
    PtrList<CKsFilter> m_filters;
};

class CDevInfo : public CKsEnumFilters {
public:
    explicit CDevInfo(HRESULT* result);
    ~CDevInfo() override;

    BOOL EnumFilters();
    BOOL makeActiveDeviceList();
    // SPDRP_DEVICEDESC in a new, terminated buffer the caller frees with KsHeapFree.
    BOOL getDeviceDesc(HDEVINFO set, PSP_DEVINFO_DATA device, LPWSTR* text);
    BOOL isOwnDriverService(HDEVINFO set, PSP_DEVINFO_DATA device);

    BOOL setCurrentSelectedByDeviceInstanceId(LPCWSTR instanceId);
    BOOL setCurrentSelectedByIndex(int index);
    BOOL setCurrentSelectedByHwid(LPCWSTR instanceId);
    CKsAudFilter2* getCurrentSelected() const { return m_current; }
    BOOL getCurrentSelectedIndex(int* index) const;
    ActiveDevice* getActiveDevice(int index);
    BOOL getCurrentSelectedDeviceInstanceId(LPWSTR buffer, ULONG capacity) const;
    BOOL findActiveDevice(LPCWSTR instanceId, BOOL* found, BOOL* selected) const;
    ActiveDevice* getCurrentSelectedActiveDevice();
    BOOL hasActiveDevices() const { return !m_devices.empty(); }
    BOOL setCurrentSelectedFirst();
    int getActiveDeviceCount() const { return (int)m_devices.size(); }

private:
    // A registry text property in a new buffer with a terminator of its own; the stored data
    // may lack one.
    static LPWSTR ReadTextProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property);
    CKsAudFilter2* OpenDevice(HDEVINFO set, LPCWSTR path, LPCWSTR description, PSP_DEVINFO_DATA device);
    void DumpEntry(const ActiveDevice& entry) const;

    CKsAudFilter2* m_current;
    std::vector<ActiveDevice> m_devices;
};
