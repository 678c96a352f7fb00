#pragma once
// Cancel flags and the bounded waits of tasks: on each other (signalled),
// and on what nobody signals (another program's lock, a file another program
// holds for a moment), looked at again and again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fs/Result.h"

namespace zedireve::fs {

inline bool cancel_requested(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// The failure of a job that its cancel flag stopped.
template <typename R>
R canceled_failure(std::string message) {
    R r = R::failure(std::move(message), std::string());
    r.error->canceled = true;
    return r;
}

// The waits of a task on another task (a lock, a lease, a turn): on `ready`
// through `lock`, until `done()` holds (true) or the flag is set (false).
// Nobody signals the flag, so a waiter with one looks at it every few
// milliseconds; Cancel ends the wait as good as at once.
template <typename Lock, typename Done>
bool wait_unless_canceled(std::condition_variable& ready, Lock& lock, const std::atomic<bool>* cancel, Done done) {
    constexpr std::chrono::milliseconds kCancelLook{5};
    while (!done()) {
        if (cancel_requested(cancel)) return false;
        if (cancel == nullptr)
            ready.wait(lock);
        else
            ready.wait_for(lock, kCancelLook);
    }
    return true;
}

// How a polled wait ended.
enum class Polled : std::uint8_t {
    Done,      // the condition held
    TimedOut,  // the bound was reached first
    Canceled,  // the cancel flag was set first
};

// The waits on what nobody signals (another program's lock, a file another
// program holds for a moment, a task's end): the caller looks, and between
// its looks sleep() pauses, 1 ms at first and twice as long each time up to
// `longest`, never past `bound` counted from the start. A set cancel flag
// ends the wait at the next look.
class PollingWait {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLongestPause{25};

    explicit PollingWait(Clock::duration bound, const std::atomic<bool>* cancel = nullptr,
                         std::chrono::milliseconds longest = kLongestPause)
        : bound_(bound), cancel_(cancel), longest_(longest) {
        restart();
    }

    // The bound counted again from now, the pauses short again.
    void restart() {
        deadline_ = Clock::now() + bound_;
        pause_ = std::chrono::milliseconds(1);
    }
    // TimedOut once the bound is reached, else Canceled once the flag is set;
    // nothing while the wait goes on.
    std::optional<Polled> ended() const {
        if (Clock::now() >= deadline_) return Polled::TimedOut;
        if (cancel_requested(cancel_)) return Polled::Canceled;
        return std::nullopt;
    }
    // One pause before the next look.
    void sleep() {
        const Clock::duration left = deadline_ - Clock::now();
        if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min<Clock::duration>(pause_, left));
        pause_ = std::min(pause_ * 2, longest_);
    }

private:
    Clock::duration bound_;
    const std::atomic<bool>* cancel_;
    std::chrono::milliseconds longest_;
    Clock::time_point deadline_;       // the bound from the start or the last restart()
    std::chrono::milliseconds pause_;  // the next sleep()
};

// Looks at `done()` until it holds, pausing between looks as PollingWait
// does; one last look comes at the bound.
template <typename Done>
Polled poll_until(PollingWait::Clock::duration bound, const std::atomic<bool>* cancel, Done done,
                  std::chrono::milliseconds longest = PollingWait::kLongestPause) {
    PollingWait wait(bound, cancel, longest);
    while (!done()) {
        if (const std::optional<Polled> end = wait.ended()) return *end;
        wait.sleep();
    }
    return Polled::Done;
}

}  // namespace zedireve::fs
