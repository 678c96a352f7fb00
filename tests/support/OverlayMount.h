#pragma once
// fuse-overlayfs whose upper folder is on a disk that folds case: NTFS
// through lowntfs-3g with ignore_case, or exFAT through exfat-fuse. The
// overlay keeps case apart over a disk that joins it: beside a.img it
// answers "no such file" for A.img, and a rename to A.img lands on a.img
// on the disk below. Linux only, and only as root with /dev/fuse, the disk's
// tools and fuse-overlayfs; elsewhere nothing is mounted and skip_reason()
// says what is missing.
//
// The overlay is /tmp/zedireve-overlay.<pid>.<n>/mnt, over an empty lower
// folder beside it; its upper and work folders are "up" and "work" at the
// disk's root. The destructor unmounts the overlay before the disk; the
// constructor first unmounts what test processes that have ended left.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/ExfatMount.h"
#include "support/FuseMounts.h"
#include "support/NtfsMount.h"

namespace zedireve::test {

class OverlayMount {
public:
    enum class Disk { Ntfs, Exfat };

    explicit OverlayMount(Disk disk) {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        skip_reason_ = cannot_mount();
        if (!skip_reason_.empty()) return;
        if (!run("command -v fuse-overlayfs")) {
            skip_reason_ = "fuse-overlayfs is missing";
            return;
        }
        if (disk == Disk::Ntfs) {
            ntfs_ = std::make_unique<NtfsMount>(false);
            if (!ntfs_->mounted()) skip_reason_ = "no NTFS disk: " + ntfs_->skip_reason();
        } else {
            exfat_ = std::make_unique<ExfatMount>();
            if (!exfat_->mounted()) skip_reason_ = "no exFAT disk: " + exfat_->skip_reason();
        }
        if (!skip_reason_.empty()) return;
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        std::error_code ec;
        std::filesystem::create_directories(folder_ / "lower", ec);
        std::filesystem::create_directories(root(), ec);
        std::filesystem::create_directories(upper(), ec);
        std::filesystem::create_directories(disk_root() / "work", ec);
        if (ec) {
            skip_reason_ = "the overlay's folders could not be made";
            return;
        }
        mount_overlay();
    }

    ~OverlayMount() {
        if (!folder_.empty()) release(folder_);
    }

    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The overlay, where the writes go.
    std::filesystem::path root() const { return folder_ / "mnt"; }
    // The overlay's upper folder on the disk itself: what the disk holds.
    std::filesystem::path upper() const { return disk_root() / "up"; }

    // Unmounts the overlay and the disk, mounts both again: what the disk
    // then shows is what it wrote. True when both are mounted again; else
    // skip_reason() says why.
    bool remount() {
        using namespace fuse_mounts;
        if (!mounted_) return false;
        mounted_ = false;
        if (!run("umount " + root().string()) || mounted_at(root())) {
            skip_reason_ = "the overlay is busy: it cannot be unmounted";
            return false;
        }
        const bool disk = ntfs_ ? ntfs_->remount() : exfat_->remount();
        if (!disk) {
            skip_reason_ = "the disk could not be remounted: " + (ntfs_ ? ntfs_->skip_reason() : exfat_->skip_reason());
            return false;
        }
        mount_overlay();
        return mounted_;
    }

private:
    static constexpr const char* kPrefix = "zedireve-overlay.";

    std::filesystem::path disk_root() const { return ntfs_ ? ntfs_->root() : exfat_->root(); }

    void mount_overlay() {
        using namespace fuse_mounts;
        const std::string options = "lowerdir=" + (folder_ / "lower").string() + ",upperdir=" + upper().string() +
                                    ",workdir=" + (disk_root() / "work").string();
        if (!run("fuse-overlayfs -o " + options + " " + root().string()) || !mounted_at(root())) {
            skip_reason_ = "fuse-overlayfs failed";
            return;
        }
        mounted_ = true;
    }

    // Unmounts the overlay and removes its folders; the disk is its own
    // helper's (an ended process's disk is released by that helper's
    // constructor, once the overlay over it is gone).
    static void release(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        unmount(folder / "mnt");
        std::error_code ec;
        if (!mounted_at(folder / "mnt")) std::filesystem::remove_all(folder, ec);
    }

    // The disk, made before the overlay and gone after it (members end in
    // reverse order: the destructor's release comes first).
    std::unique_ptr<NtfsMount> ntfs_;
    std::unique_ptr<ExfatMount> exfat_;
    std::filesystem::path folder_;  // /tmp/zedireve-overlay.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    std::string skip_reason_;
};

}  // namespace zedireve::test
