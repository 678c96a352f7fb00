#include "fs/SameFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "fs/MountTable.h"
#include "fs/NameCase.h"
#include "fs/Result.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;
namespace {

constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC

bool statfs_on_fuse(const stdfs::path& path, bool& on_fuse) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    on_fuse = static_cast<long>(info.f_type) == kFuseMagic;
    return true;
}

// An absolute path to ask about: lexically normal, unless a ".." could
// leave a link the text does not show, which only the disk resolves.
stdfs::path absolute_to_ask(const stdfs::path& path) {
    for (const stdfs::path& part : path)
        if (part == "..") return canonical_or_normal(path);
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(path, ec);
    if (ec) return canonical_or_normal(path);
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

// The first as many names of `path` as `like` has.
stdfs::path same_depth(const stdfs::path& path, const stdfs::path& like) {
    std::size_t count = 0;
    for (const stdfs::path& part : like)
        if (!part.empty()) ++count;
    stdfs::path out;
    for (const stdfs::path& part : path) {
        if (part.empty()) continue;
        if (count-- == 0) break;
        out /= part;
    }
    return out;
}

}  // namespace

// A path not there yet is on the disk of its deepest part that is.
bool file_ids_last(const stdfs::path& path) {
    bool on_fuse = false;
    if (statfs_on_fuse(path, on_fuse)) return !on_fuse;
    return !statfs_on_fuse(deepest_existing(canonical_or_normal(path)), on_fuse) || !on_fuse;
}

bool DiskQuestions::through_fuse(const stdfs::path& folder) {
    const auto [it, fresh] = fuse_.try_emplace(folder, false);
    if (fresh) {
        bool on_fuse = false;
        it->second = statfs_on_fuse(folder, on_fuse) && on_fuse;
    }
    return it->second;
}

DiskQuestions::~DiskQuestions() {
    for (auto& [folder, listed] : listings_)
        if (listed.dir != nullptr) ::closedir(static_cast<DIR*>(listed.dir));
}

bool DiskQuestions::read_next(Listing& listed) {
    if (listed.complete || listed.failed) return false;
    errno = 0;
    if (const dirent* entry = ::readdir(static_cast<DIR*>(listed.dir))) {
        listed.names.emplace_back(entry->d_name);
        listed.lookup.insert(listed.names.back());
        return true;
    }
    listed.failed = errno != 0;
    listed.complete = !listed.failed;
    ::closedir(static_cast<DIR*>(listed.dir));
    listed.dir = nullptr;
    return false;
}

DiskQuestions::Listed DiskQuestions::lists(const stdfs::path& folder, const std::string& name) {
    const auto [it, fresh] = listings_.try_emplace(folder);
    Listing& listed = it->second;
    if (fresh) {
        listed.dir = ::opendir(folder.c_str());
        listed.failed = listed.dir == nullptr;
    }
    if (listed.lookup.contains(name)) return Listed::Exactly;
    while (read_next(listed))
        if (listed.names.back() == name) return Listed::Exactly;
    return listed.failed ? Listed::Unreadable : Listed::Not;
}

const DiskQuestions::Listing* DiskQuestions::whole_listing(const stdfs::path& folder) {
    if (lists(folder, "/") == Listed::Unreadable) return nullptr;  // no entry is named "/": reads them all
    Listing& listed = listings_[folder];
    if (listed.folded.size() != listed.names.size()) {
        listed.folded.clear();
        for (const std::string& each : listed.names) listed.folded.push_back(wide_fold(each));
    }
    return &listed;
}

// The exact name when listed (the listing read no further, nothing
// folded), else the one listed name of its key (of several, the one that is
// the node the name opened, asked now), when the name opens. A name that
// will not even be looked up is no name the disk confirms; a name not there
// needs no confirming.
stdfs::path DiskQuestions::spell_name(const stdfs::path& folder, const stdfs::path& name, const Node* opened, bool present,
                                   bool& confirmed) {
    confirmed = true;
    const Listed exact = opened != nullptr ? lists(folder, name.native()) : present ? Listed::Unreadable : Listed::Not;
    if (exact == Listed::Unreadable) {
        confirmed = false;
        return name;
    }
    if (opened == nullptr || exact == Listed::Exactly) return name;
    const Listing* own = whole_listing(folder);
    const std::string key = wide_fold(name.native());
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; own != nullptr && i < own->names.size(); ++i)
        if (own->folded[i] == key) matches.push_back(i);
    // Several names of the key (ς and σ where Σ opens one of them): where
    // each spelling is a node of its own, none is, and the name stays
    // unconfirmed.
    if (matches.size() > 1) std::erase_if(matches, [&](std::size_t i) { return !opens_node(folder, own->names[i], *opened); });
    if (matches.empty() && own != nullptr && has_short_alias_form(name)) {
        const stdfs::path found = listed_node(folder, *own, *opened);
        confirmed = !found.empty();
        return confirmed ? found : name;
    }
    confirmed = matches.size() == 1;
    return confirmed ? stdfs::path(own->names[matches.front()]) : name;
}

bool DiskQuestions::opens_node(const stdfs::path& folder, const std::string& listed, const Node& node) {
    struct stat st {};
    return ::lstat((folder / listed).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == node.device &&
           static_cast<std::uint64_t>(st.st_ino) == node.inode;
}

// A short alias is listed under the long name it stands for, which is the
// same node (NTFS and FAT keep one record for both names).
stdfs::path DiskQuestions::listed_node(const stdfs::path& folder, const Listing& listing, const Node& node) {
    for (const std::string& listed : listing.names)
        if (listed != "." && listed != ".." && !has_short_alias_form(listed) && opens_node(folder, listed, node))
            return listed;
    return {};
}

stdfs::path DiskQuestions::long_name(const stdfs::path& folder, const stdfs::path& alias) {
    bool resolved = false;
    return spell_alias(folder, alias, resolved);
}

// A name of an alias's form that its folder lists is a name of its own (on
// ext4 a file may be called ABC~1.IMG and have other links); only a name no
// listing shows stands for another.
stdfs::path DiskQuestions::spell_alias(const stdfs::path& folder, const stdfs::path& alias, bool& resolved) {
    resolved = true;
    const Listed exact = lists(folder, alias.native());
    if (exact == Listed::Exactly) return alias;
    resolved = false;
    struct stat st {};
    if (exact == Listed::Unreadable || ::stat((folder / alias).c_str(), &st) != 0) return alias;
    const Listing* own = whole_listing(folder);
    if (own == nullptr) return alias;
    const stdfs::path found = listed_node(folder, *own, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    resolved = !found.empty();
    return resolved ? found : alias;
}

void DiskQuestions::spell_folder(Folder& dir) {
    stdfs::path out = dir.canonical.root_path();
    bool present = true;  // every name so far is there
    for (const stdfs::path& part : dir.canonical.relative_path()) {
        if (part.empty()) continue;
        stdfs::path name = part;
        bool confirmed = true;
        if (present) {
            struct stat st {};
            const bool opens = ::lstat((out / part).c_str(), &st) == 0;
            if (!opens && errno == ENOENT) present = false;
            const Node node{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            if (through_fuse(out))
                name = spell_name(out, part, opens ? &node : nullptr, present, confirmed);
            else if (opens && has_short_alias_form(part))
                name = spell_alias(out, part, confirmed);
        }
        dir.confirmed = dir.confirmed && confirmed;
        out /= name;
    }
    dir.spelled = out;
}

const std::string& DiskQuestions::mountinfo() {
    if (!mountinfo_read_) {
        mountinfo_ = read_mountinfo();
        mountinfo_read_ = true;
    }
    return mountinfo_;
}

// One device, and one mount: the one the kernel names by its id, else the
// one the mount table shows holding each path. Where ids decide, one node
// too; through FUSE each spelling is a node of its own.
bool DiskQuestions::reaches_same(const stdfs::path& named, const stdfs::path& respelled, bool one_node) {
    if (named == respelled) return true;
    struct stat a {};
    struct stat b {};
    if (::stat(named.c_str(), &a) != 0 || ::stat(respelled.c_str(), &b) != 0) return false;
    if (a.st_dev != b.st_dev || (one_node && a.st_ino != b.st_ino)) return false;
    const std::optional<std::uint64_t> named_id = mount_id_of(named);
    const std::optional<std::uint64_t> respelled_id = mount_id_of(respelled);
    if (named_id && respelled_id) return *named_id == *respelled_id;
    const auto device = static_cast<std::uint64_t>(a.st_dev);
    const std::optional<MountSpan> named_mount = mount_holding(mountinfo(), device, named, std::nullopt);
    const std::optional<MountSpan> respelled_mount = mount_holding(mountinfo(), device, respelled, std::nullopt);
    return named_mount.has_value() == respelled_mount.has_value() &&
           (!named_mount || named_mount->point == respelled_mount->point);
}

const DiskQuestions::Folder& DiskQuestions::folder(const stdfs::path& absolute) {
    const auto [it, fresh] = folders_.try_emplace(absolute);
    Folder& dir = it->second;
    if (!fresh) return dir;
    dir.canonical = canonical_or_normal(absolute);
    dir.spelled = dir.canonical;
    struct stat st {};
    dir.exists = ::stat(dir.canonical.c_str(), &st) == 0;
    const stdfs::path existing = dir.exists ? dir.canonical : deepest_existing(dir.canonical, st);
    dir.device = static_cast<std::uint64_t>(st.st_dev);
    dir.fuse = through_fuse(existing);
    if (dir.fuse) {
        spell_folder(dir);
        find_mount(dir, existing);
    } else if (holds_short_alias(dir.canonical)) {
        spell_folder(dir);  // a short alias as the long name it stands for (FAT)
    }
    // A spelling that leads through another mount (one over the listed
    // name's folder, where the named one goes past it) is not this folder.
    if (dir.spelled != dir.canonical && !reaches_same(existing, same_depth(dir.spelled, existing), !dir.fuse)) {
        dir.spelled = dir.canonical;
        dir.confirmed = false;
    }
    return dir;
}

void DiskQuestions::find_mount(Folder& dir, const stdfs::path& existing) {
    dir.mount_id = mount_id_of(existing);
    if (const std::optional<MountSpan> mount = mount_holding(mountinfo(), dir.device, existing, dir.mount_id)) {
        dir.mount_point = mount->point;
        bool confirmed = true;
        dir.mount_root = spell_root(dir.device, *mount, confirmed);
        dir.confirmed = dir.confirmed && confirmed;
    }
}

// The table spells a mount's root as the kernel looked it up when it was
// mounted (`mount --bind ex/e`, `nt/LONGFO~1`). Its names are spelled as
// their folders list them through another mount of the device that shows
// the folder above, reached along names of that mount only and arriving at
// the node the mount shows; as the table spells it, unconfirmed, where no
// mount does.
stdfs::path DiskQuestions::spell_root(std::uint64_t device, const MountSpan& mount, bool& confirmed) {
    const Root& root = root_of(device, mount);
    confirmed = root.confirmed;
    return root.spelled;
}

const DiskQuestions::Root& DiskQuestions::root_of(std::uint64_t device, const MountSpan& mount) {
    const auto [known, fresh] = roots_.try_emplace({device, mount.root});
    if (!fresh) return known->second;
    Root found{mount.root, {}, !mount.root.has_relative_path()};
    struct stat shown {};
    if (found.confirmed || ::stat(mount.point.c_str(), &shown) != 0) return roots_[{device, mount.root}] = found;
    std::vector<MountLine> others = mounts_of(mountinfo(), device);
    std::stable_sort(others.begin(), others.end(), [](const MountLine& a, const MountLine& b) {
        return std::distance(a.span.root.begin(), a.span.root.end()) <
               std::distance(b.span.root.begin(), b.span.root.end());
    });
    for (const MountLine& other : others) {
        // The root's names below the other mount's root, as the table spells them.
        const stdfs::path rest = mount.root.lexically_relative(other.span.root);
        if (rest.empty() || *rest.begin() == ".." || rest == ".") continue;
        const auto within_other = [&](const stdfs::path& at) {
            const std::optional<std::uint64_t> id = mount_id_of(at);
            return !id || *id == other.id;
        };
        if (!within_other(other.span.point)) continue;  // hidden by a later mount
        struct stat reached {};
        if (::stat((other.span.point / rest).c_str(), &reached) != 0 || reached.st_dev != shown.st_dev ||
            reached.st_ino != shown.st_ino)
            continue;
        const Root above = root_of(device, other.span);
        found.spelled = above.spelled;
        found.confirmed = above.confirmed;
        stdfs::path at = other.span.point;
        for (const stdfs::path& part : rest) {
            struct stat st {};
            if (::lstat((at / part).c_str(), &st) != 0 || !within_other(at)) {
                found.confirmed = false;
                found.spelled /= part;
            } else {
                const Node node{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
                bool listed = true;
                found.spelled /= spell_name(at, part, &node, true, listed);
                found.confirmed = found.confirmed && listed;
            }
            at /= part;
        }
        found.reached = at;
        break;
    }
    return roots_[{device, mount.root}] = found;
}

// A file mounted over a name (mount --bind a.img b.img) is the file of the
// disk that its mount shows.
const DiskQuestions::Root* DiskQuestions::file_mount(const stdfs::path& file, std::uint64_t device,
                                                     std::optional<std::uint64_t> folder_mount) {
    const std::optional<std::uint64_t> id = mount_id_of(file);
    if (!id || !folder_mount || *id == *folder_mount) return nullptr;
    const std::optional<MountSpan> mount = mount_holding(mountinfo(), device, file, id);
    if (!mount || mount->point != file) return nullptr;
    return &root_of(device, *mount);
}

stdfs::path DiskQuestions::mounted_file_source(const stdfs::path& file) {
    const stdfs::path canonical = canonical_or_normal(file);
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const Root* root = file_mount(canonical, static_cast<std::uint64_t>(st.st_dev), mount_id_of(canonical.parent_path()));
    return root != nullptr ? root->reached : stdfs::path();
}

// The spelled path has one name for each of the canonical path's, so the
// names below the mount point are those past as many as it has.
stdfs::path DiskQuestions::within_file_system(const Folder& dir, const stdfs::path& spelled) {
    if (dir.mount_point.empty()) return {};
    const stdfs::path canonical_file = dir.canonical / spelled.filename();
    if (path_within({dir.mount_point, dir.mount_root}, canonical_file).empty()) return {};
    std::size_t skip = 0;
    for (const stdfs::path& part : dir.mount_point)
        if (!part.empty()) ++skip;
    stdfs::path within = dir.mount_root;
    for (const stdfs::path& part : spelled) {
        if (part.empty()) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        within /= part;
    }
    return within.lexically_normal();
}

namespace {

// A root folder: nothing to spell, and its ids decide.
PathFacts root_facts(const stdfs::path& root) {
    struct stat st {};
    PathFacts facts;
    facts.final_path = root;
    facts.exists = facts.confirmed = facts.ids_decide = ::stat(root.c_str(), &st) == 0;
    facts.device = static_cast<std::uint64_t>(st.st_dev);
    facts.file_id = static_cast<std::uint64_t>(st.st_ino);
    facts.links = static_cast<std::uint64_t>(st.st_nlink);
    return facts;
}

}  // namespace

// A path in a folder asked about before costs one stat (a link resolved
// costs what resolving it does).
PathFacts DiskQuestions::facts(const stdfs::path& path) {
    stdfs::path at = absolute_to_ask(path);
    for (bool resolved = false;; resolved = true) {
        if (!at.has_relative_path()) return root_facts(at);
        const Folder& dir = folder(at.parent_path());
        const stdfs::path name = at.filename();
        const stdfs::path there = dir.spelled / name;
        struct stat st {};
        bool opens = ::lstat(there.c_str(), &st) == 0;
        if (opens && S_ISLNK(st.st_mode)) {
            if (!resolved) {
                at = canonical_or_normal(there);
                continue;
            }
            opens = ::stat(there.c_str(), &st) == 0;  // a link that leads nowhere, or round
        }
        const bool present = opens || errno != ENOENT;
        PathFacts facts;
        facts.exists = opens;
        if (opens) {
            facts.device = static_cast<std::uint64_t>(st.st_dev);
            facts.file_id = static_cast<std::uint64_t>(st.st_ino);
            facts.links = static_cast<std::uint64_t>(st.st_nlink);
            // A mount point is on a disk of its own.
            const bool ids = facts.device == dir.device ? !dir.fuse : file_ids_last(there);
            if (ids) return facts_by_ids(dir, name, std::move(facts));
        }
        return facts_by_listing(dir, name, present, std::move(facts));
    }
}

// The name as written, or a short alias as the long name its folder lists
// for the node it opens.
PathFacts DiskQuestions::facts_by_ids(const Folder& dir, const stdfs::path& name, PathFacts facts) {
    const stdfs::path there = dir.spelled / name;
    bool resolved = true;
    facts.final_path = there;
    if (has_short_alias_form(name)) {
        const stdfs::path listed = dir.spelled / spell_alias(dir.spelled, name, resolved);
        if (reaches_same(there, listed, true))
            facts.final_path = listed;
        else
            resolved = false;
    }
    facts.ids_decide = true;
    facts.confirmed = dir.confirmed && resolved;
    return facts;
}

PathFacts DiskQuestions::facts_by_listing(const Folder& dir, const stdfs::path& name, bool present, PathFacts facts) {
    const stdfs::path there = dir.spelled / name;
    const bool opens = facts.exists;
    bool confirmed = true;
    stdfs::path spelled = name;
    if (dir.fuse && dir.exists) {
        const Node node{facts.device, facts.file_id};
        spelled = spell_name(dir.spelled, name, opens ? &node : nullptr, present, confirmed);
        // A listed spelling that is a mount of its own (a file mounted over
        // it) is not the file the name reaches.
        if (opens && spelled != name && !reaches_same(there, dir.spelled / spelled, false)) {
            spelled = name;
            confirmed = false;
        }
        // The node of the listed spelling: where each spelling is a node of
        // its own, the one every program reaches.
        struct stat listed {};
        if (opens && spelled != name && ::stat((dir.spelled / spelled).c_str(), &listed) == 0) {
            facts.device = static_cast<std::uint64_t>(listed.st_dev);
            facts.file_id = static_cast<std::uint64_t>(listed.st_ino);
            facts.links = static_cast<std::uint64_t>(listed.st_nlink);
        }
    }
    facts.final_path = dir.spelled / spelled;
    facts.confirmed = facts.exists && dir.confirmed && confirmed;
    facts.fuse = opens || dir.fuse;  // a file here opened where ids do not decide
    if (dir.fuse && (!opens || facts.device == dir.device)) {
        facts.key_device = dir.device;
        facts.within = within_file_system(dir, facts.final_path);
        const Root* mounted = opens && dir.exists ? file_mount(there, dir.device, dir.mount_id) : nullptr;
        if (mounted != nullptr) {
            facts.within = mounted->spelled;
            facts.confirmed = facts.confirmed && mounted->confirmed;
        }
    }
    return facts;
}

// A listed name that no longer opens is left out.
std::vector<PathFacts> DiskQuestions::listed_alike(const stdfs::path& path) {
    const stdfs::path at = absolute_to_ask(path);
    if (!at.has_relative_path()) return {};
    const Folder& dir = folder(at.parent_path());
    if (!dir.fuse || !dir.exists) return {};
    const stdfs::path& spelled = dir.spelled;
    if (whole_listing(spelled) == nullptr) return {};
    Listing& own = listings_[spelled];
    if (own.by_fold.size() != own.folded.size()) {
        own.by_fold.clear();
        for (std::size_t i = 0; i < own.folded.size(); ++i) own.by_fold.emplace(own.folded[i], i);
    }
    std::vector<stdfs::path> names;
    const auto [first, last] = own.by_fold.equal_range(wide_fold_key(at.filename()));
    for (auto it = first; it != last; ++it) names.emplace_back(own.names[it->second]);
    std::vector<PathFacts> alike;
    for (const stdfs::path& name : names) {
        PathFacts facts = this->facts(spelled / name);
        if (facts.exists) alike.push_back(std::move(facts));
    }
    return alike;
}

Sameness DiskQuestions::same_entry(const stdfs::path& a, const stdfs::path& b) {
    const PathFacts fa = facts(a);
    const PathFacts fb = facts(b);
    const Sameness file = fs::same_file(fa, fb);
    if (file != Sameness::Same || !fa.ids_decide || !fb.ids_decide) return file;
    // One file; one entry unless it has several and the names are two of them.
    if (fa.final_path == fb.final_path || fa.links <= 1) return Sameness::Same;
    const auto listed_exactly = [this](const stdfs::path& p) {
        return lists(p.parent_path(), p.filename().native()) == Listed::Exactly;
    };
    if (!listed_exactly(fa.final_path) || !listed_exactly(fb.final_path)) return Sameness::Unknown;
    struct stat folder_a {};
    struct stat folder_b {};
    const bool one_folder = ::stat(fa.final_path.parent_path().c_str(), &folder_a) == 0 &&
                            ::stat(fb.final_path.parent_path().c_str(), &folder_b) == 0 &&
                            folder_a.st_dev == folder_b.st_dev && folder_a.st_ino == folder_b.st_ino;
    return one_folder && fa.final_path.filename() == fb.final_path.filename() ? Sameness::Same
                                                                                : Sameness::Different;
}

}  // namespace zedireve::fs
