#pragma once
// Folders joined into one by a union file system through FUSE: a mergerfs
// pool (every branch written, the first that holds a name answers for it;
// new files go to the first branch however little room it has, as a test
// disk has far less than mergerfs keeps free by default) or
// a unionfs-fuse mount (the first branch written, the others read only). A
// branch on exFAT makes a pool whose own listing keeps case apart over a
// disk that joins it: `A.img` may be listed beside `a.img` and open it.
// Linux only, and only as root with /dev/fuse and the tool; elsewhere
// nothing is mounted and skip_reason() says what is missing.
//
// The mount point is /tmp/zedireve-union.<pid>.<n>/mnt. The destructor
// unmounts; the constructor first does the same for what test processes
// that have ended left behind. The branches are the caller's.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ExfatMount.h"
#include "support/FuseMounts.h"

namespace zedireve::test {

class UnionMount {
public:
    enum class Kind { Mergerfs, UnionfsFuse };

    // `branches` in order: the first answers first (for unionfs-fuse the
    // first is written, the rest read only). `options` go to mergerfs's -o
    // after its own (cache.files=auto-full: the kernel keeps a file's pages).
    UnionMount(Kind kind, const std::vector<std::filesystem::path>& branches, const std::string& options = "") {
        using namespace fuse_mounts;
        release_stale(kPrefix, release);
        skip_reason_ = cannot_mount();
        if (!skip_reason_.empty()) return;
        const char* tool = kind == Kind::Mergerfs ? "mergerfs" : "unionfs-fuse";
        if (!run(std::string("command -v ") + tool)) {
            skip_reason_ = std::string(tool) + " is missing";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = new_folder(kPrefix, counter++);
        std::error_code ec;
        std::filesystem::create_directories(root(), ec);
        std::string joined;
        for (std::size_t i = 0; i < branches.size(); ++i) {
            if (i > 0) joined += ':';
            joined += branches[i].string();
            if (kind == Kind::UnionfsFuse) joined += i == 0 ? "=RW" : "=RO";
        }
        const std::string command =
            kind == Kind::Mergerfs
                ? "mergerfs -o category.create=ff,minfreespace=0" + (options.empty() ? "" : "," + options) + " " +
                      joined + " " + root().string()
                : "unionfs-fuse -o cow " + joined + " " + root().string();
        if (ec || !run(command) || !mounted_at(root())) {
            skip_reason_ = std::string(tool) + " failed";
            return;
        }
        mounted_ = true;
    }

    ~UnionMount() {
        if (!folder_.empty()) release(folder_);
    }

    UnionMount(const UnionMount&) = delete;
    UnionMount& operator=(const UnionMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    // The mount point: the branches as one folder.
    std::filesystem::path root() const { return folder_ / "mnt"; }

private:
    static constexpr const char* kPrefix = "zedireve-union.";

    static void release(const std::filesystem::path& folder) {
        using namespace fuse_mounts;
        const std::filesystem::path point = folder / "mnt";
        unmount(point);
        std::error_code ec;
        if (!fuse_mounts::mounted_at(point)) std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder_;  // /tmp/zedireve-union.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    std::string skip_reason_;
};

// A mergerfs pool of one folder, `S`, of a fresh exFAT disk: a file
// replaced through one spelling of its name in the pool may still read as
// the old one through another, as exfat-fuse keeps each name's pages from
// one open to the next.
class ExfatPool {
public:
    ExfatPool() {
        if (!disk_.mounted()) {
            skip_reason_ = "no exFAT disk: " + disk_.skip_reason();
            return;
        }
        folder_ = disk_.root() / "S";
        std::error_code ec;
        std::filesystem::create_directory(folder_, ec);
        pool_ = std::make_unique<UnionMount>(UnionMount::Kind::Mergerfs, std::vector<std::filesystem::path>{folder_});
        if (!pool_->mounted()) skip_reason_ = "no pool: " + pool_->skip_reason();
    }

    bool mounted() const { return skip_reason_.empty(); }
    const std::string& skip_reason() const { return skip_reason_; }
    // The folder on the exFAT disk, and the pool of it.
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path root() const { return pool_->root(); }

private:
    ExfatMount disk_;
    std::filesystem::path folder_;
    std::unique_ptr<UnionMount> pool_;  // unmounted before the disk
    std::string skip_reason_;
};

}  // namespace zedireve::test
