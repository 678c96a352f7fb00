#pragma once
// A fresh NTFS file system in an image file, mounted through FUSE by
// lowntfs-3g with ignore_case: a disk that joins names by NTFS's own up-case
// table ($UpCase), which joins pairs exFAT's keeps apart (ɐ and Ɐ) and keeps
// apart pairs exFAT's joins (ς and Σ). Optionally seen through bindfs on top,
// a second FUSE layer that passes names through. Linux only, and only as
// root with /dev/fuse, mkntfs and lowntfs-3g (and bindfs for the layer);
// elsewhere nothing is mounted and skip_reason() says what is missing.
//
// Everything lives in /tmp/zedireve-ntfs.<pid>.<n>: the image and the mount
// points. The destructor unmounts; the constructor first does the same for
// what test processes that have ended left behind. remount() mounts the
// image afresh.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/FuseMounts.h"

namespace zedireve::test {

class NtfsMount {
public:
    // `options` are added to lowntfs-3g's ignore_case (windows_names: names
    // Windows could not open are refused).
    explicit NtfsMount(bool through_bindfs, const std::string& options = "") {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        skip_reason_ = cannot_mount();
        if (!skip_reason_.empty()) return;
        if (!run("command -v mkntfs && command -v lowntfs-3g")) {
            skip_reason_ = "mkntfs or lowntfs-3g (ntfs-3g) is missing";
            return;
        }
        if (through_bindfs && !run("command -v bindfs")) {
            skip_reason_ = "bindfs is missing";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        std::error_code ec;
        std::filesystem::create_directories(folder_ / "ntfs", ec);
        std::filesystem::create_directories(folder_ / "mnt", ec);
        { std::ofstream image(folder_ / "img", std::ios::binary); }
        std::filesystem::resize_file(folder_ / "img", 32u << 20, ec);  // sparse
        if (ec || !run("mkntfs -F -q -f " + (folder_ / "img").string())) {
            skip_reason_ = "mkntfs failed";
            return;
        }
        options_ = options;
        const std::filesystem::path ntfs = through_bindfs ? folder_ / "ntfs" : root();
        if (!mount_ntfs(ntfs)) return;
        if (through_bindfs && (!run("bindfs " + ntfs.string() + " " + root().string()) || !mounted_at(root()))) {
            skip_reason_ = "bindfs failed";
            return;
        }
        mounted_at_bindfs_ = through_bindfs;
        mounted_ = true;
    }

    ~NtfsMount() {
        if (!folder_.empty()) release(folder_);
    }

    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point the tests use: NTFS itself, or bindfs over it.
    std::filesystem::path root() const { return folder_ / "mnt"; }
    // NTFS itself, which bindfs shows again at root() when through it.
    std::filesystem::path underneath() const { return mounted_at_bindfs_ ? folder_ / "ntfs" : root(); }

    // Unmounts NTFS (nothing may hold it; not through bindfs) and mounts
    // the image again with the same options. True when it is mounted again;
    // else skip_reason() says why.
    bool remount() {
        using namespace fuse_mounts;
        if (!mounted_ || mounted_at_bindfs_) return false;
        mounted_ = false;
        if (!run("umount " + root().string()) || mounted_at(root())) {
            skip_reason_ = "the NTFS disk is busy: it cannot be unmounted";
            return false;
        }
        // The daemon writes the volume out as it ends: the image is mounted
        // again once no program holds it.
        const std::string image = (folder_ / "img").string();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (run("fuser " + image)) {
            if (std::chrono::steady_clock::now() > deadline) {
                skip_reason_ = "a program still holds the NTFS image";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mounted_ = mount_ntfs(root());
        return mounted_;
    }

private:
    static constexpr const char* kPrefix = "zedireve-ntfs.";

    bool mount_ntfs(const std::filesystem::path& at) {
        using namespace fuse_mounts;
        if (!run("lowntfs-3g -o ignore_case" + (options_.empty() ? "" : "," + options_) + " " +
                 (folder_ / "img").string() + " " + at.string()) ||
            !mounted_at(at)) {
            skip_reason_ = "lowntfs-3g failed";
            return false;
        }
        return true;
    }

    // Unmounts the layers, outermost first, and removes the folder.
    static void release(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        unmount(folder / "mnt");
        unmount(folder / "ntfs");
        std::error_code ec;
        if (!mounted_at(folder / "mnt") && !mounted_at(folder / "ntfs")) std::filesystem::remove_all(folder, ec);
    }

    std::string options_;           // added to ignore_case, for every mount of the image
    std::filesystem::path folder_;  // /tmp/zedireve-ntfs.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    bool mounted_at_bindfs_ = false;  // root() is bindfs over underneath()
    std::string skip_reason_;
};

}  // namespace zedireve::test
