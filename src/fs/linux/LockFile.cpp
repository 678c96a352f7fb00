#include "fs/LockFile.h"

#include <sys/stat.h>

#include "fs/MountTable.h"
#include "fs/NameCase.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "fs/Sha256.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;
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

}  // namespace zedireve::fs
