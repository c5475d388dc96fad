/*
 * Helpers for scenarios that check audio passing through a simulated device. Some read a sample
 * rate, from the opened filter or from the endpoint's stored properties, and give 0 when there is
 * none to read. Others cut received or captured audio into stretches, using the frame counter
 * carried in the samples to place each stretch on a longer time line; the order check, the frame
 * total and the text forms work on those lists. The last part hooks interface removal and unplugs
 * the device from a second thread while the removal is still being reported.
 */
#include "ScenarioExtras.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "AsioHost.h"
#include "ScenarioFixture.h"
#include "client/FilterReport.h"
#include "sim/audio/EndpointStore.h"
#include "sim/io/DeviceNodes.h"
#include "sim/registry/Registry.h"

namespace scenario {

uint32_t FilterDefaultRate(const std::wstring& waveLink)
{
    uint32_t rate = 0;
    // The lambda writes to the local rate by reference, so the result depends on it having run by
    // the time InProcess returns. If the filter did not open or its rate query failed, rate keeps
    // its 0.
    InProcess(L"rates.exe", [&] {
        const tessivo_client::FilterReport filter = tessivo_client::ReadFilter(waveLink);
        if (filter.Opened && filter.Rates.Error == 0) rate = filter.Rates.DefaultRate;
    });
    return rate;
}

std::wstring EndpointKey(const std::wstring& instanceId, bool capture)
{
    return sim::audio::EndpointStore::FindEndpoint(instanceId, capture);
}

uint32_t StoredRate(const std::wstring& instanceId, bool capture)
{
    const std::wstring key = EndpointKey(instanceId, capture);
    if (key.empty()) return 0;
    const std::wstring properties = sim::audio::EndpointStore::EndpointPath(capture, key) + L"\\Properties";
    for (const wchar_t* name : sim::audio::kStoredFormatValues) {
        sim::RegValue value;
        // Names are tried in array order and the first one present decides. One that is present
        // but too short ends the search with 0 instead of falling through to the next name.
        if (!sim::Registry::Instance().ReadValue(properties, name, &value).Ok()) continue;
        // An 8-byte header, then the WAVEFORMATEX: nSamplesPerSec at its offset 4.
        if (value.data.size() < 16) return 0;
        uint32_t rate = 0;
        // Offset 12 is the 8-byte header plus 4, and the 4 bytes read from there end at 16, the
        // size tested above. memcpy avoids relying on the buffer's alignment.
        std::memcpy(&rate, value.data.data() + 12, sizeof(rate));
        return rate;
    }
    return 0;
}

namespace {

// Channel 0's sample of a device frame as the 32-bit left-justified value it came from.
uint32_t FirstSample(const uint8_t* frame, uint32_t subslot)
{
    uint32_t v = 0;
    // The first byte is the least significant and the last always lands in bits 24 to 31: with a
    // subslot of 3, bytes 01 02 03 give 0x03020100.
    for (uint32_t b = 0; b < subslot; ++b) v |= static_cast<uint32_t>(frame[b]) << (8 * (4 - subslot + b));
    return v;
}

bool MatchesSignal(const uint8_t* frame, const DeviceFormat& f, uint32_t channels, uint32_t signalBytes, uint64_t n)
{
    // Bytes of precision that survive the trip. With signalBytes 3 and a 4-byte subslot, index 0
    // must be zero and indexes 1 to 3 must equal bits 8 to 31 of the signal. Device channels from
    // channels upwards must be all zero.
    const uint32_t kept = std::min(signalBytes, f.SubslotBytes);
    for (uint32_t ch = 0; ch < f.Channels; ++ch) {
        const uint32_t u = ch < channels ? static_cast<uint32_t>(asiohost::HostSignal(static_cast<LONG>(ch), n)) : 0;
        for (uint32_t b = 0; b < f.SubslotBytes; ++b) {
            const uint32_t index = 4 - f.SubslotBytes + b;
            const uint8_t want = index >= 4 - kept ? static_cast<uint8_t>(u >> (8 * index)) : 0;
            if (frame[ch * f.SubslotBytes + b] != want) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<SignalStretch> SignalStretches(const ReceivedRun& run, uint32_t channels, uint32_t signalBytes)
{
    std::vector<SignalStretch> out;
    const DeviceFormat& f = run.Format;
    const uint32_t fb = f.FrameBytes();
    // The counter sits in bits 8 to 23 of the left-justified sample, so a subslot under 3 bytes
    // would not hold its low byte.
    if (f.SubslotBytes < 3 || fb == 0) return out;
    const uint64_t frames = run.Bytes.size() / fb;
    auto frameAt = [&](uint64_t i) { return run.Bytes.data() + i * fb; };
    auto silent = [&](uint64_t i) {
        const uint8_t* p = frameAt(i);
        return std::all_of(p, p + fb, [](uint8_t b) { return b == 0; });
    };
    uint64_t next = 0;   // the signal frame the previous stretch would have gone on with
    for (uint64_t i = 0; i < frames;) {
        if (silent(i)) {
            ++i;
            continue;
        }
        SignalStretch s;
        const uint64_t count = (FirstSample(frameAt(i), f.SubslotBytes) >> 8) & 0xFFFF;
        // Picks the first frame number not below next whose low 16 bits equal count. With next
        // 70000 and count 5000 the difference is 536, giving 70536. A gap of 65536 frames or more
        // is therefore reported short by a multiple of 65536.
        s.First = next + ((count - next) & 0xFFFF);
        for (; i < frames && !silent(i); ++i) {
            // After the first mismatch Frames stops growing, but the loop still runs on to the
            // next silent frame, so the rest of the sound does not open a stretch of its own.
            if (s.Intact && !MatchesSignal(frameAt(i), f, channels, signalBytes, s.First + s.Frames)) s.Intact = false;
            if (s.Intact) ++s.Frames;
        }
        next = s.First + s.Frames;
        out.push_back(s);
    }
    return out;
}

std::string Describe(const std::vector<SignalStretch>& stretches)
{
    std::string text = std::to_string(stretches.size()) + " stretches of sound:";
    for (const SignalStretch& s : stretches) {
        text += " [" + std::to_string(s.First) + ", +" + std::to_string(s.Frames) + (s.Intact ? ")" : " then other sound)");
    }
    return text;
}

// Takes interleaved left-justified samples, as LeftJustified makes them. Silence ends a stretch,
// and so does a jump in the frame counter or a bad frame, without any silence between. An
// incomplete last frame is ignored.
std::vector<CaptureStretch> CaptureStretches(const std::vector<uint32_t>& samples, uint32_t channels,
                                             uint32_t subslotBytes)
{
    std::vector<CaptureStretch> out;
    if (channels == 0 || subslotBytes == 0 || subslotBytes > 4) return out;
    const uint32_t shift = 8 * (4 - subslotBytes);
    const uint64_t modulus = ScenarioMachine::CaptureFrameModulus(subslotBytes);
    const size_t frames = samples.size() / channels;
    bool open = false;   // out.back() goes on
    int64_t end = 0;     // where the last stretch ended
    for (size_t i = 0; i < frames; ++i) {
        const uint32_t* frame = samples.data() + i * channels;
        if (std::all_of(frame, frame + channels, [](uint32_t v) { return v == 0; })) {
            open = false;
            continue;
        }
        if (open && !out.back().Intact) continue;   // not as sent until the next silence
        const uint64_t count = ScenarioMachine::CapturedFrame(frame[0] >> shift, subslotBytes);
        bool ok = true;
        for (uint32_t c = 0; c < channels && ok; ++c) {
            const uint32_t device = frame[c] >> shift;
            // A good frame has nothing below the device's own bits, each sample names the channel
            // it sits in, and all channels carry the same frame count.
            ok = (frame[c] & ((1u << shift) - 1u)) == 0 && ScenarioMachine::CapturedChannel(device, subslotBytes) == c &&
                 ScenarioMachine::CapturedFrame(device, subslotBytes) == count;
        }
        if (open && ok && count == static_cast<uint64_t>(out.back().First + static_cast<int64_t>(out.back().Frames)) % modulus) {
            ++out.back().Frames;
            continue;
        }
        if (open) end = out.back().First + static_cast<int64_t>(out.back().Frames);
        CaptureStretch s;
        if (out.empty()) {
            s.First = static_cast<int64_t>(count);
        } else {
            // The nearer way round from where the stretch before ended.
            const uint64_t ahead = (count + modulus - static_cast<uint64_t>(end) % modulus) % modulus;
            // With modulus 256 and end 250, a count of 4 is 10 ahead and gives 260, while a count
            // of 245 is 251 ahead, more than half way round, and so gives 245.
            s.First = ahead <= modulus / 2 ? end + static_cast<int64_t>(ahead) : end - static_cast<int64_t>(modulus - ahead);
        }
        s.Intact = ok;
        // A bad frame opens a stretch of length 0 that stays broken, so the good frames before it
        // remain in their own intact stretch.
        s.Frames = ok ? 1 : 0;
        out.push_back(s);
        open = true;
    }
    return out;
}

// Little-endian containers of 1 to 4 bytes; other sizes give an empty list and leftover bytes at
// the end are dropped. The 2-byte container 34 12 becomes 0x12340000.
std::vector<uint32_t> LeftJustified(const std::vector<uint8_t>& bytes, uint32_t containerBytes)
{
    std::vector<uint32_t> out;
    if (containerBytes == 0 || containerBytes > 4) return out;
    out.reserve(bytes.size() / containerBytes);
    for (size_t at = 0; at + containerBytes <= bytes.size(); at += containerBytes) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < containerBytes; ++b) v |= static_cast<uint32_t>(bytes[at + b]) << (8 * (4 - containerBytes + b));
        out.push_back(v);
    }
    return out;
}

// Gaps are allowed, but overlaps, steps back and broken stretches are not: after [10, +5) a
// stretch may begin at 15 but not at 14. An empty list passes.
bool InDeviceOrder(const std::vector<CaptureStretch>& stretches)
{
    int64_t end = INT64_MIN;
    for (const CaptureStretch& s : stretches) {
        if (!s.Intact || s.First < end) return false;
        end = s.First + static_cast<int64_t>(s.Frames);
    }
    return true;
}

uint64_t CapturedFrames(const std::vector<CaptureStretch>& stretches)
{
    uint64_t frames = 0;
    for (const CaptureStretch& s : stretches) frames += s.Frames;
    return frames;
}

std::string Describe(const std::vector<CaptureStretch>& stretches)
{
    std::string text = std::to_string(stretches.size()) + " captured stretches:";
    for (const CaptureStretch& s : stretches) {
        text += " [" + std::to_string(s.First) + ", +" + std::to_string(s.Frames) + (s.Intact ? ")" : " then not as sent)");
    }
    return text;
}

// ---- UnplugOnWithdrawal ----------------------------------------------------------------------

struct UnplugOnWithdrawal::Impl {
    ScenarioMachine* Machine = nullptr;
    std::wstring Device;
    unsigned HoldMs = 0;
    uint64_t Listener = 0;
    // Guards Armed, Fired and Unplugged. Device needs no lock, being set before the listener is
    // registered and not changed afterwards.
    std::mutex Lock;
    std::condition_variable Changed;
    bool Armed = true;
    bool Fired = false;
    bool Unplugged = false;
    std::thread Unplugger;

    void OnChange(sim::io::InterfaceChange change, const sim::io::DeviceInterface& i)
    {
        if (change != sim::io::InterfaceChange::Removal || i.ReferenceString != L"Wave" || i.InstanceId != Device)
            return;
        std::unique_lock<std::mutex> guard(Lock);
        if (!Armed || Fired) return;
        // Set before the thread starts, so that a matching removal reported during the unplug
        // itself returns early and does not start a second thread.
        Fired = true;
        Unplugger = std::thread([this] {
            Machine->Unplug(Device, false);
            std::lock_guard<std::mutex> done(Lock);
            Unplugged = true;
            Changed.notify_all();
        });
        // The removal may need what the withdrawing thread holds: it then waits for it.
        Changed.wait_for(guard, std::chrono::milliseconds(HoldMs), [this] { return Unplugged; });
    }
};

UnplugOnWithdrawal::UnplugOnWithdrawal(ScenarioMachine& machine, const std::wstring& instanceId, unsigned holdMs)
    : impl_(new Impl)
{
    impl_->Machine = &machine;
    impl_->Device = instanceId;
    impl_->HoldMs = holdMs;
    Impl* impl = impl_;
    // Registered last, because OnChange may run from here on and needs Machine, Device and HoldMs
    // in place.
    impl_->Listener = sim::io::AddInterfaceListener(
        [impl](sim::io::InterfaceChange change, const sim::io::DeviceInterface& i) { impl->OnChange(change, i); });
}

UnplugOnWithdrawal::~UnplugOnWithdrawal()
{
    sim::io::RemoveInterfaceListener(impl_->Listener);
    {
        std::lock_guard<std::mutex> guard(impl_->Lock);
        // A notification that gets the lock after this starts no thread, so Unplugger can be
        // examined below without the lock.
        impl_->Armed = false;
    }
    // Joined with the lock released, since the thread takes it to finish, and before the delete,
    // since it still uses the Impl. This also covers an unplug that outlasted HoldMs.
    if (impl_->Unplugger.joinable()) impl_->Unplugger.join();
    delete impl_;
}

// True once the matching removal has been seen; the unplug may still be running.
bool UnplugOnWithdrawal::Fired() const
{
    std::lock_guard<std::mutex> guard(impl_->Lock);
    return impl_->Fired;
}

}  // namespace scenario
