#include "DevInfo.h"

#include <ksmedia.h>

#include <new>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

const WCHAR OwnDriverService[] = L"Aurvik_Tessivo";

namespace {

void DebugText(LPCWSTR text)
{
    OutputDebugStringW(text);
}

void DroppedDevice(int line)
{
    WCHAR text[160];
    swprintf(text, sizeof(text) / sizeof(text[0]), L"DevInfo.cpp(%d):error\n", line);
    OutputDebugStringW(text);
}

// The interface detail buffer: room for a device path of KS_DEVICE_PATH_CHARS characters.
const DWORD kDetailBytes =
    (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + KS_DEVICE_PATH_CHARS * sizeof(WCHAR));

void CopyCut(WCHAR* buffer, ULONG capacity, LPCWSTR text)
{
    ULONG i = 0;
    for (; text != NULL && text[i] != 0 && i + 1 < capacity; ++i) buffer[i] = text[i];
    for (; i < capacity; ++i) buffer[i] = 0;
}

void CloseFilterPins(CKsFilter* filter)
{
    PtrList<CKsPin>& pins = filter->GetPins();
    PtrListPosition position = pins.GetHeadPosition();
    CKsPin* pin = NULL;
    while (pins.GetNext(&position, &pin)) {
        pin->ClosePin();
    }
}

}  // namespace

// ---- CKsEnumFilters ----------------------------------------------------------------------

CKsEnumFilters::CKsEnumFilters(HRESULT* result)
{
    if (result != NULL) *result = S_OK;
}

CKsEnumFilters::~CKsEnumFilters()
{
    CKsEnumFilters::DestroyLists();
}

HRESULT CKsEnumFilters::DestroyLists()
{
    // Every pin is stopped and closed before any filter goes, so no open pin outlives its filter
    // handle however the filters are ordered.
    PtrListPosition position = m_filters.GetHeadPosition();
    CKsFilter* filter = NULL;
    while (m_filters.GetNext(&position, &filter)) {
        CloseFilterPins(filter);
    }
    while (m_filters.RemoveHead(&filter)) {
        delete filter;
    }
    return S_OK;
}

HRESULT CKsEnumFilters::EnumFilters(ULONG filterType, const GUID* categories, ULONG categoryCount,
                                    BOOL enumeratePins, BOOL enumerateNodes, BOOL instantiate)
{
    DestroyLists();
    if (categories == NULL || categoryCount == 0 || IsEqualGUID(categories[0], GUID_NULL)) {
        return E_FAIL;
    }
    HDEVINFO set = SetupDiGetClassDevsW(&categories[0], NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return E_FAIL;
    }
    HRESULT result = S_OK;
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof(iface);
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, NULL, &categories[0], index, &iface); ++index) {
        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_W)KsHeapAlloc(kDetailBytes);
        if (detail == NULL) {
            result = E_OUTOFMEMORY;
            break;
        }
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        BOOL usable = SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, kDetailBytes, NULL, NULL);
        for (ULONG c = 1; usable && c < categoryCount; ++c) {
            SP_DEVICE_INTERFACE_DATA alias;
            alias.cbSize = sizeof(alias);
            usable = SetupDiGetDeviceInterfaceAlias(set, &iface, &categories[c], &alias) && alias.Flags != 0 &&
                     (alias.Flags & SPINT_REMOVED) == 0;
        }
        if (usable) {
            HRESULT hr = S_OK;
            CKsFilter* filter = NULL;
            if (filterType == 1) {
                filter = new (std::nothrow) CKsAudRenFilter(detail->DevicePath, &hr);
            } else if (filterType == 2) {
                filter = new (std::nothrow) CKsAudCapFilter(detail->DevicePath, &hr);
            } else {
                filter = new (std::nothrow) CKsFilter(detail->DevicePath, &hr);
            }
            if (filter != NULL) {
                if (SUCCEEDED(hr) && (instantiate || enumeratePins || enumerateNodes)) hr = filter->Instantiate();
                if (SUCCEEDED(hr) && enumerateNodes) hr = filter->EnumerateNodes();
                if (SUCCEEDED(hr) && enumeratePins) hr = filter->EnumeratePins();
                if (FAILED(hr) || m_filters.AddTail(filter) == NULL) delete filter;
            }
        }
        KsHeapFree(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (SUCCEEDED(result) && m_filters.IsEmpty()) {
        result = E_FAIL;
    }
    return result;
}

// ---- CDevInfo ----------------------------------------------------------------------------

CDevInfo::CDevInfo(HRESULT* result) : CKsEnumFilters(result), m_current(NULL)
{
    DebugText(L"CDevInfo::CDevInfo Start.\n");
    m_devices.reserve(8);
}

CDevInfo::~CDevInfo()
{
    m_devices.clear();
    m_current = NULL;
}

LPWSTR CDevInfo::ReadTextProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property)
{
    DWORD type = 0;
    DWORD required = 0;
    SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, NULL, 0, &required);
    if (required == 0 || type != REG_SZ) {
        return NULL;
    }
    // Whole characters of the stored data, then a terminator of our own.
    const DWORD chars = required / (DWORD)sizeof(WCHAR);
    const SIZE_T bytes = ((SIZE_T)chars + 1) * sizeof(WCHAR);
    LPWSTR text = (LPWSTR)KsHeapAlloc(bytes);
    if (text == NULL) {
        return NULL;
    }
    memset(text, 0, bytes);
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, (PBYTE)text, chars * (DWORD)sizeof(WCHAR),
                                           NULL) ||
        type != REG_SZ) {
        KsHeapFree(text);
        return NULL;
    }
    text[chars] = 0;
    return text;
}

BOOL CDevInfo::getDeviceDesc(HDEVINFO set, PSP_DEVINFO_DATA device, LPWSTR* text)
{
    if (text == NULL) {
        return FALSE;
    }
    *text = ReadTextProperty(set, device, SPDRP_DEVICEDESC);
    return *text != NULL;
}

BOOL CDevInfo::isOwnDriverService(HDEVINFO set, PSP_DEVINFO_DATA device)
{
    LPWSTR service = ReadTextProperty(set, device, SPDRP_SERVICE);
    if (service == NULL) {
        return FALSE;
    }
    BOOL own = lstrcmpW(service, OwnDriverService) == 0;
    KsHeapFree(service);
    return own;
}

CKsAudFilter2* CDevInfo::OpenDevice(HDEVINFO set, LPCWSTR path, LPCWSTR description, PSP_DEVINFO_DATA device)
{
    HRESULT hr = S_OK;
    CKsAudFilter2* filter = new (std::nothrow) CKsAudFilter2(path, &hr);
    if (filter == NULL) {
        DroppedDevice(__LINE__);
        return NULL;
    }
    BOOL whole = filter->SetDevicePath(path);
    filter->SetFriendlyName(description);
    WCHAR instanceId[KS_INSTANCE_ID_CHARS];
    memset(instanceId, 0, sizeof(instanceId));
    bool kept = SUCCEEDED(hr) && whole && SUCCEEDED(filter->Instantiate()) && SUCCEEDED(filter->EnumeratePins()) &&
                (!filter->GetRenderSinkPins().IsEmpty() || !filter->GetCaptureSinkPins().IsEmpty()) &&
                SetupDiGetDeviceInstanceIdW(set, device, instanceId, KS_INSTANCE_ID_CHARS, NULL) &&
                filter->SetDeviceInstanceId(instanceId) && m_filters.AddTail(filter) != NULL;
    if (!kept) {
        DroppedDevice(__LINE__);
        delete filter;
        return NULL;
    }
    return filter;
}

BOOL CDevInfo::EnumFilters()
{
    DebugText(L"CDevInfo::EnumFilters() Start.\n");
    DestroyLists();
    m_current = NULL;
    HRESULT result = S_OK;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        result = E_FAIL;
    } else {
        SP_DEVICE_INTERFACE_DATA iface;
        iface.cbSize = sizeof(iface);
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, index, &iface); ++index) {
            PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail =
                (PSP_DEVICE_INTERFACE_DETAIL_DATA_W)KsHeapAlloc(kDetailBytes);
            if (detail == NULL) {
                result = E_OUTOFMEMORY;
                break;
            }
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            SP_DEVINFO_DATA device;
            memset(&device, 0, sizeof(device));
            device.cbSize = sizeof(device);
            LPWSTR description = NULL;
            if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, kDetailBytes, NULL, &device) ||
                !isOwnDriverService(set, &device)) {
                DroppedDevice(__LINE__);
            } else if (!getDeviceDesc(set, &device, &description)) {
                DroppedDevice(__LINE__);
            } else {
                OpenDevice(set, detail->DevicePath, description, &device);
            }
            KsHeapFree(description);
            KsHeapFree(detail);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    if (SUCCEEDED(result) && m_filters.IsEmpty()) {
        result = E_FAIL;
    }
    BOOL ok = SUCCEEDED(result);
    DebugText(ok ? L"CDevInfo::EnumFilters() Return. [TRUE]\n" : L"CDevInfo::EnumFilters() Return. [FALSE]\n");
    return ok;
}

void CDevInfo::DumpEntry(const ActiveDevice& entry) const
{
    WCHAR text[400];
    const size_t n = sizeof(text) / sizeof(text[0]);
    swprintf(text, n, L"devName: %ls\n", entry.devName);
    OutputDebugStringW(text);
    swprintf(text, n, L"hwid: %ls\n", entry.hwid);
    OutputDebugStringW(text);
    const DataRangeSummary& r = entry.renderRange;
    swprintf(text, n, L"renderRange: %lu ch / %lu - %lu bit / %lu - %lu Hz\n", (unsigned long)r.MaximumChannels,
             (unsigned long)r.MinimumBitsPerSample, (unsigned long)r.MaximumBitsPerSample,
             (unsigned long)r.MinimumSampleFrequency, (unsigned long)r.MaximumSampleFrequency);
    OutputDebugStringW(text);
    const DataRangeSummary& c = entry.captureRange;
    swprintf(text, n, L"captureRange: %lu ch / %lu - %lu bit / %lu - %lu Hz\n", (unsigned long)c.MaximumChannels,
             (unsigned long)c.MinimumBitsPerSample, (unsigned long)c.MaximumBitsPerSample,
             (unsigned long)c.MinimumSampleFrequency, (unsigned long)c.MaximumSampleFrequency);
    OutputDebugStringW(text);
    OutputDebugStringW(entry.CurrentSelect ? L"CurrentSelect: TRUE\n" : L"CurrentSelect: FALSE\n");
}

namespace {

void SummaryFrom(const KSDATARANGE_AUDIO& range, DataRangeSummary* summary)
{
    summary->MaximumChannels = range.MaximumChannels;
    summary->MinimumBitsPerSample = range.MinimumBitsPerSample;
    summary->MaximumBitsPerSample = range.MaximumBitsPerSample;
    summary->MinimumSampleFrequency = range.MinimumSampleFrequency;
    summary->MaximumSampleFrequency = range.MaximumSampleFrequency;
}

}  // namespace

BOOL CDevInfo::makeActiveDeviceList()
{
    m_devices.clear();
    EnumFilters();
    OutputDebugStringW(L"<makeActiveDeviceList dump>\n");
    PtrListPosition position = m_filters.GetHeadPosition();
    CKsFilter* filter = NULL;
    while (m_filters.GetNext(&position, &filter)) {
        CKsAudFilter2* audio = static_cast<CKsAudFilter2*>(filter);
        ActiveDevice entry;
        memset(&entry, 0, sizeof(entry));
        CopyCut(entry.devName, ACTIVE_DEVICE_NAME_CHARS, audio->GetFriendlyName());
        CopyCut(entry.hwid, KS_INSTANCE_ID_CHARS, audio->GetDeviceInstanceId());
        KSDATARANGE_AUDIO range;
        if (audio->GetDataRangeSummary(0, &range)) SummaryFrom(range, &entry.renderRange);
        if (audio->GetDataRangeSummary(1, &range)) SummaryFrom(range, &entry.captureRange);
        entry.CurrentSelect = FALSE;
        entry.filter = audio;
        m_devices.push_back(entry);
        DumpEntry(entry);
    }
    OutputDebugStringW(L"</makeActiveDeviceList dump>\n");
    return TRUE;
}

BOOL CDevInfo::setCurrentSelectedByDeviceInstanceId(LPCWSTR instanceId)
{
    if (instanceId == NULL || m_filters.IsEmpty()) {
        DebugText(L"CDevInfo::setCurrentSelectedByDeviceInstanceId() / bad parameter\n");
        return FALSE;
    }
    CKsAudFilter2* match = NULL;
    PtrListPosition position = m_filters.GetHeadPosition();
    CKsFilter* filter = NULL;
    while (match == NULL && m_filters.GetNext(&position, &filter)) {
        CKsAudFilter2* audio = static_cast<CKsAudFilter2*>(filter);
        if (lstrcmpiW(audio->GetDeviceInstanceId(), instanceId) == 0) match = audio;
    }
    for (ActiveDevice& entry : m_devices) {
        entry.CurrentSelect = match != NULL && lstrcmpiW(entry.hwid, instanceId) == 0;
    }
    if (match == NULL) {
        return FALSE;  // the previous current filter stays
    }
    m_current = match;
    return TRUE;
}

BOOL CDevInfo::setCurrentSelectedByIndex(int index)
{
    if (index < 0 || index >= (int)m_devices.size()) {
        return FALSE;
    }
    WCHAR id[KS_INSTANCE_ID_CHARS];
    memcpy(id, m_devices[index].hwid, sizeof(id));
    return setCurrentSelectedByDeviceInstanceId(id);
}

BOOL CDevInfo::setCurrentSelectedByHwid(LPCWSTR instanceId)
{
    if (instanceId == NULL) {
        return FALSE;
    }
    for (size_t i = 0; i < m_devices.size(); ++i) {
        if (wcscmp(m_devices[i].hwid, instanceId) == 0) {
            return setCurrentSelectedByIndex((int)i);
        }
    }
    return FALSE;
}

BOOL CDevInfo::getCurrentSelectedIndex(int* index) const
{
    for (size_t i = 0; i < m_devices.size(); ++i) {
        if (m_devices[i].CurrentSelect) {
            if (index != NULL) *index = (int)i;
            return TRUE;
        }
    }
    return FALSE;
}

ActiveDevice* CDevInfo::getActiveDevice(int index)
{
    if (index < 0 || index >= (int)m_devices.size()) {
        return NULL;
    }
    return &m_devices[index];
}

BOOL CDevInfo::getCurrentSelectedDeviceInstanceId(LPWSTR buffer, ULONG capacity) const
{
    if (buffer == NULL || capacity == 0) {
        return FALSE;
    }
    int index = 0;
    if (!getCurrentSelectedIndex(&index)) {
        return FALSE;
    }
    CopyCut(buffer, capacity, m_devices[index].hwid);
    return wcslen(m_devices[index].hwid) < capacity;
}

BOOL CDevInfo::findActiveDevice(LPCWSTR instanceId, BOOL* found, BOOL* selected) const
{
    if (found != NULL) *found = FALSE;
    if (selected != NULL) *selected = FALSE;
    if (instanceId == NULL) {
        return FALSE;
    }
    for (const ActiveDevice& entry : m_devices) {
        if (wcscmp(entry.hwid, instanceId) == 0) {
            if (found != NULL) *found = TRUE;
            if (selected != NULL) *selected = entry.CurrentSelect;
            return TRUE;
        }
    }
    return FALSE;
}

ActiveDevice* CDevInfo::getCurrentSelectedActiveDevice()
{
    int index = 0;
    return getCurrentSelectedIndex(&index) ? &m_devices[index] : NULL;
}

BOOL CDevInfo::setCurrentSelectedFirst()
{
    CKsFilter* first = NULL;
    if (!m_filters.GetHead(&first)) {
        m_current = NULL;
        return FALSE;
    }
    m_current = static_cast<CKsAudFilter2*>(first);
    return TRUE;
}
