#pragma once
// What the common part of the file locks (FileLock.cpp) asks of each
// system's form (linux/FileLock.cpp, windows/FileLock.cpp).

#include <cstdint>
#include <filesystem>

namespace zedireve::fs::detail {

// The file a lock try met, where the system tells: a holder in this process
// is found by it whatever spelling of the lock's folder it took.
struct LockNode {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::uint64_t file_id_high = 0;  // of a 128-bit id (Windows); 0 elsewhere
    bool operator==(const LockNode&) const = default;
};

// One try at a lock file (FileLock.cpp of each system). Taken: `handle` holds
// it. Busy: another holder has it. Moved: the name led elsewhere once it was
// locked; try again at once. Failed: `error` holds errno (EEXIST: a file
// that is not empty has the name, so it is nobody's lock). `node` is the
// file met, when known.
enum class LockTry { Taken, Busy, Moved, Failed };
LockTry try_lock_file(const std::filesystem::path& lock_file, std::intptr_t& handle, LockNode& node, int& error);
// Removes the lock file and lets go of `handle`.
void unlock_file(const std::filesystem::path& lock_file, std::intptr_t handle);

}  // namespace zedireve::fs::detail
