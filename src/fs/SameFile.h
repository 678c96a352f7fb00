#pragma once
// Whether two paths name one file, as the disk answers. The one place that
// asks: tabs, backups, restores, locks, leases, batches, extraction and the
// rebuild all go through it; where the lock of a file lives is LockFile.h's.
//
//   same_file:  Same       one entry (one final path), or one device and
//                          file id where the disk keeps ids (not through
//                          FUSE), or through FUSE one key (device and path
//                          from the top of the file system, as the folders
//                          list it)
//               Different  two files, as far as any disk could say (or one
//                          path names nothing)
//               Unknown    some disk could join them and this one cannot say:
//                          where ids do not decide (FUSE), names that fold
//                          alike, whether or not their folder lists both: a
//                          listing shows names, not which file each opens (a
//                          union mount over exFAT lists A.img beside a.img
//                          and writes A.img over a.img), and their lock is
//                          one; a short 8.3 alias where a folder will not be
//                          listed or no listed name confirms it; names not
//                          there yet that fold alike; through FUSE, names
//                          that fold alike on two devices (a mount of
//                          another folder, as bindfs makes, shows one file
//                          under both), and one device and one node number
//                          at once (a bind mount or a hard link shows one
//                          file twice); through FUSE, a name not there
//                          that folds alike a name that is (a layer over a
//                          disk that folds case, as fuse-overlayfs over NTFS
//                          or exFAT, answers "no such file" for A.img beside
//                          a.img, and a rename to A.img lands on a.img)
// A doubt is settled by each caller's own safety: "may these two be written
// at once?" counts Unknown as one file (may_be_same); "is this the tab's
// file?" counts it as another (surely_same), and a restore then refuses and
// says why. So through FUSE a.img and A.img are never two files, even on a
// disk that keeps case apart (bindfs, sshfs): each opens in a tab of its
// own, and neither is written over the other.
//
// Asking costs nothing that grows with a folder where ids decide (ext4,
// tmpfs, NTFS on Windows): a stat of each new folder, then one of each file.
// Through FUSE, where inode numbers do not last and two spellings of one
// name are two nodes, the folders are listed: each at most once per
// DiskQuestions, the exact name looked for before anything is folded.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zedireve::fs {

struct MountSpan;

enum class Sameness : std::uint8_t { Same, Different, Unknown };

// The two ways to settle a doubt: for a write, it is one file; for a tab,
// a backup or a restore, it is not this file.
constexpr bool may_be_same(Sameness answer) { return answer != Sameness::Different; }
constexpr bool surely_same(Sameness answer) { return answer == Sameness::Same; }

// What the disk said of one path at one moment; compared without asking again.
struct PathFacts {
    std::filesystem::path final_path;  // absolute, links resolved; through FUSE each name as its folder lists it
                                       // where the listing confirms it; on Windows the system's final path
    bool exists = false;               // something is there, links followed
    bool confirmed = false;            // exists, and the disk vouches for final_path's spelling: every name
                                       // through FUSE was listed (exactly, or as the one listed name of its
                                       // key); where ids decide, every name of a short alias's form is listed
                                       // or resolved. A spelling, not a file: two listed names may open one
    bool ids_decide = false;           // exists on a disk whose file ids last: device and file_id tell the file
    bool fuse = false;                 // on a FUSE disk (a name not there: its folder is), where ids do not decide
    std::uint64_t device = 0;          // st_dev; the volume serial number on Windows
    std::uint64_t file_id = 0;         // st_ino; on Windows the low half of the 128-bit id, or the file index
    std::uint64_t file_id_high = 0;    // the high half of a 128-bit id (ReFS); 0 where ids are 64-bit
    std::uint64_t links = 0;           // the file's directory entries (hard links), where ids decide
    // Through FUSE, the file's key: the disk's device, and the path from the
    // top of its file system, the root within it of the mount the path goes
    // through, then final_path's names below that mount's point. Equal keys
    // are one file, however it was reached; empty where ids decide, or where
    // no mount of the disk holds the path.
    std::uint64_t key_device = 0;
    std::filesystem::path within;
};

// The questions of one operation. Folders are listed at most once and
// remembered for its length, so make one per operation, not per program.
// One thread at a time.
class DiskQuestions {
public:
    DiskQuestions() = default;
    DiskQuestions(const DiskQuestions&) = delete;
    DiskQuestions& operator=(const DiskQuestions&) = delete;
    ~DiskQuestions();

    PathFacts facts(const std::filesystem::path& path);
    // The name `folder` lists for the file `alias` (a name of a short 8.3
    // alias's form) opens: `alias` itself where the folder lists it, else the
    // listed name that is the same node; `alias` when none is, or the folder
    // cannot be listed.
    std::filesystem::path long_name(const std::filesystem::path& folder, const std::filesystem::path& alias);
    Sameness same_file(const std::filesystem::path& a, const std::filesystem::path& b);
    // Whether two paths name one directory entry, the one a rename over
    // either replaces: one file, and not two hard links of it.
    Sameness same_entry(const std::filesystem::path& a, const std::filesystem::path& b);
    std::filesystem::path final_path(const std::filesystem::path& path) { return facts(path).final_path; }
    // The files that a write making `path`, a name that is not there, may
    // reach all the same: through FUSE, those its folder lists under a name
    // of the same wide_fold key. Empty where ids decide (the name is new),
    // or where the folder cannot be listed. Each folder is listed once.
    std::vector<PathFacts> listed_alike(const std::filesystem::path& path);
    // Where `file` is a file mounted over a name (mount --bind a.img b.img),
    // the path of the file its mount shows through another mount that shows
    // its folder (its node, by its own name); empty where it is no such
    // mount, or no mount shows the folder. POSIX only.
    std::filesystem::path mounted_file_source(const std::filesystem::path& file);

private:
    // A folder's names, read as far as a question needed them.
    struct Listing {
        void* dir = nullptr;                // the open folder while names remain unread
        bool failed = false;                // it could not be opened or read
        bool complete = false;              // every name is read
        std::vector<std::string> names;     // native names, as listed so far
        std::unordered_set<std::string> lookup;  // the same, to look one up
        std::vector<std::string> folded;    // wide_fold of each, made once all are read and needed
        std::unordered_multimap<std::string, std::size_t> by_fold;  // folded, to look a key up; made
                                                                    // once listed_alike needs it
    };
    enum class Listed : std::uint8_t { Exactly, Not, Unreadable };
    // Whether `folder` lists `name` exactly, reading no further than it.
    Listed lists(const std::filesystem::path& folder, const std::string& name);
    // Every name of `folder`, folded too; nothing when it cannot be read.
    const Listing* whole_listing(const std::filesystem::path& folder);
    bool read_next(Listing& listing);

    // What was asked of one folder, once: its files then cost a stat each.
    struct Folder {
        std::filesystem::path canonical;  // weakly canonical: links resolved as far as it exists
        std::filesystem::path spelled;    // through FUSE, each name as its folder lists it where one confirms it
        bool fuse = false;                // on a FUSE disk (its deepest existing part is)
        bool confirmed = true;            // every name of `spelled` is confirmed (or needs no confirming)
        bool exists = false;              // the folder is there
        std::uint64_t device = 0;         // its st_dev, when it exists; else its deepest existing part's
        std::filesystem::path mount_point;  // through FUSE: the point of the mount the folder goes through,
        std::filesystem::path mount_root;   // and the folder of its file system shown there; empty when unknown
        std::optional<std::uint64_t> mount_id;  // through FUSE, that mount's id, where the kernel gives ids
    };
    const Folder& folder(const std::filesystem::path& absolute);
    // The facts of `name` in `dir`, which opened as `facts` says, where ids
    // decide: its final path and whether a listing vouches for it.
    PathFacts facts_by_ids(const Folder& dir, const std::filesystem::path& name, PathFacts facts);
    // The same where they do not (through FUSE, or nothing there; `present`:
    // something may yet be): the name as its folder lists it, and through
    // FUSE the file's key.
    PathFacts facts_by_listing(const Folder& dir, const std::filesystem::path& name, bool present, PathFacts facts);
    // The node a name opened, to tell which of several listed names it is.
    struct Node {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    // `name` of a FUSE folder as the folder lists it: the exact name when
    // listed, else the one listed name of its key that is `opened` (nothing
    // when the name does not open; `present` when it may yet). `confirmed`
    // says whether a listing vouches for the answer.
    std::filesystem::path spell_name(const std::filesystem::path& folder, const std::filesystem::path& name,
                                     const Node* opened, bool present, bool& confirmed);
    static bool opens_node(const std::filesystem::path& folder, const std::string& listed, const Node& node);
    // long_name, and whether a listing vouches for it (`resolved`).
    std::filesystem::path spell_alias(const std::filesystem::path& folder, const std::filesystem::path& alias,
                                      bool& resolved);
    // The listed name, not itself of an alias's form, that opens `node`; empty when none does.
    static std::filesystem::path listed_node(const std::filesystem::path& folder, const Listing& listing,
                                             const Node& node);
    // Each name of a folder's canonical path as spell_name gives it.
    void spell_folder(Folder& folder);
    bool through_fuse(const std::filesystem::path& folder);
    // The mount `existing` (a part of `folder` that is there) goes through.
    void find_mount(Folder& folder, const std::filesystem::path& existing);
    // A mount's root, as its folders list it.
    struct Root {
        std::filesystem::path spelled;  // from the top of the file system, each name as listed where confirmed
        std::filesystem::path reached;  // the same folder or file through another mount; empty when none shows it
        bool confirmed = false;         // a listing vouches for every name (none needed for the top)
    };
    const Root& root_of(std::uint64_t device, const MountSpan& mount);
    // `mount`'s root with each name as its folder lists it; `confirmed` says whether a listing vouches for it.
    std::filesystem::path spell_root(std::uint64_t device, const MountSpan& mount, bool& confirmed);
    // The root of the mount of one file at `file` (absolute, links resolved), when it is one: its mount id
    // is not its folder's.
    const Root* file_mount(const std::filesystem::path& file, std::uint64_t device,
                           std::optional<std::uint64_t> folder_mount);
    // `spelled` (a file of `folder`, as final_path spells it) from the top of its file system.
    static std::filesystem::path within_file_system(const Folder& folder, const std::filesystem::path& spelled);

    // /proc/self/mountinfo, read once.
    const std::string& mountinfo();
    // Whether `respelled` reaches the mount `named` goes through (and where
    // `one_node`, its node): a respelling is used only where it does.
    bool reaches_same(const std::filesystem::path& named, const std::filesystem::path& respelled, bool one_node);

    std::map<std::pair<std::uint64_t, std::filesystem::path>, Root> roots_;  // by device and root as the
                                                                          // mount table spells it
    std::map<std::filesystem::path, Folder> folders_;
    std::map<std::filesystem::path, Listing> listings_;
    std::map<std::filesystem::path, bool> fuse_;
    std::string mountinfo_;   // read once, when a FUSE folder first needs it
    bool mountinfo_read_ = false;
};

// Facts of many files, asked whether one of them is surely the file of
// other facts (same_file gives Same) without comparing with each.
class SameFileSet {
public:
    void insert(const PathFacts& facts);
    bool holds_same(const PathFacts& facts) const;

private:
    std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> ids_;  // device, file_id, file_id_high
                                                                             // of those ids decide
    std::set<std::filesystem::path> paths_;                                  // final paths of all
    std::set<std::pair<std::uint64_t, std::filesystem::path>> keys_;         // keys of those reached through FUSE
};

// The answer for two paths' facts; no disk is asked.
Sameness same_file(const PathFacts& a, const PathFacts& b);
// Whether a write making a name that is not there, which may reach `alike`
// (DiskQuestions::listed_alike), may reach `file`: Unknown where one of
// them may be it, else Different. A write is refused onto that name where
// `file` must stay (the archive, a staged source), and wherever it may not
// replace a file, since the name may be any of `alike`.
Sameness may_reach(const std::vector<PathFacts>& alike, const PathFacts& file);
// The same for two paths, through a DiskQuestions of their own.
Sameness same_file(const std::filesystem::path& a, const std::filesystem::path& b);
Sameness same_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// The path of what `path` names, as the disk spells it: absolute, links on
// the way resolved; through FUSE each name as its folder lists it (the name
// listed exactly, else the one listed name of the same wide_fold key), where
// a listing confirms it; on Windows the final path (short names expanded,
// mapped and substituted drives and \\?\ forms resolved), written as a drive
// or UNC path. Names past the deepest part that exists stay as written.
std::filesystem::path final_path(const std::filesystem::path& path);

// Whether `name` has the form of a short 8.3 alias ("LONGNA~1.IMG"), which
// NTFS and FAT resolve to another, long name.
bool has_short_alias_form(const std::filesystem::path& name);
// Whether a name of `path` has that form.
bool holds_short_alias(const std::filesystem::path& path);

// Whether the disk holding `path` keeps a file's id while the file lives.
// FUSE file systems (exFAT and NTFS drivers, shares) hand out a new inode
// number when the kernel forgets a file it has not used for a while, and
// give each spelling of a name a node of its own. Always true on Windows.
bool file_ids_last(const std::filesystem::path& path);

// The weakly canonical form of a path (links resolved as far as it exists);
// its absolute, lexically normal form when that cannot be had, or when a
// link on the way leads elsewhere than its text says (/proc/PID/root of
// another mount namespace, /proc/PID/cwd, /proc/PID/fd/N of a file whose
// name went): a path through it reaches the file only as written.
std::filesystem::path canonical_or_normal(const std::filesystem::path& path);

}  // namespace zedireve::fs
