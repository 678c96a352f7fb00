#pragma once
// Background tasks of the app's services, in tests.
//   deliver   a completion queued by a task of the service's own runner

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "app/BackgroundRunner.h"

namespace zedireve::test {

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
