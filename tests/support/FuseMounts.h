#pragma once
// What the FUSE mounts of the tests share (ExfatMount.h, BindfsMount.h):
// commands run quietly, the mount table, and the folders of ended test
// processes under /tmp. Linux only.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace zedireve::test::fuse_mounts {

// Runs a shell command with its standard input and outputs on /dev/null
// (the FUSE daemon it may start must not hold a test runner's output pipes
// open); true when it exits with 0.
inline bool run(const std::string& command) {
    return std::system(("exec </dev/null >/dev/null 2>&1; " + command).c_str()) == 0;
}

// The first line the command writes.
inline std::string output_of(const std::string& command) {
    std::FILE* pipe = ::popen(("exec </dev/null 2>/dev/null; " + command).c_str(), "r");
    if (pipe == nullptr) return {};
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline bool mounted_at(const std::filesystem::path& point) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, where;
    std::string rest;
    while (mounts >> device >> where && std::getline(mounts, rest))
        if (where == point.string()) return true;
    return false;
}

// Unmounts `point`, lazily when busy.
inline void unmount(const std::filesystem::path& point) {
    if (mounted_at(point) && !run("umount " + point.string())) run("umount -l " + point.string());
}

// Why this process cannot mount through FUSE, or nothing when it can.
inline std::string cannot_mount() {
    if (::geteuid() != 0) return "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return {};
}

// A new folder /tmp/<prefix><pid>.<n> of this process.
inline std::filesystem::path new_folder(const std::string& prefix, int n) {
    const std::filesystem::path folder =
        std::filesystem::path("/tmp") / (prefix + std::to_string(::getpid()) + "." + std::to_string(n));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

// `release` for each folder /tmp/<prefix><pid>.* whose process no longer runs.
inline void release_stale(const std::string& prefix, const std::function<void(const std::filesystem::path&)>& release) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/tmp", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) release(it->path());
    }
}

}  // namespace zedireve::test::fuse_mounts
