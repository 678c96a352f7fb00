#include "fs/SameFile.h"

// What both systems share (the answer for two facts, the free functions);
// the disk's questions themselves are in linux/SameFile.cpp and
// windows/SameFile.cpp.

#include <algorithm>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "fs/MountTable.h"
#include "fs/NameCase.h"
#include "fs/Result.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

bool fold_alike(const stdfs::path& a, const stdfs::path& b) { return wide_fold_key(a) == wide_fold_key(b); }

}  // namespace

bool holds_short_alias(const stdfs::path& path) {
    for (const stdfs::path& part : path)
        if (has_short_alias_form(part)) return true;
    return false;
}

Sameness same_file(const PathFacts& a, const PathFacts& b) {
    // One entry, also where facts of it were asked before and after a rename
    // replaced its file, or before it went.
    if (a.final_path == b.final_path) return Sameness::Same;
    // A name not there through FUSE that folds alike one that is: a layer
    // over a disk that folds case hides a.img's other spelling, and a write
    // of it lands on a.img. Where ids decide, a name not there is new.
    if (a.exists != b.exists) {
        const PathFacts& absent = a.exists ? b : a;
        const PathFacts& present = a.exists ? a : b;
        const bool keys_alike = !absent.within.empty() && !present.within.empty() &&
                                absent.key_device == present.key_device && fold_alike(absent.within, present.within);
        return absent.fuse && (keys_alike || fold_alike(absent.final_path, present.final_path)) ? Sameness::Unknown
                                                                                                : Sameness::Different;
    }
    // Names not there yet that fold alike: a folder may join them.
    if (!a.exists) return fold_alike(a.final_path, b.final_path) ? Sameness::Unknown : Sameness::Different;
    if (a.ids_decide && b.ids_decide)
        return a.device == b.device && a.file_id == b.file_id && a.file_id_high == b.file_id_high
                   ? Sameness::Same
                   : Sameness::Different;
    // Through FUSE on one side at least: one key is one file, whatever
    // mount or spelling reached it. Names the wide fold keeps apart are two
    // files on every disk, but for a short alias, which stands for another
    // name.
    if (!a.within.empty() && a.key_device == b.key_device && a.within == b.within) return Sameness::Same;
    // Keys that fold alike share a lock, and are a doubt even where the
    // folders list both names: a listing shows names, not which file each
    // opens (a union of an exFAT folder and another lists a.img beside A.img,
    // and a write of A.img lands on a.img).
    if (!a.within.empty() && !b.within.empty() && a.key_device == b.key_device && fold_alike(a.within, b.within))
        return Sameness::Unknown;
    const bool alias = holds_short_alias(a.final_path) || holds_short_alias(b.final_path) ||
                       (!a.confirmed && holds_short_alias(a.within)) || (!b.confirmed && holds_short_alias(b.within));
    if (a.device == b.device) {
        // One node of one device at one moment: one file shown twice (a bind
        // mount, a hard link), or a number handed on between the two looks.
        if (a.file_id == b.file_id && a.file_id != 0) return Sameness::Unknown;
        // Names that fold alike, listed or not, as the keys above.
        if (fold_alike(a.final_path, b.final_path)) return Sameness::Unknown;
        return alias && !(a.confirmed && b.confirmed) ? Sameness::Unknown : Sameness::Different;
    }
    // Two devices: a mount of another folder shows its files under another.
    return alias || fold_alike(a.final_path.filename(), b.final_path.filename()) ? Sameness::Unknown
                                                                                 : Sameness::Different;
}

Sameness same_file(const stdfs::path& a, const stdfs::path& b) { return DiskQuestions().same_file(a, b); }

Sameness may_reach(const std::vector<PathFacts>& alike, const PathFacts& file) {
    for (const PathFacts& each : alike)
        if (may_be_same(same_file(each, file))) return Sameness::Unknown;
    return Sameness::Different;
}

// Same exactly where same_file(const PathFacts&, const PathFacts&) answers Same.
void SameFileSet::insert(const PathFacts& facts) {
    paths_.insert(facts.final_path);
    if (facts.ids_decide) ids_.emplace(facts.device, facts.file_id, facts.file_id_high);
    if (facts.exists && !facts.within.empty()) keys_.emplace(facts.key_device, facts.within);
}

bool SameFileSet::holds_same(const PathFacts& facts) const {
    if (paths_.contains(facts.final_path)) return true;
    if (facts.exists && !facts.within.empty() && keys_.contains({facts.key_device, facts.within})) return true;
    return facts.ids_decide && ids_.contains({facts.device, facts.file_id, facts.file_id_high});
}

Sameness same_entry(const stdfs::path& a, const stdfs::path& b) { return DiskQuestions().same_entry(a, b); }

stdfs::path final_path(const stdfs::path& path) { return DiskQuestions().final_path(path); }

Sameness DiskQuestions::same_file(const stdfs::path& a, const stdfs::path& b) {
    return fs::same_file(facts(a), facts(b));
}

#ifndef _WIN32
namespace {

// Whether a link on the way leads elsewhere than its text names: the root
// or folder of a process in /proc (another mount namespace, a chroot), an
// open file whose name went. One lstat per name, more for each link.
bool through_magic_link(const stdfs::path& absolute) {
    stdfs::path prefix;
    for (const stdfs::path& part : absolute) {
        prefix /= part;
        if (!prefix.has_relative_path()) continue;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return false;
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        stdfs::path text = stdfs::read_symlink(prefix, ec);
        struct stat reached {};
        if (ec || ::stat(prefix.c_str(), &reached) != 0) return false;  // leads nowhere: nothing to misread
        if (text.is_relative()) text = prefix.parent_path() / text;
        struct stat named {};
        if (::stat(text.c_str(), &named) != 0 || named.st_dev != reached.st_dev || named.st_ino != reached.st_ino ||
            mount_id_of(text) != mount_id_of(prefix))
            return true;
    }
    return false;
}

}  // namespace
#endif

stdfs::path canonical_or_normal(const stdfs::path& path) {
    std::error_code ec;
#ifndef _WIN32
    // Such a path is taken as written: its text leads where the link does not.
    if (const stdfs::path named = stdfs::absolute(path, ec); !ec && through_magic_link(named)) return named.lexically_normal();
    ec.clear();
#endif
    stdfs::path canonical = stdfs::weakly_canonical(path, ec);
    if (!ec && !canonical.empty()) return canonical;
    ec.clear();
    canonical = stdfs::absolute(path, ec);
    if (ec) canonical = path;
    return canonical.lexically_normal();
}

// base[.ext]: a base of at most 8 characters ending in "~" and digits, after
// at least one character; an extension of 1 to 3; ASCII, no spaces.
bool has_short_alias_form(const stdfs::path& name) {
    const auto& text = name.native();
    const std::size_t dot = text.find_last_of('.');
    const std::size_t base = dot == text.npos ? text.size() : dot;
    const std::size_t extension = dot == text.npos ? 0 : text.size() - dot - 1;
    if (base < 3 || base > 8 || (dot != text.npos && (extension < 1 || extension > 3))) return false;
    for (const auto unit : text)
        if (unit <= 0x20 || unit >= 0x7F) return false;
    std::size_t digits = base;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    return digits < base && digits >= 2 && text[digits - 1] == '~' &&
           text.find('.') == (dot == text.npos ? text.npos : dot);
}

}  // namespace zedireve::fs
