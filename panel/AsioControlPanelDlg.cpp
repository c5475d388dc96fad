// The control panel's main dialog.
#include "AsioControlPanelDlg.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>

#include <dbt.h>
#include <ksmedia.h>

#include "AsioControlPanel.h"
#include "BufferSizeRule.h"
#include "NamedObjects.h"
#include "RateTableData.h"
#include "RateTables.h"
#include "StdRegTable.h"

namespace {

// The version text: three lines, each ending in CR LF.
void FormatVersionText(WCHAR* text, size_t capacity)
{
    swprintf(text, capacity, L"%ls\r\nVersion %ls  built %02d/%02d/%04d\r\n%ls\r\n", PanelWindowTitle, L"1.0.0.4663", 8, 8,
             2016, L"ASIO Technology by Steinberg Media Technologies GmbH");
}

constexpr ULONG kSelectedChars = 201;   // `selected` is read into this many characters

// A device name as the list and the group box show it: "&" doubled, so it is not a prefix.
void DoubleAmpersands(LPCWSTR name, WCHAR* out, size_t capacity)
{
    size_t n = 0;
    // The bound keeps two slots free for a doubled "&" and one for the NUL: with a capacity of 5
    // the loop still runs at n = 2, an "&" there fills slots 2 and 3, and the NUL goes to slot 4.
    // A name that is too long is cut, never between the two halves of a pair.
    for (LPCWSTR p = name; *p != L'\0' && n + 2 < capacity; ++p) {
        out[n++] = *p;
        if (*p == L'&') out[n++] = L'&';
    }
    out[n] = L'\0';
}

// The thread gets the dialog itself as its parameter, so the dialog has to outlive it;
// CloseNamedObjects waits for the thread's end before the dialog goes away.
DWORD WINAPI DriverRecoveryThreadProc(LPVOID parameter)
{
    static_cast<CAsioControlPanelDlg*>(parameter)->DriverRecoveryThread();
    return 0;
}

}  // namespace

// Paints one row. An empty list still gets draw requests for its focus, with item id -1, hence the
// early return. The active row is looked up through a pointer into the dialog at every draw, so
// after a change of that index an Invalidate is enough to move the heavy font.
void CAsioListBox::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    if (GetCount() == 0 || static_cast<int>(lpDrawItemStruct->itemID) < 0) return;
    HDC dc = lpDrawItemStruct->hDC;
    const int row = static_cast<int>(lpDrawItemStruct->itemID);
    const int length = GetTextLen(row);
    if (length < 0) return;
    std::vector<WCHAR> text(static_cast<size_t>(length) + 1, L'\0');
    GetText(row, text.data());
    const COLORREF oldText = GetTextColor(dc);
    const COLORREF oldBack = GetBkColor(dc);
    if (lpDrawItemStruct->itemState & ODS_SELECTED) {
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        SetBkColor(dc, GetSysColor(COLOR_HIGHLIGHT));
        FillRect(dc, &lpDrawItemStruct->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
    } else {
        HBRUSH back = CreateSolidBrush(oldBack);
        FillRect(dc, &lpDrawItemStruct->rcItem, back);
        DeleteObject(back);
    }
    if (lpDrawItemStruct->itemState & ODS_FOCUS) DrawFocusRect(dc, &lpDrawItemStruct->rcItem);
    HFONT heavy = NULL;
    HGDIOBJ previous = NULL;
    if (m_pActiveIndex != nullptr && *m_pActiveIndex >= 0 && *m_pActiveIndex == row) {
        LOGFONTW lf{};
        GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof(lf), &lf);
        lf.lfWeight = FW_HEAVY;
        heavy = CreateFontIndirectW(&lf);
        previous = SelectObject(dc, heavy);
    }
    RECT rc = lpDrawItemStruct->rcItem;
    // DT_NOPREFIX is not given, so DrawTextW takes "&&" as one visible "&". This relies on the
    // rows having been added with their ampersands doubled.
    DrawTextW(dc, text.data(), -1, &rc, DT_SINGLELINE | DT_VCENTER);
    // The old font goes back first, because a font must not be deleted while it is selected into a
    // device context.
    if (heavy != NULL) {
        SelectObject(dc, previous);
        DeleteObject(heavy);
    }
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBack);
}

BEGIN_MESSAGE_MAP(CAsioControlPanelDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_HSCROLL()
ON_LBN_SELCHANGE(IDC_DEVICE_LIST, OnSelchangeDeviceList)
ON_CBN_SELCHANGE(IDC_SAMPLE_RATE, OnSelchangeSampleRate)
ON_MESSAGE(WM_APP, OnAppNotify)
ON_WM_DEVICECHANGE()
ON_MESSAGE(WM_DESTROY, OnDestroyMessage)
END_MESSAGE_MAP()

CAsioControlPanelDlg::CAsioControlPanelDlg(CWnd* pParent) : CDialog(IDD_ASIOCONTROLPANEL_DIALOG, pParent)
{
    m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIconW(IDR_MAINFRAME) : NULL;
    // The list box shares the dialog's own index rather than a copy of it.
    m_deviceList.m_pActiveIndex = &m_activeIndex;
    LoadLogo();
}

// Decodes the PNG resource through a memory stream. The stream needs a movable global block, so
// the resource is copied into one; FALSE at its creation leaves the block owned here, and it is
// freed after the stream is released. On any failure m_logo stays empty and OnPaint leaves the
// logo out.
void CAsioControlPanelDlg::LoadLogo()
{
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDB_LOGO), L"PNG");
    if (found == NULL) return;
    const DWORD size = SizeofResource(instance, found);
    const void* data = LockResource(LoadResource(instance, found));
    if (data == nullptr || size == 0) return;
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (copy == NULL) return;
    void* bytes = GlobalLock(copy);
    if (bytes != nullptr) {
        memcpy(bytes, data, size);
        GlobalUnlock(copy);
        IStream* stream = nullptr;
        if (SUCCEEDED(CreateStreamOnHGlobal(copy, FALSE, &stream))) {
            m_logo.Load(stream);
            stream->Release();
        }
    }
    GlobalFree(copy);
    if (m_logo.IsNull() || m_logo.GetBPP() != 32) return;
    // AlphaBlend takes premultiplied colours.
    for (int y = 0; y < m_logo.GetHeight(); ++y) {
        for (int x = 0; x < m_logo.GetWidth(); ++x) {
            BYTE* pixel = static_cast<BYTE*>(m_logo.GetPixelAddress(x, y));
            const UINT alpha = pixel[3];
            if (alpha == 255) continue;
            // Scales with rounding: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100, and
            // alpha 0 gives 0. Opaque pixels would come out unchanged and are skipped above.
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<BYTE>((pixel[c] * alpha + 127) / 255);
        }
    }
}

// The busy event is closed here and not in CloseNamedObjects, because RecoverDriver may still
// reset it until the recovery thread has ended. By now that thread is gone, so the device list can
// be deleted without its lock.
CAsioControlPanelDlg::~CAsioControlPanelDlg()
{
    if (m_hDriverBusyEvent != NULL) CloseHandle(m_hDriverBusyEvent);
    delete m_pDevices;
}

void CAsioControlPanelDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BUFFER_SLIDER, m_slider);
    DDX_Control(pDX, IDC_SAMPLE_RATE, m_sampleRates);
    DDX_Control(pDX, IDC_BIT_DEPTH, m_bitDepths);
    DDX_Control(pDX, IDC_DEVICE_LIST, m_deviceList);
}

BOOL CAsioControlPanelDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    SetWindowTextW(PanelWindowTitle);
    WCHAR version[256] = {};
    FormatVersionText(version, sizeof(version) / sizeof(version[0]));
    // A missing busy event only means that choosing a device is never held back.
    m_hDriverBusyEvent = CreateEventW(NULL, TRUE, FALSE, DriverBusyEventName);
    // A partial set of objects is fine for CloseNamedObjects, which skips what is NULL. EndDialog
    // makes DoModal return once this handler is done.
    if (!CreateNamedObjects()) {
        CloseNamedObjects();
        EndDialog(0);
        return TRUE;
    }
    SetDlgItemTextW(m_hWnd, IDC_VERSION_TEXT, version);
    // The slider position is the stored index itself, so the range has to end one below
    // BUFFER_SIZE_INDEX_LIMIT.
    m_slider.SetRange(0, 62, TRUE);
    RefreshDeviceList();
    // Asks for arrival and removal messages of audio device interfaces; they come in through
    // OnDeviceChange.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_AUDIO;
    m_hDeviceNotify = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    m_watcher.SetOwner(m_hWnd);
    m_watcher.Start();
    // What others wrote between the list's reading and the watcher's start is taken as a change.
    // Its handling also runs the recovery's first check, which so comes after the device list is
    // built (DSD off goes to an entry of it) and while the watcher hears what the repair writes.
    PostMessageW(WM_APP, 0, 0);
    return TRUE;
}

// Stops at the first failure and leaves what was already made to CloseNamedObjects. The thread is
// created last, because it waits on the other handles from its first moment.
BOOL CAsioControlPanelDlg::CreateNamedObjects()
{
    m_hDeviceAccessMutex = CreateSharedMutex(DeviceAccessMutexName);
    if (m_hDeviceAccessMutex == NULL) return FALSE;
    m_hDriverRunMutex = CreateSharedMutex(DriverRunMutexName);
    if (m_hDriverRunMutex == NULL) return FALSE;
    // Manual reset, so that the request to quit stays visible to whichever of the thread's two
    // waits comes next.
    m_hPanelQuitEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (m_hPanelQuitEvent == NULL) return FALSE;
    // Auto reset: several requests before the thread wakes merge into one, which loses nothing,
    // since the thread reads the stored state afresh each time.
    m_hPanelWorkEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_hPanelWorkEvent == NULL) return FALSE;
    m_hListLock = CreateMutexW(NULL, FALSE, NULL);
    if (m_hListLock == NULL) return FALSE;
    m_hRecoveryThread = CreateThread(NULL, 0, DriverRecoveryThreadProc, this, 0, NULL);
    return m_hRecoveryThread != NULL;
}

// Waits for work, then looks at the stored `active` value. While it is set, the thread blocks on
// the run mutex, which a living driver object holds; getting it means that the driver has ended.
// If `active` was cleared by then, the end was a normal one and nothing is repaired.
void CAsioControlPanelDlg::DriverRecoveryThread()
{
    for (;;) {
        // The quit event comes first in both arrays: when both objects are signalled, the wait
        // reports the lowest index, so quitting wins.
        const HANDLE work[2] = {m_hPanelQuitEvent, m_hPanelWorkEvent};
        const DWORD woke = WaitForMultipleObjects(2, work, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) return;
        if (woke != WAIT_OBJECT_0 + 1) {
            OutputDebugStringW(L"KPVASIOCPL: recovery wait failed\n");
            continue;
        }
        ULONG active = 0;
        if (ReadStdRegValue(StdRegIdActive, &active, sizeof(active)) != 0 || active == 0) continue;
        const HANDLE run[2] = {m_hPanelQuitEvent, m_hDriverRunMutex};
        const DWORD got = WaitForMultipleObjects(2, run, FALSE, INFINITE);
        if (got == WAIT_OBJECT_0) return;
        // An abandoned mutex, left by an owner that ended without releasing it, still passes to
        // this thread. It counts as acquired and is the typical sign of a crashed host.
        if (got != WAIT_OBJECT_0 + 1 && got != WAIT_ABANDONED_0 + 1) {
            OutputDebugStringW(L"KPVASIOCPL: waiting for the driver failed\n");
            continue;
        }
        // Still active with the mutex ours: its owner ended without clearing it.
        if (ReadStdRegValue(StdRegIdActive, &active, sizeof(active)) == 0 && active != 0) RecoverDriver();
        // Given back whether or not there was something to repair; a driver object that starts
        // later needs this mutex.
        ReleaseMutex(m_hDriverRunMutex);
    }
}

// Undoes what a driver left behind when it ended while active. The caller holds the run mutex, so
// no driver starts up in the middle. `active` is cleared last: if the panel ends before that, the
// next check repeats the repair, and a rate already brought back to PCM is left alone then.
void CAsioControlPanelDlg::RecoverDriver()
{
    ULONG rate = 0;
    if (ReadStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate)) == 0 && IsSupportedDsdRate(rate)) {
        // For example 2822400 / 32 = 88200 and 5644800 / 32 = 176400.
        rate /= 32;   // the PCM rate that carries it
        WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
    }
    // DSD off for the device that streamed (the stored `selected`), found under the list's lock
    // so that a rebuild on the dialog's thread cannot pull it away.
    WCHAR selected[kSelectedChars];
    ReadSelected(selected);
    WaitForSingleObject(m_hListLock, INFINITE);
    for (int i = 0; m_pDevices != nullptr && i < m_pDevices->getActiveDeviceCount(); ++i) {
        ActiveDevice* entry = m_pDevices->getActiveDevice(i);
        if (entry == nullptr || entry->filter == nullptr || wcscmp(entry->hwid, selected) != 0) continue;
        USHORT mode = 0;   // PCM
        // The mode goes in the value buffer, unlike the sampling rate in SetSampleRate, which goes
        // as instance data.
        const HRESULT hr =
            entry->filter->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE, &mode, sizeof(mode));
        if (FAILED(hr)) {
            WCHAR text[64];
            swprintf(text, 64, L"KPVASIOCPL: DSD off failed 0x%08X\n", static_cast<unsigned>(hr));
            OutputDebugStringW(text);
        }
        break;
    }
    ReleaseMutex(m_hListLock);
    // The dead host's busy flag (the event lives on through the panel's own handle), cleared
    // before `active` is: whoever sees the driver inactive sees it not busy either.
    if (m_hDriverBusyEvent != NULL) ResetEvent(m_hDriverBusyEvent);
    const ULONG inactive = 0;
    WriteStdRegValue(StdRegIdActive, &inactive, sizeof(inactive));
}

// Ends the recovery thread before closing the handles it waits on. The caller must not hold
// m_hListLock, since RecoverDriver may be waiting for it and the wait for the thread has no limit.
// Each handle is set to NULL, so a second call does nothing.
void CAsioControlPanelDlg::CloseNamedObjects()
{
    if (m_hRecoveryThread != NULL) {
        SetEvent(m_hPanelQuitEvent);
        WaitForSingleObject(m_hRecoveryThread, INFINITE);
        CloseHandle(m_hRecoveryThread);
        m_hRecoveryThread = NULL;
    }
    for (HANDLE* h : {&m_hDeviceAccessMutex, &m_hPanelWorkEvent, &m_hPanelQuitEvent, &m_hDriverRunMutex, &m_hListLock}) {
        if (*h != NULL) CloseHandle(*h);
        *h = NULL;
    }
}

// The buffer must hold kSelectedChars characters. The value is stored without its NUL, so the
// buffer is zeroed first and at most 200 characters are asked for, which keeps the last one for
// the terminator.
void CAsioControlPanelDlg::ReadSelected(WCHAR* buffer)
{
    memset(buffer, 0, kSelectedChars * sizeof(WCHAR));
    ReadStdRegValue(StdRegIdSelected, buffer, static_cast<ULONG>((kSelectedChars - 1) * sizeof(WCHAR)));
    buffer[kSelectedChars - 1] = L'\0';
}

// Makes the shown device the active one. It needs a device list and a valid m_selIndex, which the
// callers check. The id is written before the notification, so that whoever is woken by it reads
// the new device.
void CAsioControlPanelDlg::StoreSelected()
{
    WCHAR id[kSelectedChars] = {};
    m_pDevices->setCurrentSelectedByIndex(m_selIndex);
    m_pDevices->getCurrentSelectedDeviceInstanceId(id, kSelectedChars);
    WriteStdRegValue(StdRegIdSelected, id, static_cast<ULONG>(wcslen(id) * sizeof(WCHAR)));   // no terminator
    NotifySettingsChanged();
    m_activeIndex = m_selIndex;
}

// Rebuilds the device list and the list box together, so a row number is also an index into
// m_pDevices. When the shared mutex cannot be had, the old list stays as it is.
void CAsioControlPanelDlg::RefreshDeviceList()
{
    if (!WaitSharedMutex(m_hDeviceAccessMutex)) return;
    WaitForSingleObject(m_hListLock, INFINITE);   // the recovery thread reads the list too
    if (m_pDevices == nullptr) {
        HRESULT hr = S_OK;
        m_pDevices = new CDevInfo(&hr);
    }
    m_pDevices->makeActiveDeviceList();
    // The rows can be read without the lock from here on: the list is rebuilt only in this method,
    // on the dialog's thread.
    ReleaseMutex(m_hListLock);
    ReleaseMutex(m_hDeviceAccessMutex);
    m_deviceList.ResetContent();
    for (int i = 0; i < m_pDevices->getActiveDeviceCount(); ++i) {
        WCHAR shown[2 * ACTIVE_DEVICE_NAME_CHARS + 1] = {};
        DoubleAmpersands(m_pDevices->getActiveDevice(i)->devName, shown, sizeof(shown) / sizeof(shown[0]));
        m_deviceList.AddString(shown);
    }
    WCHAR selected[kSelectedChars];
    ReadSelected(selected);
    // Without a match for the stored id no row is active, and row 0 is selected below;
    // SelectDevice then stores that device unless the driver is busy. With an empty list, row 0 is
    // out of range and nothing is selected.
    int active = -1;
    if (m_pDevices->setCurrentSelectedByHwid(selected) && m_pDevices->getCurrentSelectedIndex(&active))
        m_activeIndex = active;
    else
        m_activeIndex = -1;
    m_selIndex = -1;
    SelectDevice(m_activeIndex != -1 ? m_activeIndex : 0);
}

// Shows a row's device and, unless the driver streams, makes it the active one too. m_selIndex is
// the row shown and m_activeIndex the row of the stored device; the two differ when a row is
// chosen during streaming.
void CAsioControlPanelDlg::SelectDevice(int index)
{
    if (index < 0 || index >= m_deviceList.GetCount()) {
        m_selIndex = -1;
        m_deviceList.SetCurSel(-1);
        SetDlgItemTextW(m_hWnd, IDC_SETTING_GROUP, L"Setting");
        m_activeIndex = -1;
    } else {
        if (m_deviceList.GetCurSel() != index) m_deviceList.SetCurSel(index);
        m_selIndex = index;
        std::vector<WCHAR> text(static_cast<size_t>(m_deviceList.GetTextLen(index)) + 1, L'\0');
        m_deviceList.GetText(index, text.data());
        SetDlgItemTextW(m_hWnd, IDC_SETTING_GROUP, text.data());
        // While the ASIO driver streams, another row only shows that device.
        const BOOL busy = m_hDriverBusyEvent != NULL && WaitForSingleObject(m_hDriverBusyEvent, 0) == WAIT_OBJECT_0;
        if (!busy && m_selIndex != m_activeIndex) StoreSelected();
    }
    m_deviceList.Invalidate();
    // The rate comes first, because filling its list sets m_currentRate, from which the buffer
    // text is computed.
    RefreshSampleRate();
    RefreshBufferSize();
}

// Asks the shown device, which need not be the active one. Without a filter it returns FALSE and
// leaves the caller's record untouched.
BOOL CAsioControlPanelDlg::GetDeviceRateInfo(DeviceRateInfo* info)
{
    ActiveDevice* entry = m_pDevices != nullptr ? m_pDevices->getActiveDevice(m_selIndex) : nullptr;
    if (entry == nullptr || entry->filter == nullptr) return FALSE;
    *info = DeviceRateInfo{};
    return SUCCEEDED(entry->filter->GetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, info,
                                                      sizeof(*info)));
}

void CAsioControlPanelDlg::RefreshSampleRate()
{
    const BOOL locked = WaitSharedMutex(m_hDeviceAccessMutex);
    DeviceRateInfo info{};
    BOOL editable = FALSE, apply = FALSE;
    ULONG stored = 0;
    DeviceRateInfo device{};
    if (m_selIndex >= 0 && locked && GetDeviceRateInfo(&device)) {
        const ULONG current = device.DefaultRate;
        // An unreadable stored rate is taken as the device's own.
        if (ReadStdRegValue(StdRegIdSamplingRate, &stored, sizeof(stored)) != 0) stored = current;
        // With the device at 48000 Hz, a row that is not active shows 48000 and can be changed. On
        // the active row a stored 2822400 is shown but locked, a stored 48000 can be changed, and
        // a stored 44100 is shown and then set on the device. If the device reports 0, the stored
        // rate is shown, locked.
        ULONG shown = current;
        if (current == 0) {
            shown = stored;
        } else if (!IsActiveSelection()) {
            editable = TRUE;
        } else if (IsSupportedDsdRate(stored)) {
            shown = stored;   // DSD is running
        } else if (stored == current) {
            editable = TRUE;
        } else {
            shown = stored;
            editable = TRUE;
            apply = TRUE;
        }
        info = device;
        info.DefaultRate = shown;
    }
    // Without a device the record is all zeros; no table row has the rate 0, so the list ends up
    // empty and disabled.
    FillSampleRateList(info, editable);
    // Set only after the list is filled, since SetSampleRate ends by looking the rate up among the
    // offered ones. It takes the device mutex a second time, which the owning thread may do as
    // long as each take has its own release.
    if (apply) SetSampleRate(stored, FALSE);
    if (locked) ReleaseMutex(m_hDeviceAccessMutex);
}

void CAsioControlPanelDlg::FillSampleRateList(const DeviceRateInfo& info, BOOL editable)
{
    // The minimum has to match a table row exactly; otherwise no PCM rate is offered. A device
    // from 44100 to 96000 Hz gets 44100, 48000, 88200 and 96000.
    size_t first = PCM_RATE_COUNT;
    for (size_t i = 0; i < PCM_RATE_COUNT; ++i) {
        if (PcmRateTable[i].rate == info.MinimumRate) {
            first = i;
            break;
        }
    }
    m_sampleRates.ResetContent();
    m_offeredRateCount = 0;
    for (size_t i = first; i < PCM_RATE_COUNT && PcmRateTable[i].rate <= info.MaximumRate; ++i) {
        m_offeredRates[m_offeredRateCount++] = PcmRateTable[i].rate;
        m_sampleRates.AddString(PcmRateTable[i].name);
    }
    // DSD rates are listed only while the box is locked, so they can be shown but not picked. With
    // them, m_offeredRates takes up to 11 + 4 = 15 entries.
    if (info.DsdNativeSupported && !editable) {
        for (size_t i = 0; i < DSD_RATE_COUNT; ++i) {
            m_offeredRates[m_offeredRateCount++] = DsdRateTable[i].rate;
            m_sampleRates.AddString(DsdRateTable[i].name);
        }
    }
    if (m_offeredRateCount > 0) SelectSampleRateItem(info.DefaultRate);
    const BOOL enable = m_offeredRateCount >= 2 && editable;
    m_sampleRates.EnableWindow(enable);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_SAMPLE_RATE_LABEL), enable);
}

// Takes over the rate and selects its row. A position equal to the number of offered rates means
// that the rate is not among them.
void CAsioControlPanelDlg::SelectSampleRateItem(ULONG rate)
{
    m_currentRate = rate;
    m_ratePosition = static_cast<int>(m_offeredRateCount);
    for (ULONG i = 0; i < m_offeredRateCount; ++i) {
        if (m_offeredRates[i] == rate) {
            m_ratePosition = static_cast<int>(i);
            break;
        }
    }
    if (m_ratePosition < static_cast<int>(m_offeredRateCount)) {
        m_sampleRates.SetCurSel(m_ratePosition);
    } else if (m_offeredRateCount > 0 && !m_inRateFallback) {
        // Not offered: the first offered rate instead, once; a first rate that cannot be set
        // does not bring us back here without end.
        m_inRateFallback = TRUE;
        SetSampleRate(m_offeredRates[0], TRUE);
        m_inRateFallback = FALSE;
    }
}

// For the active device the rate is stored first and then sent to the device. If a device at 48000
// refuses 96000, its own rate is read back, stored over the 96000 and selected again. With
// noFallback this correction is left out, and the requested rate stays stored and selected.
void CAsioControlPanelDlg::SetSampleRate(ULONG rate, BOOL noFallback)
{
    if (!WaitSharedMutex(m_hDeviceAccessMutex)) {
        // Shown as it was; no new attempt from here, which could come back without end.
        m_ratePosition = static_cast<int>(m_offeredRateCount);
        for (ULONG i = 0; i < m_offeredRateCount; ++i) {
            if (m_offeredRates[i] != m_currentRate) continue;
            m_ratePosition = static_cast<int>(i);
            m_sampleRates.SetCurSel(m_ratePosition);
            break;
        }
        return;
    }
    auto storeRate = [&](ULONG value) {
        ULONG stored = 0;
        // An unchanged rate causes neither a write nor a notification.
        if (ReadStdRegValue(StdRegIdSamplingRate, &stored, sizeof(stored)) == 0 && stored == value) return;
        WriteStdRegValue(StdRegIdSamplingRate, &value, sizeof(value));
        NotifySettingsChanged();
        m_currentRate = value;
        RefreshBufferSize();
    };
    if (IsActiveSelection()) storeRate(rate);
    ActiveDevice* entry = m_pDevices != nullptr ? m_pDevices->getActiveDevice(m_selIndex) : nullptr;
    if (m_selIndex >= 0 && entry != nullptr && entry->filter != nullptr) {
        ULONG requested = rate;
        // The rate travels as instance data behind the property header, so the value buffer is
        // empty.
        const HRESULT hr = entry->filter->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE,
                                                            nullptr, 0, &requested, sizeof(requested));
        if (FAILED(hr) && !noFallback) {
            DeviceRateInfo info{};
            rate = GetDeviceRateInfo(&info) && info.DefaultRate != 0 ? info.DefaultRate : m_currentRate;
            if (IsActiveSelection()) storeRate(rate);
        }
    } else {
        rate = m_currentRate;
    }
    ReleaseMutex(m_hDeviceAccessMutex);
    SelectSampleRateItem(rate);
}

void CAsioControlPanelDlg::OnSelchangeSampleRate()
{
    const BOOL wasEnabled = m_sampleRates.IsWindowEnabled();
    m_sampleRates.EnableWindow(FALSE);
    const int row = m_sampleRates.GetCurSel();
    // A row outside the offered rates changes nothing.
    if (row >= 0 && row < static_cast<int>(m_offeredRateCount)) SetSampleRate(m_offeredRates[row], FALSE);
    // Input given while the device switched rates is discarded.
    MSG msg;
    BOOL removed = TRUE;
    // Repeats until one pass finds neither keys nor mouse messages, as new ones can arrive while
    // the others are being removed.
    while (removed) {
        removed = FALSE;
        while (PeekMessageW(&msg, m_hWnd, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) removed = TRUE;
        while (PeekMessageW(&msg, m_hWnd, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) removed = TRUE;
    }
    m_sampleRates.EnableWindow(wasEnabled);
    m_sampleRates.SetFocus();
}

// Follows a change of the stored device made elsewhere. If that device is listed, only the active
// mark moves and the shown row stays. If it is not, the shown device is stored in its place. A
// filled list box also means that m_pDevices exists.
void CAsioControlPanelDlg::SyncActiveDevice()
{
    if (m_deviceList.GetCount() == 0) return;
    WCHAR selected[kSelectedChars];
    ReadSelected(selected);
    const int previous = m_activeIndex;
    BOOL found = FALSE, current = FALSE;
    m_pDevices->findActiveDevice(selected, &found, &current);
    if (found) {
        int active = -1;
        m_pDevices->setCurrentSelectedByHwid(selected);
        if (m_pDevices->getCurrentSelectedIndex(&active)) m_activeIndex = active;
    } else if (m_selIndex >= 0) {
        StoreSelected();
    }
    if (m_activeIndex != previous) m_deviceList.Invalidate();
}

void CAsioControlPanelDlg::OnSelchangeDeviceList()
{
    SelectDevice(m_deviceList.GetCurSel());
}

// Only the thumb message carries the position in nPos; for the line, page and end messages it is
// read from the slider. Drag tracking is ignored, so a drag writes the setting once, when the
// thumb is released.
void CAsioControlPanelDlg::OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar)
{
    switch (nSBCode) {
    case TB_LINEUP:
    case TB_LINEDOWN:
    case TB_PAGEUP:
    case TB_PAGEDOWN:
    case TB_TOP:
    case TB_BOTTOM: SetBufferSizeIndex(static_cast<ULONG>(m_slider.GetPos())); break;
    case TB_THUMBPOSITION: SetBufferSizeIndex(nPos); break;
    default: break;   // tracking and the end of a move change nothing
    }
    CDialog::OnHScroll(nSBCode, nPos, pScrollBar);
}

// An index of 63 or more becomes 14. An index equal to the last one is only displayed again,
// without a write or a notification to the driver.
void CAsioControlPanelDlg::SetBufferSizeIndex(ULONG index)
{
    if (index >= BUFFER_SIZE_INDEX_LIMIT) index = BUFFER_SIZE_INDEX_DEFAULT;
    if (index != m_lastBufferIndex) {
        WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
        NotifySettingsChanged();
        m_lastBufferIndex = index;
    }
    UpdateBufferSizeDisplay(TRUE, index);
}

// Index 14 gives (14 + 2) x 32 = 512 frames at 44100 Hz and 1024 at 96000 Hz.
ULONG CAsioControlPanelDlg::GetBufferSizeSamples(ULONG index) const
{
    return BufferSizeFromIndex(index, m_currentRate, IsSupportedDsdRate(m_currentRate) ? 1 : 0);
}

void CAsioControlPanelDlg::UpdateBufferSizeDisplay(BOOL enabled, ULONG index)
{
    if (enabled) {
        ULONG samples = GetBufferSizeSamples(index);
        // At 2822400 Hz, index 14 gives 1024 frames of the 88200 Hz carrier, shown as 1024 x 32 =
        // 32768 samples.
        if (IsSupportedDsdRate(m_currentRate)) samples *= 32;   // one-bit samples
        WCHAR text[32] = {};
        swprintf(text, sizeof(text) / sizeof(text[0]), L"%lu Samples", static_cast<unsigned long>(samples));
        SetDlgItemTextW(m_hWnd, IDC_BUFFER_TEXT, text);
        m_slider.SetPos(static_cast<int>(index));
        m_slider.EnableWindow(TRUE);
    } else {
        // This changes the display only: the stored index and m_lastBufferIndex keep their values
        // while the slider stands at 0.
        SetDlgItemTextW(m_hWnd, IDC_BUFFER_TEXT, L"----");
        m_slider.EnableWindow(FALSE);
        m_slider.SetPos(0);
    }
}

// Reads the stored index again and shows it, with the slider usable only for the active device. An
// index that is unreadable or above 62 is replaced by the default in the settings too, so that the
// driver and the panel use the same one.
void CAsioControlPanelDlg::RefreshBufferSize()
{
    ULONG index = 0;
    if (ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index)) != 0 || index > 62) {
        index = BUFFER_SIZE_INDEX_DEFAULT;
        WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
        NotifySettingsChanged();
    }
    m_lastBufferIndex = index;
    UpdateBufferSizeDisplay(IsActiveSelection(), index);
}

// Receives what is posted to the dialog: 1 asks for a new device list, 0 says that settings may
// have changed. Other values are ignored.
LRESULT CAsioControlPanelDlg::OnAppNotify(WPARAM wParam, LPARAM lParam)
{
    if (wParam == 1) {
        RefreshDeviceList();
    } else if (wParam == 0) {
        if (IsActiveSelection()) {
            RefreshSampleRate();
            RefreshBufferSize();
        }
        SyncActiveDevice();
        // The change may have been to `active`, so the recovery thread is woken to look; it goes
        // back to waiting if no driver is active.
        if (m_hPanelWorkEvent != NULL) SetEvent(m_hPanelWorkEvent);
    }
    return 0;
}

BOOL CAsioControlPanelDlg::OnDeviceChange(UINT nEventType, DWORD_PTR dwData)
{
    // The list is rebuilt after the notification has returned.
    if (nEventType == DBT_DEVICEARRIVAL || nEventType == DBT_DEVICEREMOVECOMPLETE) PostMessageW(WM_APP, 1, 0);
    return TRUE;
}

// Also runs after a failed OnInitDialog, when CloseNamedObjects has already been called once; its
// cleared handles make the second call harmless.
LRESULT CAsioControlPanelDlg::OnDestroyMessage(WPARAM wParam, LPARAM lParam)
{
    // The notification registration ends with the dialog, so nothing reaches a closed panel.
    if (m_hDeviceNotify != NULL) UnregisterDeviceNotification(m_hDeviceNotify);
    m_hDeviceNotify = NULL;
    // The workers end with the dialog: none of them may touch it afterwards.
    m_watcher.Stop();
    m_watcher.SetOwner(NULL);
    CloseNamedObjects();
    return 0;
}

void CAsioControlPanelDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // Ids 16 to 31 would open an about box that the program does not have.
    if (nID >= 16 && nID <= 31) return;
    CDialog::OnSysCommand(nID, lParam);
}

void CAsioControlPanelDlg::OnPaint()
{
    if (IsIconic()) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hWnd, &ps);
        SendMessageW(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT rect{};
        GetClientRect(&rect);
        // The + 1 rounds an odd gap up: a client width of 37 with a 32-pixel icon gives (5 + 1) /
        // 2 = 3.
        const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        DrawIcon(dc, x, y, m_hIcon);
        EndPaint(m_hWnd, &ps);
        return;
    }
    // The base class completes the paint cycle first; the logo is then drawn over the finished
    // background through a separate device context.
    CDialog::OnPaint();
    if (m_logo.IsNull()) return;
    HWND frame = ::GetDlgItem(m_hWnd, IDC_LOGO_FRAME);
    if (frame == NULL) return;
    RECT area{};
    ::GetWindowRect(frame, &area);
    ScreenToClient(&area);
    // Centres the logo in its frame: a frame 100 wide at left 10 and a logo 60 wide give 10 + 20 =
    // 30. A logo larger than the frame overhangs on both sides.
    const int x = area.left + (area.right - area.left - m_logo.GetWidth()) / 2;
    const int y = area.top + (area.bottom - area.top - m_logo.GetHeight()) / 2;
    HDC dc = ::GetDC(m_hWnd);
    m_logo.AlphaBlend(dc, x, y, 255);
    ::ReleaseDC(m_hWnd, dc);
}

HCURSOR CAsioControlPanelDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}
