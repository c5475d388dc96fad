// Which IRPs the I/O manager allocated, and the finish routines of threaded ones.
#include <mutex>
#include <unordered_map>

#include "IoInternal.h"
#include "IoManager.h"

namespace sim::io {

namespace {

struct Tracker {
    std::mutex lock;
    // An entry marks its IRP as tracked even when its finish routine is default-constructed, so
    // the map size is the outstanding count.
    std::unordered_map<PIRP, IrpFinish> irps;
};

Tracker& State() {
    static auto* tracker = new Tracker;
    return *tracker;
}

}  // namespace

void TrackIrp(PIRP irp) {
    auto& t = State();
    std::lock_guard<std::mutex> guard(t.lock);
    t.irps[irp] = IrpFinish();
}

bool UntrackIrp(PIRP irp) {
    auto& t = State();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.irps.erase(irp) != 0;
}

void SetIrpFinish(PIRP irp, IrpFinish finish) {
    auto& t = State();
    std::lock_guard<std::mutex> guard(t.lock);
    // Adds an entry when the IRP has none, so it then counts as outstanding.
    t.irps[irp] = std::move(finish);
}

// Takes the routine but leaves the IRP tracked, so a second call returns a default IrpFinish; only
// UntrackIrp removes the entry.
IrpFinish TakeIrpFinish(PIRP irp) {
    auto& t = State();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.irps.find(irp);
    if (it == t.irps.end()) return IrpFinish();
    IrpFinish finish = std::move(it->second);
    it->second = IrpFinish();
    return finish;
}

size_t OutstandingIrps() {
    auto& t = State();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.irps.size();
}

}  // namespace sim::io
