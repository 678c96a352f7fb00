#pragma once
// A folder of this machine's disk mounted again through FUSE by bindfs: a
// FUSE disk that keeps letter case apart, as sshfs, rclone, gocryptfs and
// ntfs-3g do by default, so `a.img` and `A.img` are two files there. Linux
// only, and only as root with /dev/fuse and bindfs; elsewhere nothing is
// mounted and skip_reason() says what is missing.
//
// Everything lives in /tmp/zedireve-bindfs.<pid>.<n>: the folder underneath
// (unless another is given) and the mount point. The destructor unmounts; the constructor first does
// the same for what test processes that have ended left behind.

#include <atomic>
#include <filesystem>
#include <string>

#include "support/FuseMounts.h"

namespace zedireve::test {

class BindfsMount {
public:
    // `options` go to bindfs's -o (allow_other: other users may use it);
    // `over` is the folder to mount again, a fresh one of its own when empty.
    explicit BindfsMount(const std::string& options = "", const std::filesystem::path& over = {}) {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        skip_reason_ = cannot_mount();
        if (!skip_reason_.empty()) return;
        if (!run("command -v bindfs")) {
            skip_reason_ = "bindfs is missing";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        underneath_ = over.empty() ? folder_ / "under" : over;
        std::error_code ec;
        std::filesystem::create_directories(underneath_, ec);
        std::filesystem::create_directories(root(), ec);
        const std::string with = options.empty() ? "" : "-o " + options + " ";
        if (ec || !run("bindfs " + with + underneath_.string() + " " + root().string()) || !mounted_at(root())) {
            skip_reason_ = "bindfs failed";
            return;
        }
        mounted_ = true;
    }

    ~BindfsMount() {
        if (!folder_.empty()) release(folder_);
    }

    BindfsMount(const BindfsMount&) = delete;
    BindfsMount& operator=(const BindfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point: the folder as FUSE shows it.
    std::filesystem::path root() const { return folder_ / "mnt"; }
    // The folder itself, on the disk underneath.
    std::filesystem::path underneath() const { return underneath_; }

private:
    static constexpr const char* kPrefix = "zedireve-bindfs.";

    // Unmounts and removes the folder.
    static void release(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        const std::filesystem::path point = folder / "mnt";
        unmount(point);
        std::error_code ec;
        if (!fuse_mounts::mounted_at(point)) std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder_;  // /tmp/zedireve-bindfs.<pid>.<n>; empty when none was made
    std::filesystem::path underneath_;  // the folder mounted again
    bool mounted_ = false;
    std::string skip_reason_;
};

}  // namespace zedireve::test
