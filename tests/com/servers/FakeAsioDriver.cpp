// A small ASIO driver for the host and COM tests: an in-process COM server with one class
// (IASIO), registration exports, and a stream thread that hands the host alternating halves
// every buffer period and checks what the host wrote. Kept simple, but correct where a host
// relies on it: no callback after stop returns, stop and start work from inside a callback.
#include <windows.h>
#include <objbase.h>

#include <AsioInterface.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "AsioHost.h"
#include "FakeAsioProbe.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using fakeasio::Stats;

HINSTANCE g_module = NULL;
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};
std::atomic<uint64_t> g_counter{0};
std::atomic<bool> g_resetWanted{false};
// Guards g_stats and nothing else. It is separate from a driver's lock_, so a test can read the
// figures while a host callback is running.
std::mutex g_statsLock;
Stats g_stats{};

// IUnknown for a class that serves IID_IUnknown and one more interface id.
template <typename Derived, typename Interface>
class Unknown : public Interface {
public:
    // Derived supplies its one interface id through a static InterfaceId, so the same code serves
    // both the driver and the class factory.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == Derived::InterfaceId()) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = --refs_;
        if (n == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(n);
    }

private:
    // Starts at 0, so a creator must call AddRef before anything that might release the object.
    std::atomic<LONG> refs_{0};
};

class FakeAsio;

// Objects still alive when a killed host's module copy is unloaded go with it, as a process's
// heap goes when Windows ends the process.
struct LiveObjects {
    std::mutex lock;
    std::set<FakeAsio*> objects;
    // Deletes what is left whatever the reference counts say, since the set holds plain pointers
    // and no references.
    ~LiveObjects();
} g_live;

class FakeAsio final : public Unknown<FakeAsio, IASIO> {
public:
    // ASIO hosts pass the driver's class id as the interface id too, because IASIO has no id of
    // its own.
    static REFIID InterfaceId() { return fakeasio::CLSID_FakeAsio; }
    FakeAsio()
    {
        ++g_objects;
        std::lock_guard<std::mutex> guard(g_live.lock);
        g_live.objects.insert(this);
    }
    ~FakeAsio()
    {
        // The stream thread uses the members of this object, so it has to be stopped and joined
        // before they are destroyed.
        StopStream();
        JoinRetired();
        --g_objects;
        std::lock_guard<std::mutex> guard(g_live.lock);
        g_live.objects.erase(this);
    }

    ASIOBool init(void*) override { return ASIOTrue; }
    void getDriverName(char* name) override { std::strcpy(name, "Fake ASIO"); }
    LONG getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { std::strcpy(text, ""); }
    ASIOError start() override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // callbacks_ is set by createBuffers and cleared when the buffers are disposed, so a start
        // without buffers is refused here.
        if (callbacks_ == nullptr) return ASE_NotPresent;
        if (running_) return ASE_OK;
        running_ = true;
        // Each start and each stop moves the generation on. A first start gives 1, a stop 2 and a
        // restart 3, so a thread still holding 1 knows it is retired even though running_ is true
        // again.
        ++generation_;
        // Every run gets its own manual-reset event. The thread of that run owns it through the
        // context and closes it on exit, so a restart cannot disturb the event an older thread
        // still waits on.
        stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        auto* context = new ThreadContext{this, generation_, stopEvent_};
        HANDLE thread = CreateThread(nullptr, 0, StreamThread, context, 0, nullptr);
        if (thread == NULL) {
            delete context;
            running_ = false;
            return ASE_HWMalfunction;
        }
        threads_.push_back(thread);
        return ASE_OK;
    }
    ASIOError stop() override
    {
        StopStream();
        return ASE_OK;
    }
    ASIOError getChannels(LONG* in, LONG* out) override
    {
        if (in == nullptr || out == nullptr) return ASE_InvalidParameter;
        *in = fakeasio::kInputs;
        *out = fakeasio::kOutputs;
        return ASE_OK;
    }
    ASIOError getLatencies(LONG* in, LONG* out) override
    {
        if (in == nullptr || out == nullptr) return ASE_InvalidParameter;
        *in = *out = frames_;
        return ASE_OK;
    }
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferred, LONG* granularity) override
    {
        *minSize = 64;
        *maxSize = 4096;
        *preferred = fakeasio::kPreferredFrames;
        *granularity = -1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override { return Supported(rate) ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* rate) override
    {
        if (rate == nullptr) return ASE_InvalidParameter;
        *rate = rate_;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate rate) override
    {
        if (!Supported(rate)) return ASE_NoClock;
        rate_ = rate;
        return ASE_OK;
    }
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* count) override
    {
        if (clocks == nullptr || count == nullptr) return ASE_InvalidParameter;
        *clocks = ASIOClockSource{0, -1, -1, ASIOTrue, "Internal"};
        *count = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(LONG reference) override { return reference == 0 ? ASE_OK : ASE_InvalidParameter; }
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override
    {
        if (pos == nullptr || stamp == nullptr) return ASE_InvalidParameter;
        uint64_t p = position_;
        *pos = {static_cast<ULONG>(p >> 32), static_cast<ULONG>(p)};
        *stamp = {0, 0};
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override
    {
        if (info == nullptr || info->channel < 0 || info->channel >= (info->isInput ? fakeasio::kInputs : fakeasio::kOutputs))
            return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt32LSB;
        std::strcpy(info->name, info->isInput ? "In" : "Out");
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, LONG count, LONG frames, ASIOCallbacks* callbacks) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (infos == nullptr || callbacks == nullptr || count <= 0 || frames <= 0) return ASE_InvalidParameter;
        if (running_) return ASE_InvalidMode;
        // Old buffers go before the new request is checked, so a bad channel number leaves the
        // driver without buffers and a later start returns ASE_NotPresent.
        DisposeLocked();
        for (LONG i = 0; i < count; ++i) {
            if (infos[i].channelNum < 0 || infos[i].channelNum >= (infos[i].isInput ? fakeasio::kInputs : fakeasio::kOutputs))
                return ASE_InvalidParameter;
        }
        frames_ = frames;
        for (LONG i = 0; i < count; ++i) {
            Channel c;
            c.isInput = infos[i].isInput != ASIOFalse;
            c.channel = infos[i].channelNum;
            c.halves[0].assign(static_cast<size_t>(frames), 0);
            c.halves[1].assign(static_cast<size_t>(frames), 0);
            // The host gets pointers into the heap storage of the vectors. Moving the Channel into
            // channels_, or growing channels_, moves the vectors but not that storage, so the
            // pointers hold until the buffers are disposed.
            infos[i].buffers[0] = c.halves[0].data();
            infos[i].buffers[1] = c.halves[1].data();
            channels_.push_back(std::move(c));
        }
        callbacks_ = callbacks;
        // Asks first whether the host knows the selector and only then whether it wants time info.
        // Both answers must be 1, otherwise Stream uses plain bufferSwitch.
        timeInfo_ = callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
                    callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        // Positions restart with new buffers, not in start, so a stop and start on the same
        // buffers carries on from the old count.
        position_ = 0;
        hostFrames_ = 0;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (running_) return ASE_InvalidMode;
        JoinRetired();
        DisposeLocked();
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_OK; }
    ASIOError future(LONG selector, void*) override
    {
        // A supported selector is answered with ASE_SUCCESS, the code ASIO uses for future, and
        // not with the ASE_OK of the other methods.
        return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
    }
    ASIOError outputReady() override
    {
        std::lock_guard<std::mutex> guard(g_statsLock);
        ++g_stats.OutputReadyCalls;
        return ASE_OK;
    }

private:
    struct Channel {
        bool isInput = false;
        LONG channel = 0;
        std::vector<int32_t> halves[2];
    };
    // Hands one run's generation and event to its thread. StreamThread takes ownership; start
    // deletes it only when no thread could be created.
    struct ThreadContext {
        FakeAsio* driver;
        uint64_t generation;
        HANDLE stopEvent;
    };

    static bool Supported(ASIOSampleRate rate) { return rate == 44100.0 || rate == 48000.0 || rate == 96000.0; }

    static DWORD WINAPI StreamThread(LPVOID parameter)
    {
        std::unique_ptr<ThreadContext> c(static_cast<ThreadContext*>(parameter));   // also when the thread unwinds
        c->driver->Stream(c->generation, c->stopEvent);
        CloseHandle(c->stopEvent);
        return 0;
    }

    // Stops the stream; from the stream thread itself it only retires the loop (no self-join).
    void StopStream()
    {
        // The handle is picked under the lock but waited on after its release, because the stream
        // thread may need lock_ before it can see that its generation is over. Waiting inside the
        // block could hang both threads.
        HANDLE wait = NULL;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (!running_) return;
            running_ = false;
            ++generation_;
            SetEvent(stopEvent_);
            // streamThreadId_ equals the caller's id when the host stops from inside a callback,
            // and a wait would then be a wait for itself. The handle stays in threads_ for
            // JoinRetired to close.
            if (GetCurrentThreadId() != streamThreadId_ && !threads_.empty()) wait = threads_.back();
        }
        if (wait != NULL) WaitForSingleObject(wait, INFINITE);
    }

    // Joins stream threads that have been retired (never the calling one).
    void JoinRetired()
    {
        std::vector<HANDLE> threads;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            // Swapping the list out under the lock means each handle is waited on and closed by
            // one caller only.
            threads.swap(threads_);
        }
        for (HANDLE t : threads) {
            if (GetThreadId(t) != GetCurrentThreadId()) WaitForSingleObject(t, INFINITE);
            // Closing the calling thread's own handle does not end that thread; it just gives up
            // the reference.
            CloseHandle(t);
        }
    }

    void DisposeLocked()
    {
        channels_.clear();
        callbacks_ = nullptr;
    }

    // Runs one stream until its event is set or its generation has passed. Each pass waits one
    // period, fills the input half, calls the host, checks the output half and then switches to
    // the other half.
    void Stream(uint64_t generation, HANDLE stopEvent)
    {
        LONG index = 0;
        for (;;) {
            // Rounded to whole milliseconds on each pass, so a new rate counts from the next wait.
            // 480 frames at 48000 Hz give 10 ms; a result of 0, as for 32 frames at 96000 Hz,
            // becomes 1 so that the loop still pauses.
            DWORD periodMs = static_cast<DWORD>(frames_ * 1000.0 / rate_ + 0.5);
            if (WaitForSingleObject(stopEvent, periodMs ? periodMs : 1) == WAIT_OBJECT_0) return;
            std::unique_lock<std::recursive_mutex> guard(lock_);
            // A stop may have got the lock between the end of the wait and this point, so the
            // generation is checked again before the host is called.
            if (generation != generation_) return;
            streamThreadId_ = GetCurrentThreadId();
            for (Channel& ch : channels_) {
                if (!ch.isInput) continue;
                // Each input carries a constant that tells the channels apart: 0x100000 for
                // channel 0 and 0x200000 for channel 1.
                for (LONG i = 0; i < frames_; ++i) ch.halves[index][static_cast<size_t>(i)] = (ch.channel + 1) << 20;
            }
            // Copied before the host is called, because a callback that stops the stream and
            // disposes the buffers clears callbacks_, while the reset request below still needs
            // the pointer.
            ASIOCallbacks* cb = callbacks_;
            bool timeInfo = timeInfo_;
            ASIOTime t{};
            t.timeInfo.samplePosition = {static_cast<ULONG>(position_ >> 32), static_cast<ULONG>(position_)};
            t.timeInfo.sampleRate = rate_;
            t.timeInfo.flags = kSamplePositionValid | kSampleRateValid;
            {
                // Released before the callback, since the host may call outputReady from there,
                // which takes this same non-recursive mutex.
                std::lock_guard<std::mutex> stats(g_statsLock);
                ++g_stats.Switches;
                if (timeInfo) ++g_stats.TimeInfoSwitches;
            }
            // The host's callback runs under the driver lock: stop/start from inside it take the
            // same (recursive) lock on this thread, and another thread's stop waits for it.
            if (timeInfo) cb->bufferSwitchTimeInfo(&t, index, ASIOTrue);
            else cb->bufferSwitch(index, ASIOTrue);
            CheckOutputs(index);
            position_ += static_cast<uint64_t>(frames_);
            index = 1 - index;
            if (g_resetWanted.exchange(false)) cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            // The callback may have stopped the stream, or stopped and restarted it. Testing
            // running_ would miss the second case and leave two threads streaming.
            if (generation != generation_) return;
        }
    }

    // Compares the half the host has just filled with the signal expected at hostFrames_. All
    // output channels share one verdict, so a single wrong channel makes the whole half bad.
    void CheckOutputs(LONG index)
    {
        bool any = false;
        bool good = true;
        for (Channel& ch : channels_) {
            if (ch.isInput) continue;
            any = true;
            std::vector<int32_t> expected(static_cast<size_t>(frames_));
            asiohost::FillHalf(expected.data(), ASIOSTInt32LSB, ch.channel, hostFrames_, frames_);
            if (expected != ch.halves[index]) good = false;
        }
        // With no output channels there is nothing to judge and the count stays put. This also
        // covers a callback that has disposed the buffers, which leaves channels_ empty.
        if (!any) return;
        hostFrames_ += static_cast<uint64_t>(frames_);
        std::lock_guard<std::mutex> stats(g_statsLock);
        ++(good ? g_stats.GoodHalves : g_stats.BadHalves);
    }

    std::recursive_mutex lock_;
    ASIOCallbacks* callbacks_ = nullptr;
    bool timeInfo_ = false;
    bool running_ = false;
    uint64_t generation_ = 0;
    HANDLE stopEvent_ = NULL;
    DWORD streamThreadId_ = 0;
    std::vector<HANDLE> threads_;
    std::vector<Channel> channels_;
    LONG frames_ = fakeasio::kPreferredFrames;
    double rate_ = 48000.0;
    uint64_t position_ = 0;
    uint64_t hostFrames_ = 0;
};

LiveObjects::~LiveObjects()
{
    std::set<FakeAsio*> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The set is emptied into a local and the lock released first, because each FakeAsio
        // destructor takes the same lock and erases itself from objects.
        left.swap(objects);
    }
    for (FakeAsio* object : left) delete object;
}

class Factory final : public Unknown<Factory, IClassFactory> {
public:
    static REFIID InterfaceId() { return IID_IClassFactory; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* driver = new FakeAsio;
        // Holds the new object during the query. On success the count goes 1, 2 and back to 1 for
        // the caller; on an unknown interface it goes 1, 0 and the Release deletes the driver.
        driver->AddRef();
        HRESULT hr = driver->QueryInterface(riid, ppv);
        driver->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }
};

LSTATUS SetText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value)
{
    HKEY key = NULL;
    LSTATUS err = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (err != ERROR_SUCCESS) return err;
    // The size is in bytes and includes the terminating null, so "Apartment" is stored as 10
    // characters. A null name writes the key's default value.
    err = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return err;
}

std::wstring ClassKey()
{
    // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
    wchar_t clsid[40];
    StringFromGUID2(fakeasio::CLSID_FakeAsio, clsid, 40);
    return std::wstring(L"CLSID\\") + clsid;
}

}  // namespace

EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Kept so that DllRegisterServer can write this module's path; a null handle would give the
    // path of the host program.
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    return TRUE;
}

EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != fakeasio::CLSID_FakeAsio) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // S_OK needs both no live driver object and LockServer calls that balance out to zero.
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

EXPORT HRESULT STDAPICALLTYPE DllRegisterServer()
{
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(g_module, path, MAX_PATH) == 0) return E_FAIL;
    // Drops the six characters of "CLSID\" and leaves the GUID in braces, the form the ASIO key
    // stores.
    std::wstring clsidText = ClassKey().substr(6);
    // Stops at the first write that fails, and the values written before it stay in the registry.
    if (SetText(HKEY_CLASSES_ROOT, ClassKey(), nullptr, fakeasio::kDriverName) != ERROR_SUCCESS ||
        SetText(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", nullptr, path) != ERROR_SUCCESS ||
        SetText(HKEY_CLASSES_ROOT, ClassKey() + L"\\InprocServer32", L"ThreadingModel", L"Apartment") != ERROR_SUCCESS ||
        SetText(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\ASIO\\") + fakeasio::kDriverName, L"CLSID", clsidText) != ERROR_SUCCESS ||
        SetText(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\ASIO\\") + fakeasio::kDriverName, L"Description",
                fakeasio::kDriverName) != ERROR_SUCCESS)
        return E_FAIL;
    return S_OK;
}

EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    // The subkey goes first because RegDeleteKeyW refuses a key that still has subkeys. The
    // results are ignored, so unregistering twice also returns S_OK.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\InprocServer32").c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, ClassKey().c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\ASIO\\") + fakeasio::kDriverName).c_str());
    return S_OK;
}

EXPORT void FakeAsioGetStats(Stats* out)
{
    std::lock_guard<std::mutex> guard(g_statsLock);
    *out = g_stats;
    // These two figures are kept in atomics outside g_stats, so they are filled in after the copy,
    // which would otherwise overwrite them.
    out->LiveObjects = g_objects;
    out->ModuleCounter = g_counter;
}

EXPORT uint64_t FakeAsioBump() { return ++g_counter; }

// Only sets a flag, which a running stream takes and clears after its next buffer switch. Several
// calls before that switch give one request.
EXPORT void FakeAsioRequestReset() { g_resetWanted = true; }
