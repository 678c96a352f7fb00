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
// left behind (killed, or crashed before their destructor ran).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zedireve::test {

class ExfatMount {
public:
    ExfatMount() {
        remove_stale();
        if (::geteuid() != 0) {
            skip_reason_ = "mounting needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skip_reason_ = "no /dev/fuse";
            return;
        }
        if (!run("command -v losetup && command -v mkfs.exfat && command -v mount.exfat-fuse")) {
            skip_reason_ = "losetup, mkfs.exfat (exfatprogs) or mount.exfat-fuse (exfat-fuse) is missing";
            return;
        }
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::path("/tmp") /
                  (std::string(kPrefix) + std::to_string(::getpid()) + "." + std::to_string(counter++));
        std::error_code ec;
        std::filesystem::create_directories(folder_ / "mnt", ec);
        { std::ofstream image(folder_ / "img", std::ios::binary); }
        std::filesystem::resize_file(folder_ / "img", 32u << 20, ec);  // sparse
        if (ec || !run("mkfs.exfat " + (folder_ / "img").string())) {
            skip_reason_ = "mkfs.exfat failed";
            return;
        }
        const std::string device = output_of("losetup -f --show " + (folder_ / "img").string());
        if (device.rfind("/dev/loop", 0) != 0) {
            skip_reason_ = "no free loop device";
            return;
        }
        if (!run("mount.exfat-fuse " + device + " " + root().string()) || !mounted_at(root())) {
            skip_reason_ = "mount.exfat-fuse failed";
            return;
        }
        mounted_ = true;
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

private:
    static constexpr const char* kPrefix = "zedireve-exfat.";

    // Runs a shell command with its standard input and outputs on /dev/null
    // (the FUSE daemon it may start must not hold a test runner's output
    // pipes open); true when it exits with 0.
    static bool run(const std::string& command) {
        return std::system(("exec </dev/null >/dev/null 2>&1; " + command).c_str()) == 0;
    }

    // The first line the command writes.
    static std::string output_of(const std::string& command) {
        std::FILE* pipe = ::popen(("exec </dev/null 2>/dev/null; " + command).c_str(), "r");
        if (pipe == nullptr) return {};
        char line[256] = {};
        std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
        ::pclose(pipe);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    static bool mounted_at(const std::filesystem::path& point) {
        std::ifstream mounts("/proc/self/mounts");
        std::string device, where;
        std::string rest;
        while (mounts >> device >> where && std::getline(mounts, rest))
            if (where == point.string()) return true;
        return false;
    }

    // Unmounts (lazily when busy), detaches the image's loop devices, removes the folder.
    static void release(const std::filesystem::path& folder) {
        const std::filesystem::path point = folder / "mnt";
        if (mounted_at(point) && !run("umount " + point.string())) run("umount -l " + point.string());
        const std::string image = (folder / "img").string();
        run("for d in $(losetup -n -O NAME -j " + image + "); do losetup -d \"$d\"; done");
        std::error_code ec;
        if (!mounted_at(point)) std::filesystem::remove_all(folder, ec);
    }

    // What test processes that no longer run left in /tmp.
    static void remove_stale() {
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/tmp", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(kPrefix, 0) != 0) continue;
            const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
            if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) release(it->path());
        }
    }

    std::filesystem::path folder_;  // /tmp/zedireve-exfat.<pid>.<n>; empty when none was made
    bool mounted_ = false;
    std::string skip_reason_;
};

}  // namespace zedireve::test
