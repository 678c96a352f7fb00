/*
 * Runs tasks on a few threads and keeps archive jobs in index order on top of them. WorkerPool
 * threads take tasks from one deque under one mutex. OrderedJobs hands out job indices in order
 * through `next_`, to whichever thread asks: a pool task, or the caller running jobs inline.
 * Callers wait on `done_cv_`, and the first exception a job throws is rethrown on the caller's
 * thread. Its destructor cancels, then waits until every submitted pool task has returned, because
 * those tasks hold `this`.
 */
#include "core/WorkerPool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace zedireve::core {

std::size_t default_worker_count() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // With 8 hardware threads this gives 4, with 2 it gives 2; with 1 or 0 (0 means the count is
    // unknown) it gives 0.
    return hardware <= 1 ? 0 : std::min<std::size_t>(4, hardware);
}

std::size_t resolve_worker_count(const std::optional<std::size_t>& workers) {
    return workers ? *workers : default_worker_count();
}

WorkerPool::WorkerPool(std::size_t workers) {
    threads_.reserve(workers);
    for (std::size_t lane = 0; lane < workers; ++lane) {
        try {
            // Each lane equals the thread's index in threads_, so lanes run 0..size()-1.
            threads_.emplace_back([this, lane] { run(lane); });
        } catch (const std::system_error&) {
            break;  // the threads the system gave; with none, jobs run on the caller's thread
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // run returns only when the queue is empty, so every queued task runs before the join ends.
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void(std::size_t)> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run(std::size_t lane) {
    for (;;) {
        std::function<void(std::size_t)> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // When stopping, a worker still drains what is left before it returns.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The task runs outside the lock, so other workers can take tasks meanwhile.
        task(lane);
    }
}

LaneBuffers::LaneBuffers(const WorkerPool& pool, std::size_t size) : size_(size) {
    // The `<=` makes size()+1 buffers; the last one is the caller's lane, pool.size(). Their
    // contents start uninitialized.
    for (std::size_t lane = 0; lane <= pool.size(); ++lane)
        buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
}

OrderedJobs::OrderedJobs(WorkerPool* pool, std::size_t count, std::size_t window, Job job)
    : pool_(pool != nullptr && pool->size() > 0 ? pool : nullptr),
      count_(count),
      window_(window),
      job_(std::move(job)),
      done_(count, 0) {}

OrderedJobs::~OrderedJobs() {
    cancel();
    // Tasks queued on the pool still point here; they return at once now.
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return queued_ == 0; });
}

void OrderedJobs::release(std::size_t k) {
    std::size_t added = 0;
    {
        std::lock_guard lock(mutex_);
        // A k that was already released does nothing, not even the window wait.
        if (canceled_ || k >= count_ || k < released_) return;
        // With released_ = 3 and k = 5, jobs 3, 4 and 5 are added.
        added = k + 1 - released_;
        released_ = k + 1;
        // Counted under the lock before submitting, so the destructor cannot see zero while tasks
        // are still being added.
        if (pool_ != nullptr) queued_ += added;
    }
    if (pool_ != nullptr) {
        for (std::size_t i = 0; i < added; ++i) pool_->submit([this](std::size_t lane) { run_queued(lane); });
    }
    if (window_ == 0) {
        wait(k);
    } else if (k >= window_) {
        // With a window of 2 and k = 5 this waits for job 3, leaving at most jobs 4 and 5
        // unfinished.
        wait(k - window_);
    }
}

void OrderedJobs::wait(std::size_t k) {
    if (pool_ == nullptr) {
        run_inline_up_to(k);
    } else {
        std::unique_lock lock(mutex_);
        // Also ends once canceled or failed with nothing running, since job k may then never
        // start.
        done_cv_.wait(lock, [&] { return done_[k] != 0 || ((canceled_ || error_) && running_ == 0); });
    }
    rethrow_error();
}

void OrderedJobs::wait_helping(std::size_t k) {
    if (pool_ != nullptr) run_inline_up_to(k);
    wait(k);
}

void OrderedJobs::finish() {
    if (pool_ == nullptr) {
        if (released_ > 0) run_inline_up_to(released_ - 1);
    } else {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return running_ == 0 && (next_ >= released_ || canceled_ || error_); });
    }
    rethrow_error();
}

void OrderedJobs::cancel() {
    std::unique_lock lock(mutex_);
    canceled_ = true;
    aborted_.store(true, std::memory_order_relaxed);
    done_cv_.wait(lock, [&] { return running_ == 0; });
}

void OrderedJobs::rethrow_error() {
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // Cleared while taken, so each exception is rethrown once.
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

void OrderedJobs::run_queued(std::size_t lane) {
    // A task carries no index: it runs whichever job is next, so tasks match jobs in count but not
    // in identity.
    run_next(lane);
    std::lock_guard lock(mutex_);
    --queued_;
    done_cv_.notify_all();  // under the lock: the destructor may be waiting for this
}

void OrderedJobs::run_next(std::size_t lane) {
    std::size_t k = 0;
    {
        std::lock_guard lock(mutex_);
        // After a job throws, no further job starts.
        if (canceled_ || error_ || next_ >= released_) return;
        k = next_++;
        ++running_;
    }
    std::exception_ptr error;
    try {
        job_(k, lane);
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    --running_;
    done_[k] = 1;
    if (error && !error_) error_ = error;
    done_cv_.notify_all();
}

void OrderedJobs::run_inline_up_to(std::size_t k) {
    // The caller's lane is pool.size(), matching the caller's LaneBuffers buffer.
    const std::size_t lane = pool_ != nullptr ? pool_->size() : 0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Stops once job k has started (k < next_), even if another thread is still running
            // it; wait covers that.
            if (k < next_ || next_ >= released_ || canceled_ || error_) return;
        }
        run_next(lane);
    }
}

}  // namespace zedireve::core
