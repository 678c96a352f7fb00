// What is the same on Linux and Windows: path text, asset lookup, temporary
// names, file locks, the background release of held files,
// and atomic replacement and verified copies (over fs::FileOutput).

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/Progress.h"
#include "core/WorkerPool.h"
#include "fs/FileOutput.h"
#include "fs/RangeReader.h"
#include "platform/Platform.h"
#include "platform/PlatformCommon.h"

namespace zedireve::platform {
namespace stdfs = std::filesystem;

namespace detail {

bool exists_quietly(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

stdfs::path current_dir_or_empty() {
    std::error_code ec;
    stdfs::path dir = stdfs::current_path(ec);
    return ec ? stdfs::path() : dir;
}

stdfs::path resolve_asset_in(const stdfs::path& assets_dir, const std::string& relative) {
    std::string name = relative;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return assets_dir / from_utf8(name);
}

}  // namespace detail

std::string to_utf8(const stdfs::path& path) { return fs::path_to_utf8(path); }

std::string file_name_utf8(const stdfs::path& path) { return to_utf8(path.filename()); }

std::string lock_file_text(const stdfs::path& lock_file) {
    const std::string owner = file_owner_name(lock_file);
    return to_utf8(lock_file) + (owner.empty() ? std::string() : " (owner: " + owner + ")");
}

stdfs::path make_unique_temp_path(const stdfs::path& target, const std::string& suffix) {
    return fs::unique_temp_path(target, from_utf8(suffix));
}

bool is_absolute_path(const stdfs::path& path) {
#ifdef _WIN32
    if (path.native().starts_with(LR"(\\?\)")) return true;
#endif
    return path.is_absolute();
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

FileHold::FileHold(FileHold&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileHold::~FileHold() { release(); }

namespace {

long this_process() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

// One worker for the whole process, made on first use and never joined: a
// hold still queued at exit is let go with the process.
struct Releaser {
    long owner = this_process();  // a forked child has no worker of this one's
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

void release_in_background(FileHold hold) {
    if (!hold.held()) return;
    Releaser& r = releaser();
    if (r.owner != this_process()) return;  // let go here, as `hold` ends
    {
        std::lock_guard lock(r.mutex);
        ++r.pending;
    }
    r.pool->submit([&r, moved = std::make_shared<FileHold>(std::move(hold))](std::size_t) {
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
    long owner = this_process();  // a forked child holds none of these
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
    if (h.owner == this_process()) return;
    h.owner = this_process();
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
    const bool gone = fs::wait_unless_canceled(h.released, lock, cancel, [&] { return !h.holds.contains(serial); });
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
    fs::PollingWait waiting(wait, cancel);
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
        const std::optional<fs::Polled> end = waiting.ended();
        if (end == fs::Polled::TimedOut) {
            // A Busy that carries an error met no holder (Windows: no access).
            lock.error_ = error;
            lock.busy_ = error == 0;
            lock.held_here_ = lock.busy_ && lock_held_here(lock_file, node);
            return lock;
        }
        if (end == fs::Polled::Canceled) {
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

stdfs::path resolve_asset_path(const std::string& relative) {
    return detail::resolve_asset_in(get_system_paths().assets_dir, relative);
}

// --- atomic replacement and copies: fs::FileOutput's one route (replace_with_output) ---

namespace {

using VoidResult = fs::Result<void>;

constexpr const char* kMissingTemp = "Temporary file does not exist for atomic replacement.";
constexpr const char* kCreateDirFailed = "Failed to create target directory.";
constexpr const char* kReplaceFailed = fs::kReplaceTargetFailedMessage;
constexpr const char* kMoveFailed = fs::kMoveToTargetFailedMessage;
constexpr const char* kCopyFailed = fs::kCopyFailedMessage;

}  // namespace

VoidResult atomic_replace_file(const stdfs::path& temp, const stdfs::path& target) {
    if (!detail::exists_quietly(temp)) return VoidResult::failure(kMissingTemp, to_utf8(temp));
    // Adopted, the temporary file stays the caller's whatever happens.
    fs::FileOutput out;
    if (!out.adopt(temp, target)) {
        bool target_exists = false;
        if (VoidResult usable = fs::check_replaceable(target, target_exists); !usable.is_ok()) return usable;
        return VoidResult::failure(target_exists ? kReplaceFailed : kMoveFailed,
                                   fs::system_error_text(out.error_code()));
    }
    return fs::replace_with_output(out, target);
}

// The route of a restore's copy: a temporary of our own, which every way out
// but the rename removes, with the rights of the file it replaces (a new
// copy's are the source's, so a read-only source stays read-only).
VoidResult copy_file_verified(const stdfs::path& source, const stdfs::path& destination) {
    std::error_code ec;
    if (const stdfs::path parent = destination.parent_path(); !parent.empty()) {
        stdfs::create_directories(parent, ec);
        if (ec) return VoidResult::failure(kCreateDirFailed, fs::system_error_text(ec));
    }
    fs::FileOutput out;
    if (!out.create(destination, ".copytmp")) return VoidResult::failure(kCopyFailed, out.error_text());
    out.keep_permissions_of(stdfs::exists(destination, ec) ? destination : source);
    if (VoidResult copied = fs::copy_file_into(source, out); !copied.is_ok()) return copied;
    return fs::replace_with_output(out, destination);
}

}  // namespace zedireve::platform
