#include "core/LockFile.h"

// The lock's name (both systems), then where the POSIX form puts it;
// LockFileWindows.cpp holds the Windows one.

#include "core/BinaryIO.h"
#include "core/Result.h"

namespace zedireve::core {
namespace fs = std::filesystem;

namespace {

// The end of every lock file's name, and the parts before it.
constexpr std::string_view kLockSuffix = ".zedireve-lock";
constexpr std::size_t kReadableBytes = 32;
constexpr std::size_t kDigestDigits = 32;

bool readable_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// "<readable>~<digest>.zedireve-lock", where the readable part is the plain
// bytes of the folded name (a run of others as one "_"), and the digest the
// first digits of the SHA-256 of `key`.
std::string lock_file_name(std::string_view folded_name, std::string_view key) {
    std::string name;
    for (const char c : folded_name) {
        if (name.size() == kReadableBytes) break;
        if (readable_byte(c))
            name.push_back(c);
        else if (name.empty() || name.back() != '_')
            name.push_back('_');
    }
    if (!name.empty() && name.front() == '-') name.front() = '_';  // never read as an option
    Sha256 digest;
    digest.update({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    name += '~';
    name += digest.finalize_hex().substr(0, kDigestDigits);
    name += kLockSuffix;
    return name;
}

bool is_lock_file_name(const fs::path& file_name) {
    const std::string name = path_to_utf8(file_name);
    const std::size_t tail = kDigestDigits + kLockSuffix.size();
    if (name.size() <= tail || !name.ends_with(kLockSuffix)) return false;
    const std::size_t tilde = name.size() - tail - 1;
    if (name[tilde] != '~' || tilde > kReadableBytes) return false;
    for (std::size_t i = tilde + 1; i < tilde + 1 + kDigestDigits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    for (std::size_t i = 0; i < tilde; ++i)
        if (!readable_byte(name[i]) || (i == 0 && name[i] == '-')) return false;
    return true;
}

}  // namespace zedireve::core

#ifndef _WIN32

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "core/NameCase.h"
#include "core/SameFile.h"

namespace zedireve::core {
namespace {

// The deepest part of an absolute path that is there, and its stat.
fs::path deepest_existing(const fs::path& path, struct stat& st) {
    fs::path at = path;
    while (::stat(at.c_str(), &st) != 0 && at.has_relative_path()) at = at.parent_path();
    return at;
}

// The highest folder above the folder `existing` on its device: the top
// of its mount, as far as the path shows it.
fs::path mount_root(const fs::path& existing, const struct stat& here) {
    fs::path root = existing;
    while (root.has_relative_path()) {
        const fs::path up = root.parent_path();
        struct stat above {};
        if (::stat(up.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        root = up;
    }
    return root;
}

// The listed name of the file `alias` opens, where the folder lists one
// other than an alias: a short name resolved by the disk (FAT).
fs::path long_name_of(const fs::path& alias) {
    struct stat target {};
    if (::stat(alias.c_str(), &target) != 0) return alias.filename();
    DIR* dir = ::opendir(alias.parent_path().c_str());
    if (dir == nullptr) return alias.filename();
    fs::path found = alias.filename();
    while (const dirent* entry = ::readdir(dir)) {
        const fs::path name = entry->d_name;
        struct stat listed {};
        if (has_short_alias_form(name) || ::lstat((alias.parent_path() / name).c_str(), &listed) != 0) continue;
        if (listed.st_dev == target.st_dev && listed.st_ino == target.st_ino) {
            found = name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// A field of mountinfo, whose space, tab, newline and backslash are written
// as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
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
std::optional<fs::path> below(const fs::path& path, const fs::path& point) {
    auto p = path.begin();
    for (const fs::path& part : point) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

std::string read_mountinfo() {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool is_shared_folder(const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

fs::path system_lock_folder() {
    static const fs::path chosen = [] {
        for (const char* candidate : {"/run/lock", "/dev/shm", "/tmp"})
            if (is_shared_folder(candidate)) return fs::path(candidate);
        return fs::path();
    }();
    return chosen;
}

// Lines: id, parent id, major:minor, root, mount point, options, optional
// fields, "-", type, source, options.
fs::path path_within_file_system(std::string_view mountinfo, std::uint64_t device, const fs::path& path) {
    fs::path found;
    std::size_t deepest = 0;
    bool any = false;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        if (static_cast<std::uint64_t>(makedev(major_number, minor_number)) != device) continue;
        const fs::path mount_point = unescaped(point);
        const std::optional<fs::path> rest = below(path, mount_point);
        if (!rest) continue;
        const std::size_t depth = static_cast<std::size_t>(std::distance(mount_point.begin(), mount_point.end()));
        if (any && depth < deepest) continue;
        any = true;
        deepest = depth;
        found = (fs::path(unescaped(root)) / *rest).lexically_normal();
    }
    return found;
}

// Asks no listing: the place and the key come from the path's text, the
// disk's device and the mount table, which every asker sees alike.
fs::path lock_file_path(const fs::path& file) {
    const fs::path canonical = canonical_or_normal(file);
    struct stat st {};
    const fs::path existing = deepest_existing(canonical.parent_path(), st);
    if (file_ids_last(existing)) {
        const fs::path name =
            has_short_alias_form(canonical.filename()) ? long_name_of(canonical) : canonical.filename();
        const std::string folded = wide_fold_key(name);
        return canonical.parent_path() / lock_file_name(folded, folded);
    }
    const std::string readable = wide_fold_key(canonical.filename());
    const fs::path shared = system_lock_folder();
    if (shared.empty()) {  // no shared folder: the top of the mount, which may take no file
        const fs::path root = mount_root(existing, st);
        return root / lock_file_name(readable, wide_fold_key(canonical.lexically_relative(root)));
    }
    fs::path within = path_within_file_system(read_mountinfo(), static_cast<std::uint64_t>(st.st_dev), canonical);
    if (within.empty()) within = fs::path("/") / canonical.lexically_relative(mount_root(existing, st));
    const std::string key = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + wide_fold_key(within);
    return shared / lock_file_name(readable, key);
}

}  // namespace zedireve::core

#endif  // _WIN32
