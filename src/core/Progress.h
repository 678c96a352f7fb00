#pragma once
// The one progress-and-cancel contract of the long jobs: the validator's
// payload pass, the rebuild and its verification, the extraction and the
// comparison.
//
//   progress   (current counted from 1, total, name of the entry or item), on
//              the job's own thread, in item order; may be empty
//   cancel     the address of a flag, read with one atomic load before each
//              item; null never cancels
//   stopped    a job that its flag stopped says so with `canceled` on what it
//              returns: the report or result of the jobs that keep what they
//              did, the error of the rebuild, which keeps nothing

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/Result.h"

namespace zedireve::core {

using ProgressCallback = std::function<void(std::uint64_t current, std::uint64_t total, std::string_view name)>;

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

}  // namespace zedireve::core
