#include "fs/FileLock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fs/FileLockDetail.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "fs/Wait.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

std::string lock_file_text(const stdfs::path& lock_file) {
    const std::string owner = file_owner_name(lock_file);
    return path_to_utf8(lock_file) + (owner.empty() ? std::string() : " (owner: " + owner + ")");
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      serial_(std::exchange(other.serial_, 0)),
      busy_(other.busy_),
      held_here_(other.held_here_),
      canceled_(other.canceled_),
      error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
        serial_ = std::exchange(other.serial_, 0);
        busy_ = other.busy_;
        held_here_ = other.held_here_;
        canceled_ = other.canceled_;
        error_ = other.error_;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

namespace {

// The one registry of what this process holds on lock files: every held
// FileLock, and every task's claim on the archives a lock file stands for
// (claim_archive, the write lease). Keyed by the lock file: two entries
// meet when their paths are one, or their lock files' nodes where both are
// known (one folder under two mounts). The disk is never asked under the
// mutex, so a stalled disk stalls only the task that asked it. Never
// destroyed: threads may let go at exit.
struct HeldHere {
    struct Hold {
        stdfs::path lock_file;         // as the holder named it
        detail::LockNode node;      // the lock file held, where known; never known for a claim
        std::thread::id thread;     // the holder's thread
        bool claim = false;         // a task's claim, not a FileLock
        stdfs::path archive;           // a claim's archive
    };
    long owner = this_process_id();  // a forked child holds none of these
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::uint64_t, Hold> holds;  // by serial
    std::uint64_t next_serial = 1;
    std::size_t waiting = 0;              // takers waiting out one of them
};

HeldHere& registry() {
    static HeldHere* h = new HeldHere;
    return *h;
}

// Caller holds the mutex.
void forget_if_forked(HeldHere& h) {
    if (h.owner == this_process_id()) return;
    h.owner = this_process_id();
    h.holds.clear();
}

bool meets(const HeldHere::Hold& hold, const stdfs::path& lock_file, const detail::LockNode& node) {
    return hold.lock_file == lock_file || (node.known && hold.node.known && hold.node == node);
}

// The first hold that meets the key: FileLocks only, or for a claim also
// claims, and no FileLock of this thread (whose lock then refuses, saying
// it is this program's). Caller holds the mutex.
const std::pair<const std::uint64_t, HeldHere::Hold>* meeting(const HeldHere& h, const stdfs::path& lock_file,
                                                             const detail::LockNode& node, bool claims) {
    for (const auto& entry : h.holds) {
        const HeldHere::Hold& hold = entry.second;
        if (claims ? !hold.claim && hold.thread == std::this_thread::get_id() : hold.claim) continue;
        if (meets(hold, lock_file, node)) return &entry;
    }
    return nullptr;
}

std::uint64_t remember(HeldHere& h, HeldHere::Hold hold) {
    const std::uint64_t serial = h.next_serial++;
    h.holds.emplace(serial, std::move(hold));
    return serial;
}

void forget(std::uint64_t serial) {
    HeldHere& h = registry();
    std::lock_guard lock(h.mutex);
    h.holds.erase(serial);
    h.released.notify_all();
}

// Waits, counted among the waiting, until hold `serial` is let go; false
// once `cancel` is set first. Caller holds the mutex through `lock`.
bool wait_out(HeldHere& h, std::unique_lock<std::mutex>& lock, std::uint64_t serial,
              const std::atomic<bool>* cancel) {
    ++h.waiting;
    const bool gone = wait_unless_canceled(h.released, lock, cancel, [&] { return !h.holds.contains(serial); });
    --h.waiting;
    return gone;
}

enum class HolderHereIs : std::uint8_t { None, ThisThread, WaitedOut, Canceled };

// Waits while another thread of this process holds the lock `path` names,
// or the file `node`; `waiting` is told first.
HolderHereIs wait_out_holder_here(const stdfs::path& path, const detail::LockNode& node,
                                  const std::atomic<bool>* cancel, const std::function<void()>& waiting) {
    HeldHere& h = registry();
    std::unique_lock lock(h.mutex);
    forget_if_forked(h);
    const auto* holder = meeting(h, path, node, false);
    if (holder == nullptr) return HolderHereIs::None;
    if (holder->second.thread == std::this_thread::get_id()) return HolderHereIs::ThisThread;
    lock.unlock();
    waiting();
    lock.lock();
    for (holder = meeting(h, path, node, false); holder != nullptr; holder = meeting(h, path, node, false))
        if (!wait_out(h, lock, holder->first, cancel)) return HolderHereIs::Canceled;
    return HolderHereIs::WaitedOut;
}

bool lock_held_here(const stdfs::path& path, const detail::LockNode& node) {
    HeldHere& h = registry();
    std::lock_guard lock(h.mutex);
    forget_if_forked(h);
    return meeting(h, path, node, false) != nullptr;
}

// The node of the lock file at `path` now, where one is there.
detail::LockNode node_of(const stdfs::path& lock_file) {
    const std::optional<FileStamp> stamp = read_file_stamp(lock_file);
    if (!stamp) return {};
    return {true, stamp->device, stamp->file_id, stamp->file_id_high};
}

}  // namespace

std::size_t FileLock::takers_waiting_here() {
    HeldHere& h = registry();
    std::lock_guard lock(h.mutex);
    return h.waiting;
}

void FileLock::release() {
    if (handle_ == -1) return;
    detail::unlock_file(path_, std::exchange(handle_, -1));
    if (serial_ != 0) forget(std::exchange(serial_, 0));
}

FileLock FileLock::acquire(const stdfs::path& lock_file, std::chrono::milliseconds wait, HolderHere here,
                           const std::atomic<bool>* cancel, const WaitNotice& notice) {
    PollingWait waiting(wait, cancel);
    int moves = 0;
    FileLock lock;
    std::optional<WaitingFor> told;
    const auto tell = [&](WaitingFor whom) {
        if (told == whom) return;
        told = whom;
        if (notice) notice(whom);
    };
    for (;;) {
        std::intptr_t handle = -1;
        detail::LockNode node;
        int error = 0;
        const detail::LockTry outcome = detail::try_lock_file(lock_file, handle, node, error);
        if (outcome == detail::LockTry::Taken) {
            HeldHere& h = registry();
            std::lock_guard registry(h.mutex);
            forget_if_forked(h);
            lock.path_ = lock_file;
            lock.handle_ = handle;
            lock.serial_ = remember(h, {lock_file, node, std::this_thread::get_id(), false, {}});
            return lock;
        }
        if (outcome == detail::LockTry::Failed) {
            lock.error_ = error;
            return lock;
        }
        // A holder let go between the open and the lock: at once, a few times.
        if (outcome == detail::LockTry::Moved && ++moves < 8) continue;
        // A task of this program: the wait for other programs starts again once
        // it is done. This thread itself will not let go while it waits here.
        if (here == HolderHere::WaitOut) {
            const HolderHereIs holder =
                wait_out_holder_here(lock_file, node, cancel, [&] { tell(WaitingFor::ThisProgram); });
            if (holder == HolderHereIs::ThisThread) {
                lock.busy_ = lock.held_here_ = true;
                return lock;
            }
            if (holder == HolderHereIs::Canceled) {
                lock.canceled_ = lock.held_here_ = true;
                return lock;
            }
            if (holder == HolderHereIs::WaitedOut) {
                waiting.restart();
                moves = 0;
                continue;
            }
        }
        const std::optional<Polled> end = waiting.ended();
        if (end == Polled::TimedOut) {
            // A Busy that carries an error met no holder (Windows: no access).
            lock.error_ = error;
            lock.busy_ = error == 0;
            lock.held_here_ = lock.busy_ && lock_held_here(lock_file, node);
            return lock;
        }
        if (end == Polled::Canceled) {
            lock.canceled_ = true;
            return lock;
        }
        if (wait.count() > 0) tell(lock_held_here(lock_file, node) ? WaitingFor::ThisProgram : WaitingFor::AnotherProgram);
        waiting.sleep();
    }
}

ArchiveClaim::ArchiveClaim(ArchiveClaim&& other) noexcept : serial_(std::exchange(other.serial_, 0)) {}

ArchiveClaim& ArchiveClaim::operator=(ArchiveClaim&& other) noexcept {
    if (this != &other) {
        release();
        serial_ = std::exchange(other.serial_, 0);
    }
    return *this;
}

ArchiveClaim::~ArchiveClaim() { release(); }

void ArchiveClaim::release() {
    if (serial_ != 0) forget(std::exchange(serial_, 0));
}

// Asked at once, outside the mutex: the lock file's path and node. Under
// it only the registry is compared; an archive's sameness with another
// claim's is asked after letting go.
//
//   a hold of the lock file     on this thread: refused; another claim whose
//                               archive is surely this one: refused; else
//                               waited out
//   an earlier claim of another then a claim of another lock file whose
//   lock file, another thread   archive may be this one (a doubt counts as
//                               one file): waited out, this claim made first
//                               so that of two such claims only the later waits
ArchiveClaim ArchiveClaim::take(const stdfs::path& archive, const std::atomic<bool>* cancel, const WaitNotice& notice) {
    ArchiveClaim claim;
    const stdfs::path lock_file = lock_file_path(archive);
    const detail::LockNode node = node_of(lock_file);
    const std::thread::id self = std::this_thread::get_id();
    HeldHere& h = registry();
    std::unique_lock lock(h.mutex);
    forget_if_forked(h);
    for (const auto* holder = meeting(h, lock_file, node, true); holder != nullptr;
         holder = meeting(h, lock_file, node, true)) {
        if (holder->second.thread == self) return claim;
        const std::uint64_t serial = holder->first;
        if (holder->second.claim) {
            const stdfs::path other = holder->second.archive;
            lock.unlock();
            if (surely_same(same_file(other, archive))) return claim;
            lock.lock();
        }
        // A file that only may be this one, or one a task of this program is writing now.
        if (notice) {
            lock.unlock();
            notice(WaitingFor::ThisProgram);
            lock.lock();
            if (!h.holds.contains(serial)) continue;
        }
        if (!wait_out(h, lock, serial, cancel)) {
            claim.canceled_ = true;
            return claim;
        }
    }
    claim.serial_ = remember(h, {lock_file, {}, self, true, archive});
    std::vector<std::pair<std::uint64_t, stdfs::path>> earlier;
    for (const auto& [serial, hold] : h.holds)
        if (hold.claim && serial < claim.serial_ && hold.thread != self && !meets(hold, lock_file, node))
            earlier.emplace_back(serial, hold.archive);
    if (earlier.empty()) return claim;
    lock.unlock();
    std::vector<std::uint64_t> doubts;
    DiskQuestions disk;
    for (const auto& [serial, other] : earlier)
        if (may_be_same(disk.same_entry(other, archive))) doubts.push_back(serial);
    if (!doubts.empty() && notice) notice(WaitingFor::ThisProgram);
    lock.lock();
    for (const std::uint64_t serial : doubts) {
        if (!wait_out(h, lock, serial, cancel)) {
            h.holds.erase(std::exchange(claim.serial_, 0));
            h.released.notify_all();
            claim.canceled_ = true;
            return claim;
        }
    }
    return claim;
}

}  // namespace zedireve::fs
