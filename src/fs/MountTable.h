#pragma once
// Which mount a path goes through, and the path from the top of that
// mount's file system: what a disk's file is called whatever mount shows it
// (a kernel bind mount of a folder shows the folder's files under another
// top folder). POSIX only; Windows asks the system for a file's final path.

#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace zedireve::fs {

// The deepest part of an absolute path that is there, and its stat.
std::filesystem::path deepest_existing(const std::filesystem::path& path, struct stat& st);
std::filesystem::path deepest_existing(const std::filesystem::path& path);

// The id of the mount that `path` (which must be there) goes through:
// column 1 of /proc/self/mountinfo. Nothing where the kernel does not say
// (statx gives it since Linux 5.8).
std::optional<std::uint64_t> mount_id_of(const std::filesystem::path& path);

// /proc/self/mountinfo's text; empty when it cannot be read.
std::string read_mountinfo();

// One mount: where it shows its file system, and from which folder of it.
struct MountSpan {
    std::filesystem::path point;  // the mount point, absolute
    std::filesystem::path root;   // the folder of its file system shown there ("/" for the top)
};

// One line of the mount table.
struct MountLine {
    std::uint64_t id = 0;  // the mount's id (column 1)
    MountSpan span;
};

// Every mount of device `device` in `mountinfo`, in the table's order.
std::vector<MountLine> mounts_of(std::string_view mountinfo, std::uint64_t device);

// The mount of device `device` that `path` (absolute, links resolved) goes
// through, read from `mountinfo`: the line whose id is `mount_id` where it
// is given and holds the path; otherwise (a kernel without mount ids) the
// deepest mount of that device whose mount point holds `path`, the last one
// mounted of several at one point; a mount made later over a folder above
// may hide that one, which only the id tells. Nothing when no mount of the
// device holds it.
std::optional<MountSpan> mount_holding(std::string_view mountinfo, std::uint64_t device,
                                       const std::filesystem::path& path, std::optional<std::uint64_t> mount_id);

// The path of `path` from the top of its file system: the mount's root,
// then the names of `path` below the mount point. Empty when the mount does
// not hold it.
std::filesystem::path path_within(const MountSpan& mount, const std::filesystem::path& path);

// mount_holding and path_within at once; empty when no mount holds `path`.
std::filesystem::path path_within_file_system(std::string_view mountinfo, std::uint64_t device,
                                              const std::filesystem::path& path,
                                              std::optional<std::uint64_t> mount_id = std::nullopt);

}  // namespace zedireve::fs

#endif  // _WIN32
