/*
 * Finds where a path lies inside its file system by reading /proc/self/mountinfo. mounts_of keeps
 * only the lines of one device, mount_holding picks among those whose mount point holds the path,
 * and path_within swaps that mount point for the mount's root. When the path's mount id is known
 * (mount_id_of), the line with that id wins; otherwise the deepest mount point wins.
 * deepest_existing is separate: it walks up a path until stat succeeds.
 */
#include "fs/MountTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <iterator>
#include <sstream>

#include "fs/WholeFile.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// A field of mountinfo, whose space, tab, newline and backslash are written
// as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The escape needs three characters after the backslash, so a backslash near the end is
        // copied as it is; "a\040b" becomes "a b" (octal 040 is 32, a space).
        if (field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The names of `path` below `point`, or nothing when `point` does not hold it.
std::optional<stdfs::path> below(const stdfs::path& path, const stdfs::path& point) {
    // Compares whole names rather than text, so point "/mnt" holds "/mnt/data" but not "/mnt2".
    auto p = path.begin();
    for (const stdfs::path& part : point) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    stdfs::path rest;
    // For point "/mnt" and path "/mnt/data/x" the rest is "data/x"; a path equal to the point
    // gives an empty rest, which still counts as held.
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

std::size_t depth_of(const stdfs::path& path) {
    // Counts the root as a name, so "/" is 1 deep and "/mnt/a" is 3.
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

stdfs::path deepest_existing(const stdfs::path& path, struct stat& st) {
    stdfs::path at = path;
    while (::stat(at.c_str(), &st) != 0 && at.has_relative_path()) at = at.parent_path();
    return at;
}

stdfs::path deepest_existing(const stdfs::path& path) {
    struct stat st {};
    return deepest_existing(path, st);
}

std::optional<std::uint64_t> mount_id_of(const stdfs::path& path) {
#ifdef STATX_MNT_ID
    struct statx status {};
    // Gives the id only when the headers define STATX_MNT_ID and the kernel sets it in the
    // returned mask.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0)
        return status.stx_mnt_id;
#endif
    return std::nullopt;
}

// Sized 0 by its status like every /proc file, and read to its end.
std::string read_mountinfo() {
    // At most 64 MiB is read.
    constexpr std::uint64_t kMostBytes = 64u << 20;
    const WholeFile file = read_whole_file("/proc/self/mountinfo", kMostBytes);
    return std::string(file.bytes.begin(), file.bytes.end());
}

// Lines: id, parent id, major:minor, root, mount point, options, optional
// fields, "-", type, source, options.
std::vector<MountLine> mounts_of(std::string_view mountinfo, std::uint64_t device) {
    std::vector<MountLine> mounts;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string parent, numbers, root, point;
        // Lines with too few fields or an unreadable device number are skipped rather than ending
        // the parse.
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        if (static_cast<std::uint64_t>(makedev(major_number, minor_number)) != device) continue;
        mounts.push_back({id, {unescaped(point), unescaped(root)}});
    }
    return mounts;
}

std::optional<MountSpan> mount_holding(std::string_view mountinfo, std::uint64_t device, const stdfs::path& path,
                                       std::optional<std::uint64_t> mount_id) {
    std::optional<MountSpan> deepest;
    std::optional<MountSpan> by_id;
    for (MountLine& mount : mounts_of(mountinfo, device)) {
        if (!below(path, mount.span.point)) continue;
        if (mount_id && mount.id == *mount_id) by_id = mount.span;
        // With ">=", a later line at the same depth replaces an earlier one.
        if (!deepest || depth_of(mount.span.point) >= depth_of(deepest->point)) deepest = std::move(mount.span);
    }
    // A line whose id matches the path's own mount wins over the deepest one.
    return by_id ? by_id : deepest;
}

stdfs::path path_within(const MountSpan& mount, const stdfs::path& path) {
    const std::optional<stdfs::path> rest = below(path, mount.point);
    if (!rest) return {};
    // With mount root "/sub", mount point "/mnt" and path "/mnt/a", the result is "/sub/a".
    return (mount.root / *rest).lexically_normal();
}

stdfs::path path_within_file_system(std::string_view mountinfo, std::uint64_t device, const stdfs::path& path,
                                 std::optional<std::uint64_t> mount_id) {
    const std::optional<MountSpan> mount = mount_holding(mountinfo, device, path, mount_id);
    // The result is empty when no mount of the device holds the path.
    return mount ? path_within(*mount, path) : stdfs::path();
}

}  // namespace zedireve::fs
