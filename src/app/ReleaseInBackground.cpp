#include "app/ReleaseInBackground.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "core/WorkerPool.h"

namespace zedireve::app {
namespace {

// One worker for the whole process, made on first use and never joined: a
// hold still queued at exit is let go with the process.
struct Releaser {
    long owner = fs::this_process_id();  // a forked child has no worker of this one's
    core::WorkerPool* pool = new core::WorkerPool(1);
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;  // handed over, not yet let go
};

Releaser& releaser() {
    static Releaser* r = new Releaser;
    return *r;
}

}  // namespace

void release_in_background(fs::FileHold hold) {
    if (!hold.held()) return;
    Releaser& r = releaser();
    if (r.owner != fs::this_process_id()) return;  // let go here, as `hold` ends
    {
        std::lock_guard lock(r.mutex);
        ++r.pending;
    }
    r.pool->submit([&r, moved = std::make_shared<fs::FileHold>(std::move(hold))](std::size_t) {
        moved->release();
        std::lock_guard lock(r.mutex);
        if (--r.pending == 0) r.idle.notify_all();
    });
}

void wait_for_background_releases() {
    Releaser& r = releaser();
    std::unique_lock lock(r.mutex);
    r.idle.wait(lock, [&r] { return r.pending == 0; });
}

}  // namespace zedireve::app
