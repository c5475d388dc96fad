/*
 * Runs posted work on a fixed set of threads, with one lock and one condition variable guarding
 * all shared state. Post appends to items_ and wakes the workers, which loop in Run. Each takes
 * the item NextRunnable picks and keeps its key in running_ while the work executes without the
 * lock. Destruction drains the queue before it returns.
 */
#include "CompletionQueue.h"

#include <wdm.h>

#include <string>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace sim::usb {

CompletionQueue::CompletionQueue(unsigned threads) {
    if (threads == 0) threads = 1;
    // Set before the first thread starts, since the destructor waits for this count and each
    // thread lowers it on leaving Run.
    alive_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
        Thread* t = StartThread("usb completion " + std::to_string(i), nullptr, &CompletionQueue::ThreadBody, this);
        t->Release();
    }
}

CompletionQueue::~CompletionQueue() {
    std::unique_lock<std::mutex> lock(lock_);
    hold_ = false;
    stopping_ = true;
    changed_.notify_all();
    // Workers still use the lock and the queue while draining, so the members must outlive the
    // last one.
    changed_.wait(lock, [this] { return alive_ == 0; });
}

void CompletionQueue::Post(uint32_t key, std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock_);
    // A paced machine clock waits until the completions posted for a deadline have run.
    HoldDeadlines(this);
    items_.push_back(Item{key, std::move(work)});
    changed_.notify_all();
}

bool CompletionQueue::Busy(uint32_t key) const {
    std::lock_guard<std::mutex> guard(lock_);
    // A barrier waits for everything queued before it.
    if (key == kBarrier) return !items_.empty() || !running_.empty();
    if (running_.count(key) != 0 || running_.count(kBarrier) != 0) return true;
    for (const Item& i : items_)
        if (i.key == key || i.key == kBarrier) return true;
    return false;
}

void CompletionQueue::Hold(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
    changed_.notify_all();
}

bool CompletionQueue::Idle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.empty() && running_.empty();
}

uint64_t CompletionQueue::Completed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return completed_;
}

long CompletionQueue::NextRunnable() const {
    if (hold_ && !stopping_) return -1;
    if (running_.count(kBarrier) != 0) return -1;
    // With key 1 running and keys 1, 2 queued, index 0 is blocked and index 1 is returned, so key
    // 2 overtakes without reordering key 1.
    std::set<uint32_t> blocked(running_.begin(), running_.end());
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.key == kBarrier) {
            // Runs once everything before it is done; nothing overtakes it.
            return i == 0 && running_.empty() ? static_cast<long>(i) : -1;
        }
        if (blocked.count(item.key) == 0) return static_cast<long>(i);
        blocked.insert(item.key);
    }
    return -1;
}

void CompletionQueue::ThreadBody(void* context) {
    static_cast<CompletionQueue*>(context)->Run();
}

void CompletionQueue::Run() {
    // The queue holds a paced clock for its items (Post); the thread waiting for them holds
    // nothing.
    NoteThreadIdle();
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        long next = -1;
        changed_.wait(lock, [&] {
            next = NextRunnable();
            return next >= 0 || (stopping_ && items_.empty());
        });
        if (next < 0) break;
        Item item = std::move(items_[static_cast<size_t>(next)]);
        items_.erase(items_.begin() + next);
        auto running = running_.insert(item.key);
        // Unlocked so that the work may itself call Post or Busy, which take this lock.
        lock.unlock();

        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        item.work();
        KeLowerIrql(old);

        lock.lock();
        // Erasing by iterator stays valid although other workers changed the multiset meanwhile.
        running_.erase(running);
        ++completed_;
        if (items_.empty() && running_.empty()) ReleaseDeadlines(this);
        // The finished key may unblock a queued item of the same key or a barrier, so every waiter
        // checks again.
        changed_.notify_all();
    }
    --alive_;
    changed_.notify_all();
}

}  // namespace sim::usb
