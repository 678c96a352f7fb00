#pragma once
// Background tasks of the app's services, in tests.
//   wait_until    polls a condition until it holds or a time limit passes
//   wait_idle     waits until a service's task has ended (is_busy() false)
//   frames_until  draws frames until a condition holds or a time limit passes
//   deliver       a completion queued by a task of the service's own runner

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "app/BackgroundRunner.h"

namespace zedireve::test {

// The limits below only bound a failing test: generous, for a busy machine.
inline constexpr std::chrono::milliseconds kWaitLimit{60000};

// Polls `done` every millisecond until it holds or `limit` has passed; true when it held.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `service` has no task running; true when it has none. Its
// completion is queued by then: every service clears busy last.
template <typename Service>
bool wait_idle(const Service& service, std::chrono::milliseconds limit = kWaitLimit) {
    return wait_until([&] { return !service.is_busy(); }, limit);
}

// Draws frames with `frame` until `done` holds or `limit` has passed; true
// when it held. A frame comes before each look, so a result that a worker left
// is taken by a frame before `done` is asked again. A `frame` that returns a
// bool ends the wait when it returns false (the frame loop ended).
template <typename Frame, typename Done>
bool frames_until(Frame frame, Done done, std::chrono::milliseconds limit = kWaitLimit) {
    bool loop_ended = false;
    wait_until(
        [&] {
            if (done()) return true;
            if constexpr (std::is_same_v<std::invoke_result_t<Frame&>, bool>) {
                loop_ended = !frame();
            } else {
                frame();
            }
            return loop_ended || done();
        },
        limit);
    return done();
}

// Queues `completion` the way a finished task does: a task of the service's
// runner whose body returns it, waited for. A running task fails the test.
template <typename Service, typename Completion>
void deliver(Service& service, Completion completion) {
    auto& runner = app::detail::RunnerAccess::of(service);
    auto held = std::make_shared<Completion>(std::move(completion));
    const bool started = runner.start(Completion{}, [held] {
        return [held] { return std::move(*held); };
    });
    if (!started) ADD_FAILURE() << "a task was running; nothing delivered";
    runner.join();
}

}  // namespace zedireve::test
