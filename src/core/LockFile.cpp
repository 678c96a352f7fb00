#include "core/LockFile.h"

// The lock's name (both systems), then where the POSIX form puts it;
// LockFileWindows.cpp holds the Windows one.

#include "core/BinaryIO.h"
#include "core/Result.h"

namespace zedireve::core {
namespace stdfs = std::filesystem;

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

bool is_lock_file_name(const stdfs::path& file_name) {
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

#include <sys/stat.h>

#include "core/MountTable.h"
#include "core/NameCase.h"
#include "core/SameFile.h"

namespace zedireve::core {
namespace {

// The highest folder above the folder `existing` on its device: the top
// of its mount, as far as the path shows it.
stdfs::path mount_root(const stdfs::path& existing, const struct stat& here) {
    stdfs::path root = existing;
    while (root.has_relative_path()) {
        const stdfs::path up = root.parent_path();
        struct stat above {};
        if (::stat(up.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        root = up;
    }
    return root;
}

}  // namespace

bool is_shared_folder(const stdfs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

stdfs::path system_lock_folder() {
    static const stdfs::path chosen = [] {
        for (const char* candidate : {"/run/lock", "/dev/shm", "/tmp"})
            if (is_shared_folder(candidate)) return stdfs::path(candidate);
        return stdfs::path();
    }();
    return chosen;
}

// Where ids decide, a name beside the file; through FUSE, the file's key as
// DiskQuestions reads it (the mount the path goes through, the names its
// folders list), so that the lock and the same-file answer are one.
stdfs::path lock_file_path(const stdfs::path& file) {
    const stdfs::path canonical = canonical_or_normal(file);
    struct stat st {};
    const stdfs::path existing = deepest_existing(canonical.parent_path(), st);
    DiskQuestions disk;
    if (file_ids_last(existing)) {
        // A file mounted over this name is locked beside the file it shows.
        const stdfs::path source = disk.mounted_file_source(canonical);
        const stdfs::path file = source.empty() ? canonical : source;
        // A name of an alias's form that the folder lists is locked as itself.
        const stdfs::path name = has_short_alias_form(file.filename())
                                  ? disk.long_name(file.parent_path(), file.filename())
                                  : file.filename();
        const std::string folded = wide_fold_key(name);
        return file.parent_path() / lock_file_name(folded, folded);
    }
    const PathFacts facts = disk.facts(canonical);
    // The name of the file the key names (a file mounted over another name is the file it shows).
    const std::string readable = wide_fold_key((facts.within.empty() ? facts.final_path : facts.within).filename());
    const stdfs::path shared = system_lock_folder();
    if (shared.empty()) {  // no shared folder: the top of the mount, which may take no file
        const stdfs::path root = mount_root(existing, st);
        return root / lock_file_name(readable, wide_fold_key(canonical.lexically_relative(root)));
    }
    stdfs::path within = facts.within;
    std::uint64_t device = facts.key_device;
    if (within.empty()) {  // no mount of the disk holds it: the path below the top of its mount
        within = stdfs::path("/") / facts.final_path.lexically_relative(mount_root(existing, st));
        device = static_cast<std::uint64_t>(st.st_dev);
    }
    const std::string key = std::to_string(device) + ":" + wide_fold_key(within);
    return shared / lock_file_name(readable, key);
}

}  // namespace zedireve::core

#endif  // _WIN32
