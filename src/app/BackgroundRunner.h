#pragma once
// One background task at a time, for every service that works off the
// user-interface thread (archive controller, asset loader, comparison
// service, batch processor, texture export).
//
//   start(blank, prepare)  caller: busy taken, or the request ignored -> the
//                          last thread joined -> cancel flag cleared ->
//                          prepare() copies the inputs here and returns the
//                          body -> a new thread runs the body
//   body                   worker: returns the task's completion; a throw
//                          becomes the owner's failure built on `blank`
//   finish(completion)     under the lock: the owner's end step, the queue,
//                          then busy cleared; exactly once per accepted start
//                          (asserted), also when prepare() throws or no thread
//                          starts; only the runner calls it
//   take_all               caller: the queued completions, oldest first
//   take_last              caller: the newest one alone
//   report / progress      the task's live progress, under the lock; it goes
//                          inactive in the locked step that queues the completion
//
// An owner with live state of its own (the batch's summary) keeps it under
// mutex(), so its end step changes that state in the same locked step too.
// The runner's destructor stops the task (cancel, then join), and it is the one
// place that does: every owner declares its runner as its last member, so the
// task is joined before any other member goes away, and needs no destructor.
// The build keeps that rule: each owner's header ends with
// ZEDIREVE_RUNNER_IS_LAST(Owner), which refuses a member after the runner,
// and an owner that is not final, since a derived class's members would go
// before the base's runner stops (tests/compile proves both for every header
// that declares a runner).

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Progress.h"
#include "fs/Result.h"

namespace zedireve::app {

// Live progress of a service's task, copied out for the user interface.
struct TaskProgress {
    bool active = false;      // a task is reporting; cleared when its completion is queued
    std::string title;        // English title of the current step; empty for services of one step
    std::string detail;       // the item at hand: file, entry or texture name, backup id
    std::uint64_t done = 0;   // units done
    std::uint64_t total = 0;  // units in all; 0 while unknown
};

// Whether a task succeeded, and its words: the first fields of every service's completion.
struct TaskStatus {
    bool success = false;   // the task succeeded
    std::string message;    // its status sentence, or the failure's message
    std::string detail;     // the failure's detail; empty on success
    bool canceled = false;  // it failed because its cancel flag stopped it

    void fail(std::string failure_message, std::string failure_detail) {
        success = false;
        message = std::move(failure_message);
        detail = std::move(failure_detail);
        canceled = false;
    }
    void fail(const fs::ErrorInfo& error) {
        fail(error.message, error.detail);
        canceled = error.canceled;
    }
};

// Where a task failed without producing its completion.
enum class TaskFailure : std::uint8_t {
    Start = 0,  // prepare() threw or the thread could not be created
    Run = 1,    // the body threw
};

// The failure of a task whose completion is a TaskStatus, for the runner's
// FailFn: one message when it could not start, one when its body threw; the
// detail is the exception's text, or `unknown` when it had none.
template <typename Completion>
auto fail_status(const char* start_failed, const char* run_failed, const char* unknown = "") {
    return [=](Completion& blank, TaskFailure where, const char* what) {
        blank.fail(where == TaskFailure::Start ? start_failed : run_failed, what != nullptr ? what : unknown);
    };
}

// Aligned as strictly as any ordinary type, so that in an owner of no
// stricter alignment the runner ends exactly where the owner does when
// nothing follows it (ZEDIREVE_RUNNER_IS_LAST).
template <typename Completion>
class alignas(alignof(std::max_align_t)) BackgroundRunner {
public:
    using Body = std::function<Completion()>;
    // Turns the task's blank completion into its failure; `what` is the
    // exception's text, null when it had none.
    using FailFn = std::function<void(Completion& blank, TaskFailure where, const char* what)>;
    // The owner's end step, under the lock; returns whether the completion is
    // queued for take_all.
    using EndFn = std::function<bool(Completion& completion)>;

    explicit BackgroundRunner(FailFn fail, EndFn on_end = {}) : fail_(std::move(fail)), on_end_(std::move(on_end)) {}
    // Stops the task: the owner's shutdown, as the owner's last member.
    ~BackgroundRunner() { stop(); }
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // Runs `prepare` and then its body on a new thread, unless a task runs:
    // then returns false and nothing happens. `blank` is what a failure of
    // this task is built on (its kind, its tab).
    template <typename Prepare>
    bool start(Completion blank, Prepare&& prepare) {
        if (busy_.exchange(true)) return false;
        blank_.emplace(std::move(blank));
        try {
            join();
            cancel_.store(false);
            {
                // The completion's place in the queue, so queuing it cannot fail.
                std::lock_guard<std::mutex> lock(mutex_);
                queue_.reserve(queue_.size() + 1);
            }
            Body body = prepare();
            thread_ = std::thread([this, body = std::move(body)]() { finish(run_guarded(body, take_blank(), fail_)); });
        } catch (const std::exception& e) {
            finish(failed(take_blank(), TaskFailure::Start, e.what(), fail_));
        } catch (...) {
            finish(failed(take_blank(), TaskFailure::Start, nullptr, fail_));
        }
        return true;
    }

    std::vector<Completion> take_all() {
        std::vector<Completion> taken;
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(queue_);
        return taken;
    }
    // The newest completion, the older ones dropped: for owners whose start
    // drops what was not taken, so that at most one waits.
    std::optional<Completion> take_last() {
        std::vector<Completion> taken = take_all();
        if (taken.empty()) return std::nullopt;
        return std::move(taken.back());
    }
    bool has_waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !queue_.empty();
    }
    void drop_waiting() { take_all(); }

    // Worker side (or the start's prepare): the task's progress, made active.
    void report(std::string_view title, std::string_view detail, std::uint64_t done, std::uint64_t total) {
        // The observer's lock first, so that reports reach it in the order they were made.
        std::lock_guard<std::mutex> observing(observer_mutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.active = true;
            progress_.title.assign(title);
            progress_.detail.assign(detail);
            progress_.done = done;
            progress_.total = total;
            if (!observer_) return;
        }
        observer_(TaskProgress{true, std::string(title), std::string(detail), done, total});
    }
    // A core job's progress callback reporting under `title`, with the job's item name as detail.
    core::ProgressCallback reporter(std::string title) {
        return [this, title = std::move(title)](std::uint64_t current, std::uint64_t total, std::string_view name) {
            report(title, name, current, total);
        };
    }
    TaskProgress progress() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    // Tests: `observer` hears every report, in order, on the reporting thread,
    // with the progress as that report left it, so no report between two
    // looks at progress() goes unseen. It runs outside the runner's lock and
    // may ask the runner anything (progress, cancel, the queue) but to
    // observe_reports.
    void observe_reports(std::function<void(const TaskProgress&)> observer) {
        std::lock_guard<std::mutex> lock(observer_mutex_);
        observer_ = std::move(observer);
    }

    bool is_busy() const { return busy_.load(); }
    // Read by the running task wherever it looks; cleared by the next start.
    void cancel() { cancel_.store(true); }
    const std::atomic<bool>* cancel_flag() const { return &cancel_; }
    std::mutex& mutex() const { return mutex_; }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Asks the task to stop and waits for it.
    void stop() {
        cancel();
        join();
    }

    // The body's completion, or the failure built on `blank` for whatever it threw.
    static Completion run_guarded(const Body& body, Completion blank, const FailFn& fail) noexcept {
        try {
            return body();
        } catch (const std::exception& e) {
            return failed(std::move(blank), TaskFailure::Run, e.what(), fail);
        } catch (...) {
            return failed(std::move(blank), TaskFailure::Run, nullptr, fail);
        }
    }

private:
    // The task's one completion: from its thread, or from start() when the
    // task never got one.
    void finish(Completion completion) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.active = false;  // the other fields keep their last values
        bool keep = true;
        try {
            if (on_end_) keep = on_end_(completion);
        } catch (...) {
        }
        if (keep) {
            try {
                queue_.push_back(std::move(completion));
            } catch (...) {
                // Room is reserved at every start; busy must be cleared whatever happens.
            }
        }
        [[maybe_unused]] const bool was_busy = busy_.exchange(false);
        assert(was_busy && "finish runs once per accepted start");
    }

    static Completion failed(Completion blank, TaskFailure where, const char* what, const FailFn& fail) noexcept {
        try {
            if (fail) fail(blank, where, what);
        } catch (...) {
            // Out of memory for the texts: the blank still ends the task.
        }
        return blank;
    }

    Completion take_blank() {
        Completion blank = std::move(*blank_);
        blank_.reset();
        return blank;
    }

    const FailFn fail_;
    const EndFn on_end_;
    mutable std::mutex mutex_;          // guards queue_, progress_ and the owner's live state
    std::vector<Completion> queue_;     // finished tasks not yet taken
    TaskProgress progress_;             // of the running or last task
    // Tests: hears each report. Its lock is taken before mutex_, never after,
    // and held while it runs, with mutex_ let go.
    std::mutex observer_mutex_;
    std::function<void(const TaskProgress&)> observer_;
    std::optional<Completion> blank_;   // the running task's failure base; the worker takes it
    std::atomic<bool> cancel_{false};
    std::atomic<bool> busy_{false};     // from an accepted start until its completion is queued
    std::thread thread_;                // the last task's thread; joined by the next start
};

// The shell of a service that runs one task at a time and keeps only the
// last completion (comparison, texture export): its progress, cancel, poll
// and join, over the `runner` that `Service` declares as its last member (and
// befriends this shell to reach).
template <typename Service, typename Completion>
class SingleTaskService {
public:
    SingleTaskService(const SingleTaskService&) = delete;
    SingleTaskService& operator=(const SingleTaskService&) = delete;

    // Of the running or last task.
    TaskProgress progress_snapshot() const { return task_runner().progress(); }
    // Read by the task wherever it looks; lasts until the next start.
    void cancel() { task_runner().cancel(); }
    // A start drops what was not polled, so at most one completion waits.
    std::optional<Completion> poll_completion() { return task_runner().take_last(); }
    void join_worker() { task_runner().join(); }
    bool is_busy() const { return task_runner().is_busy(); }

protected:
    SingleTaskService() = default;
    ~SingleTaskService() = default;

private:
    BackgroundRunner<Completion>& task_runner() { return static_cast<Service&>(*this).runner; }
    const BackgroundRunner<Completion>& task_runner() const { return static_cast<const Service&>(*this).runner; }
};

namespace detail {
// Test seam: a service's runner, for tests that run their own bodies through
// it; and the check of ZEDIREVE_RUNNER_IS_LAST.
struct RunnerAccess {
    template <typename Service>
    static auto& of(Service& service) {
        return service.runner;
    }

    // Whether `runner` is the last of Service's members: Service ends where
    // the runner does. A member declared after it begins at or past the
    // runner's end and makes Service larger; an owner more strictly aligned
    // than the runner is refused too (its padding cannot be told from a member).
    template <typename Service>
    static constexpr bool runner_is_last() {
#pragma GCC diagnostic push
        // offsetof is conditionally supported on a type that is not standard
        // layout; GCC and Clang, the compilers of every build, support it.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        return offsetof(Service, runner) + sizeof(Service::runner) == sizeof(Service);
#pragma GCC diagnostic pop
    }
};
}  // namespace detail

// After the class of each owner of a BackgroundRunner named `runner`: the
// build fails when a member is declared after the runner, or when the owner
// can be derived from, since the runner's destructor would then stop the
// task only after that member, or the derived class's, is gone.
#define ZEDIREVE_RUNNER_IS_LAST(Service)                                                        \
    static_assert(::zedireve::app::detail::RunnerAccess::runner_is_last<Service>(),             \
                  #Service " declares a member after its BackgroundRunner; the runner must be " \
                  "its last member (see BackgroundRunner.h)");                                  \
    static_assert(std::is_final_v<Service>,                                                     \
                  #Service " owns a BackgroundRunner and can be derived from; it must be final " \
                  "(see BackgroundRunner.h)")

}  // namespace zedireve::app
