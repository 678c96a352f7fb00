#pragma once
// Changes of a file's status alone, as other programs make them: each moves
// its change time and leaves its bytes (a touch moves its last write too).
// Linux only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

namespace zedireve::test {

struct StatusChange {
    const char* what;
    std::function<int(const std::filesystem::path&)> make;  // 0, or the errno of a disk that refuses it
};

// A hard link beside the file (link.img), a read's access time, a user
// extended attribute, the file's own mode set again, and a touch.
inline const std::vector<StatusChange>& status_changes() {
    static const std::vector<StatusChange> changes = {
        {"hard link",
         [](const std::filesystem::path& file) {
             return ::link(file.c_str(), (file.parent_path() / "link.img").c_str()) == 0 ? 0 : errno;
         }},
        {"access time",
         [](const std::filesystem::path& file) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 ? 0 : errno;
         }},
        {"user extended attribute",
         [](const std::filesystem::path& file) {
             return ::setxattr(file.c_str(), "user.x", "1", 1, 0) == 0 ? 0 : errno;
         }},
        {"the same mode again",
         [](const std::filesystem::path& file) {
             struct stat info{};
             if (::stat(file.c_str(), &info) != 0) return errno;
             return ::chmod(file.c_str(), info.st_mode & 07777) == 0 ? 0 : errno;
         }},
        {"touch",
         [](const std::filesystem::path& file) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0 ? 0 : errno;
         }},
    };
    return changes;
}

// Gives the file the last write `modified_ns` again: the one it had when it
// was read, as a program that sets a file's times back does.
inline void set_times_back(const std::filesystem::path& file, std::int64_t modified_ns) {
    const timespec time{static_cast<time_t>(modified_ns / 1'000'000'000),
                        static_cast<long>(modified_ns % 1'000'000'000)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// Another program writes `byte` at `offset` in place, the size kept, and
// sets the times back to `modified_ns`.
inline void write_byte_keeping_times(const std::filesystem::path& file, std::uint64_t offset,
                                     std::int64_t modified_ns, std::uint8_t byte = 0xEE) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const ssize_t written = ::pwrite(fd, &byte, 1, static_cast<off_t>(offset));
    ::close(fd);
    ASSERT_EQ(written, 1);
    set_times_back(file, modified_ns);
}

}  // namespace zedireve::test
