// The host controller's completion threads. Work posted here runs later on one of several
// threads at DISPATCH_LEVEL, as the bus driver's DPCs do on Windows, so a driver's completion
// routines meet the races they would meet there. Work items with the same key (a pipe) run one
// at a time and in the order they were posted; items of different keys run concurrently. A
// barrier item runs only after everything posted before it has finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace sim::usb {

class CompletionQueue {
public:
    static constexpr uint32_t kBarrier = UINT32_MAX;

    explicit CompletionQueue(unsigned threads);
    ~CompletionQueue();  // runs what is still queued, then stops the threads
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    void Post(uint32_t key, std::function<void()> work);
    // Whether an item of `key` is queued or running (a later synchronous completion of that
    // key would overtake it).
    bool Busy(uint32_t key) const;
    // While held, nothing starts (tests let completions pile up).
    void Hold(bool hold);
    bool Idle() const;
    uint64_t Completed() const;

private:
    struct Item {
        uint32_t key;
        std::function<void()> work;
    };
    static void ThreadBody(void* context);
    void Run();
    // Index of the first item that may start now, or -1. Caller holds lock_.
    long NextRunnable() const;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::multiset<uint32_t> running_;
    bool hold_ = false;
    bool stopping_ = false;
    unsigned alive_ = 0;
    uint64_t completed_ = 0;
};

}  // namespace sim::usb
