#pragma once
// A few worker threads for the long archive jobs, and ordered jobs on them.
//
//   WorkerPool      threads taking tasks first in, first out; joined on destruction
//   LaneBuffers     a buffer for each worker and one for the caller
//   OrderedJobs     job(0..count-1) started in index order as the caller
//                   releases them; the caller waits for each in its own order
//
// Progress callbacks never reach the workers: the caller releases, waits and
// reports, so callbacks run on its thread in item order. A job may read a
// cancel flag itself, to start nothing more once it is set.
// With no workers every job runs on the caller's thread when it is needed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace zedireve::core {

// min(4, hardware threads); 0, all on the calling thread, on one core.
std::size_t default_worker_count();
// The option's value, or default_worker_count() when it is empty.
std::size_t resolve_worker_count(const std::optional<std::size_t>& workers);

class WorkerPool {
public:
    // Up to `workers` threads: fewer when the system cannot start more.
    explicit WorkerPool(std::size_t workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Runs what is queued, then joins.
    ~WorkerPool();

    std::size_t size() const { return threads_.size(); }
    // Queues a task; it receives the lane (0..size()-1) of the thread running it.
    // Needs at least one worker.
    void submit(std::function<void(std::size_t lane)> task);

private:
    void run(std::size_t lane);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(std::size_t)>> tasks_;  // waiting, oldest first
    bool stopping_ = false;                                // no more tasks will come
    std::vector<std::thread> threads_;
};

// One buffer per lane of a pool, the caller's lane included.
class LaneBuffers {
public:
    LaneBuffers(const WorkerPool& pool, std::size_t size);
    std::span<std::uint8_t> operator[](std::size_t lane) const { return {buffers_[lane].get(), size_}; }

private:
    std::size_t size_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
};

class OrderedJobs {
public:
    // job(k, lane) for k in [0, count); lane is the worker's, or pool.size() on
    // the caller's thread. At most `window` released jobs are unfinished; a
    // window of 0 runs each job as it is released.
    using Job = std::function<void(std::size_t k, std::size_t lane)>;
    OrderedJobs(WorkerPool* pool, std::size_t count, std::size_t window, Job job);
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;
    // Drops what has not started and waits for the rest.
    ~OrderedJobs();

    // Lets jobs up to k start; then waits, when the window is full, for the
    // oldest unfinished one.
    void release(std::size_t k);
    void release_all() { if (count_ > 0) release(count_ - 1); }
    // Blocks until job k (released before) has finished; without workers runs
    // the released jobs up to k here.
    void wait(std::size_t k);
    // The same, but the released jobs up to k that no worker has started run
    // here first: a caller that needs job k never waits for a worker to wake.
    void wait_helping(std::size_t k);
    // Waits for every released job.
    void finish();
    // Released jobs that have not started are dropped and aborted() reads
    // true; returns once the running ones have ended.
    void cancel();
    // For long jobs to poll: their results are no longer wanted.
    bool aborted() const { return aborted_.load(std::memory_order_relaxed); }

private:
    void run_queued(std::size_t lane);  // a pool task: one job, then the task count
    void run_next(std::size_t lane);    // one released job, if any is left
    void run_inline_up_to(std::size_t k);
    void rethrow_error();               // a job's exception, on the caller's thread

    WorkerPool* pool_;  // null or empty: everything on the caller's thread
    std::size_t count_;
    std::size_t window_;
    Job job_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    std::size_t released_ = 0;       // jobs [0, released_) may start
    std::size_t next_ = 0;           // next job to start
    std::size_t running_ = 0;        // started, not finished
    std::vector<std::uint8_t> done_;  // per job: finished
    std::size_t queued_ = 0;         // pool tasks submitted, not yet returned
    bool canceled_ = false;
    std::exception_ptr error_;       // first exception a job threw
    std::atomic<bool> aborted_{false};
};

}  // namespace zedireve::core
