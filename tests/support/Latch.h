#pragma once
// A count of arrivals that threads wait to see reach zero. std::latch's wait
// in the Windows build's C++ library can miss its wake-up (a thread slept
// through the start under Wine, and the suite hung until its time limit): a
// mutex and a condition variable instead.

#include <condition_variable>
#include <mutex>

namespace zedireve::test {

class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        zero_.wait(lock, [&] { return count_ <= 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_;
};

}  // namespace zedireve::test
