#pragma once
// A fresh exFAT file system mounted through FUSE (exfat-fuse) on a loop
// device, for tests on a disk without hard links, without RENAME_NOREPLACE,
// that ignores letter case and keeps times in coarse steps. Linux only, and
// only as root with /dev/fuse, losetup, mkfs.exfat and mount.exfat-fuse;
// elsewhere nothing is mounted and skip_reason() says what is missing.
//
// Everything lives in /tmp/zedireve-exfat.<pid>.<n>: the image and the mount
// point. The destructor unmounts and detaches the loop device; the
// constructor first does the same for what test processes that have ended
// left behind (killed, or crashed before their destructor ran). remount()
// mounts the image afresh, and may change it in between.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/FuseMounts.h"

namespace zedireve::test {

class ExfatMount {
public:
    // `options` go to mount.exfat-fuse's -o (dmask=0444: folders that only
    // their owner may list).
    explicit ExfatMount(const std::string& options = "") : options_(options) {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        skip_reason_ = cannot_mount();
        if (!skip_reason_.empty()) return;
        if (!run("command -v losetup && command -v mkfs.exfat && command -v mount.exfat-fuse")) {
            skip_reason_ = "losetup, mkfs.exfat (exfatprogs) or mount.exfat-fuse (exfat-fuse) is missing";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        std::error_code ec;
        std::filesystem::create_directories(folder_ / "mnt", ec);
        { std::ofstream image(folder_ / "img", std::ios::binary); }
        std::filesystem::resize_file(folder_ / "img", 32u << 20, ec);  // sparse
        if (ec || !run("mkfs.exfat " + (folder_ / "img").string())) {
            skip_reason_ = "mkfs.exfat failed";
            return;
        }
        mount_image();
    }

    ~ExfatMount() {
        if (!folder_.empty()) release(folder_);
    }

    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point: the root folder of the exFAT file system.
    std::filesystem::path root() const { return folder_ / "mnt"; }

    // Unmounts (nothing may hold the disk: no mount over a folder of it),
    // waits until no loop device has the image, calls `meanwhile` with the
    // image's path, and mounts the image again with the same options. True
    // when it is mounted again; else skip_reason() says why.
    bool remount(const std::function<void(const std::filesystem::path& image)>& meanwhile = {}) {
        using namespace fuse_mounts;
        if (!mounted_) return false;
        mounted_ = false;
        if (!run("umount " + root().string()) || mounted_at(root())) {
            skip_reason_ = "the exFAT disk is busy: it cannot be unmounted";
            return false;
        }
        const std::string image = (folder_ / "img").string();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            run("for d in $(losetup -n -O NAME -j " + image + "); do losetup -d \"$d\"; done");
            if (output_of("losetup -n -O NAME -j " + image).empty()) break;
            if (std::chrono::steady_clock::now() > deadline) {
                skip_reason_ = "a loop device still holds the exFAT image";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (meanwhile) meanwhile(folder_ / "img");
        mount_image();
        return mounted_;
    }

private:
    static constexpr const char* kPrefix = "zedireve-exfat.";

    // The image on a new loop device, mounted at root().
    void mount_image() {
        using namespace fuse_mounts;
        const std::string device = output_of("losetup -f --show " + (folder_ / "img").string());
        if (device.rfind("/dev/loop", 0) != 0) {
            skip_reason_ = "no free loop device";
            return;
        }
        const std::string with = options_.empty() ? "" : "-o " + options_ + " ";
        if (!run("mount.exfat-fuse " + with + device + " " + root().string()) || !mounted_at(root())) {
            skip_reason_ = "mount.exfat-fuse failed";
            return;
        }
        mounted_ = true;
    }

    // Unmounts, detaches the image's loop devices, removes the folder.
    static void release(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        const std::filesystem::path point = folder / "mnt";
        unmount(point);
        const std::string image = (folder / "img").string();
        run("for d in $(losetup -n -O NAME -j " + image + "); do losetup -d \"$d\"; done");
        std::error_code ec;
        if (!mounted_at(point)) std::filesystem::remove_all(folder, ec);
    }

    std::string options_;           // mount.exfat-fuse's -o, for every mount of the image
    std::filesystem::path folder_;  // /tmp/zedireve-exfat.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    std::string skip_reason_;
};

// Drops the kernel's dentries and inodes: exfat-fuse then numbers a file
// anew when it is next looked up. False when the system refuses.
inline bool drop_dentries_and_inodes() {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "2";
    drop.flush();
    return static_cast<bool>(drop);
}

}  // namespace zedireve::test
