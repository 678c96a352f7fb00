#pragma once
// Locks between programs on lock files, and the one registry of what this
// process holds on them (FileLock.cpp; the lock itself in linux/ and windows/).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zedireve::fs {

// A lock file as a refusal names it: its path, and its owner while it is there.
std::string lock_file_text(const std::filesystem::path& lock_file);

// Whom a lock or a claim waits for: another task of this program, or
// another program.
enum class WaitingFor : std::uint8_t { ThisProgram, AnotherProgram };
// Told when a wait begins, and again when whom it waits for changes.
using WaitNotice = std::function<void(WaitingFor)>;

// An exclusive lock between programs, and between threads too (each FileLock
// is an open file of its own), on a lock file that exists while the lock is
// held: taken creates the file, letting go removes it. Linux: flock on the
// file, which is unlinked before it is closed; Windows: LockFileEx on a file
// opened delete-on-close. A taker that finds, once it holds the lock, that
// the name no longer leads to its file (removed or replaced meanwhile) tries
// again on what is there now, so two holders never meet. A holder that dies
// lets go with its process; on Linux its file stays until the next taker
// lets go of it. A lock file is empty: a file with bytes at the name is
// nobody's lock, and is neither taken nor removed (EEXIST).
class FileLock {
public:
    // How a taker treats a holder in this process: as any other, waited for
    // up to the wait given; or waited out however long it holds, as a task
    // of this program that will let go when done (a holder on the taker's
    // own thread is never waited out: the taker is refused at once).
    enum class HolderHere : std::uint8_t { AsAnyOther, WaitOut };

    FileLock() = default;  // holds nothing
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock at `lock_file`, trying again for up to `wait` while
    // another holder has it (a wait of 0 tries once). Every wait, a holder
    // of this process waited out included, ends once `cancel` is set.
    static FileLock acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds wait,
                            HolderHere here = HolderHere::AsAnyOther, const std::atomic<bool>* cancel = nullptr,
                            const WaitNotice& notice = {});

    bool held() const { return handle_ != -1; }
    // Not held because another holder kept it for the whole wait.
    bool busy() const { return busy_; }
    // Busy, and the holder is in this process (another task of this program,
    // or the taker's own thread): no other program. Canceled: the wait the
    // cancel ended was for a holder in this process.
    bool held_here() const { return held_here_; }
    // Not held because the cancel flag ended the wait.
    bool canceled() const { return canceled_; }
    // Not held for another reason: errno of the failed step (the lock file
    // could not be created, or something that is not a lock file has its name).
    int error_number() const { return error_; }
    // Lets go and removes the lock file; nothing when not held.
    void release();

    // Takers of this process waiting out a holder of this process now, of
    // a FileLock or an ArchiveClaim (tests).
    static std::size_t takers_waiting_here();

private:
    std::filesystem::path path_;  // the lock file while held
    std::intptr_t handle_ = -1;   // descriptor or HANDLE; -1 when not held
    std::uint64_t serial_ = 0;    // among this process's holds; 0 when not held
    bool busy_ = false;
    bool held_here_ = false;      // busy through a holder of this process
    bool canceled_ = false;       // the cancel flag ended the wait
    int error_ = 0;
};

// A task's claim on rewriting an archive, in the one registry of this
// process's holds that FileLock keeps, keyed by the archive's lock file
// (lock_file_path, and the lock file's node while one is there): no two
// tasks of this program rewrite the archives of one lock file at once.
// Taken while no hold of the lock file is there. Refused while another
// claim's archive is surely the same file (same_file, asked at that moment:
// a holder whose own rename has replaced its file still counts by name),
// and while another claim of it is on the asking thread itself; waited for
// while another claim's archive only may be it, or another thread holds the
// lock file itself (FileLock), until that one lets go or `cancel` is set.
// A claim of another thread on another lock file whose archive may be this
// one (same_entry not Different: two mounts the disk cannot tell apart) is
// a doubt, and a doubt waits like a match: of two such claims the later one
// waits. A FileLock of the asking thread is left to that lock, which refuses.
class ArchiveClaim {
public:
    ArchiveClaim() = default;  // holds nothing
    static ArchiveClaim take(const std::filesystem::path& archive, const std::atomic<bool>* cancel = nullptr,
                             const WaitNotice& notice = {});
    ArchiveClaim(ArchiveClaim&& other) noexcept;
    ArchiveClaim& operator=(ArchiveClaim&& other) noexcept;
    ArchiveClaim(const ArchiveClaim&) = delete;
    ArchiveClaim& operator=(const ArchiveClaim&) = delete;
    ~ArchiveClaim();

    bool held() const { return serial_ != 0; }
    // Not held because the cancel flag ended the wait (else refused).
    bool canceled() const { return canceled_; }
    void release();

private:
    std::uint64_t serial_ = 0;  // among this process's holds; 0 when not held
    bool canceled_ = false;
};

}  // namespace zedireve::fs
