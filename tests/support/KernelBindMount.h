#pragma once
// A folder mounted again by the kernel (mount --bind), as containers and
// sandboxes do: the same file system, the same device, another top folder.
// Linux only, and only as root; elsewhere nothing is mounted and
// skip_reason() says why.
//
// The mount point is /tmp/zedireve-bind.<pid>.<n>/mnt. The destructor
// unmounts; the constructor first does the same for what test processes that
// have ended left behind.

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/FuseMounts.h"

namespace zedireve::test {

class KernelBindMount {
public:
    explicit KernelBindMount(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        if (::geteuid() != 0) {
            skip_reason_ = "a bind mount needs root";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        std::error_code ec;
        std::filesystem::create_directories(root(), ec);
        if (ec || ::mount(folder.c_str(), root().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            skip_reason_ = std::string("mount --bind refused: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }

    ~KernelBindMount() {
        if (!folder_.empty()) release(folder_);
    }

    KernelBindMount(const KernelBindMount&) = delete;
    KernelBindMount& operator=(const KernelBindMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point: the folder as the bind mount shows it.
    std::filesystem::path root() const { return folder_ / "mnt"; }

private:
    static constexpr const char* kPrefix = "zedireve-bind.";

    // Unmounts and removes the folder, never through a mount still there.
    static void release(const std::filesystem::path& folder) {
        const std::filesystem::path point = folder / "mnt";
        if (fuse_mounts::mounted_at(point)) ::umount2(point.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!fuse_mounts::mounted_at(point)) std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder_;  // /tmp/zedireve-bind.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    std::string skip_reason_;
};

}  // namespace zedireve::test
