#pragma once
// Whether two paths name one file, as the disk answers, and the lock file
// that every spelling of a file shares. The one place that asks: tabs,
// backups, restores, locks, leases, batches, extraction and the rebuild all
// go through it (platform:: names the same functions).
//
//   same_file:  Same       one entry (one final path), or one device and
//                          file id where the disk keeps ids (not through FUSE)
//               Different  two files, as far as the disk says (or one path
//                          names nothing)
//               Unknown    the disk cannot say: a name it opens in a folder
//                          it will not list, a spelling no listed name
//                          confirms, two names not there yet that a folder
//                          may join
// A doubt is decided by each caller's own safety: "may these two be written
// at once?" counts Unknown as one file; "is this the tab's file?" counts it
// as another, and a restore then refuses and says why.
//
// Asking costs nothing that grows with a folder where ids decide (ext4,
// tmpfs, NTFS on Windows): two stats. Through FUSE, where inode numbers do not
// last and two spellings of one name are two nodes, the folders are listed:
// each at most once per DiskQuestions, the exact name looked for before
// anything is folded.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zedireve::core {

enum class Sameness : std::uint8_t { Same, Different, Unknown };

// What the disk said of one path at one moment; compared without asking again.
struct PathFacts {
    std::filesystem::path final_path;  // absolute, links resolved; through FUSE each name as its folder lists it
                                       // where the listing confirms it; on Windows the system's final path
    bool exists = false;               // something is there, links followed
    bool confirmed = false;            // exists, and the disk vouches for final_path: ids decide, or every name
                                       // through FUSE was listed (exactly, or as the one listed name of its key)
    bool ids_decide = false;           // exists on a disk whose file ids last: device and file_id tell the file
    std::uint64_t device = 0;          // st_dev; the volume serial number on Windows
    std::uint64_t file_id = 0;         // st_ino; the file index on Windows
    std::uint64_t links = 0;           // the file's directory entries (hard links), where ids decide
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
    Sameness same_file(const std::filesystem::path& a, const std::filesystem::path& b);
    // Whether two paths name one directory entry, the one a rename over
    // either replaces: one file, and not two hard links of it.
    Sameness same_entry(const std::filesystem::path& a, const std::filesystem::path& b);
    std::filesystem::path final_path(const std::filesystem::path& path) { return facts(path).final_path; }
    // The lock file that every spelling of `file` shares (lock_file_path).
    std::filesystem::path lock_file_path(const std::filesystem::path& file);

private:
    // A folder's names, read as far as a question needed them.
    struct Listing {
        void* dir = nullptr;                // the open folder while names remain unread
        bool failed = false;                // it could not be opened or read
        bool complete = false;              // every name is read
        std::vector<std::string> names;     // native names, as listed so far
        std::vector<std::string> folded;    // wide_fold of each, made once all are read and needed
    };
    enum class Listed : std::uint8_t { Exactly, Not, Unreadable };
    // Whether `folder` lists `name` exactly, reading no further than it.
    Listed lists(const std::filesystem::path& folder, const std::string& name);
    // Every name of `folder`, folded too; nothing when it cannot be read.
    const Listing* whole_listing(const std::filesystem::path& folder);
    bool read_next(Listing& listing);

    // How each name of `path` stands: spelled as the disk confirms it where
    // it can, and how far the confirmed names go.
    struct Spelling {
        std::filesystem::path path;  // the names as spelled
        std::size_t confirmed = 0;   // the first this many names are confirmed (or need no confirming)
        std::size_t names = 0;       // names in `path` below its root
    };
    Spelling spell(const std::filesystem::path& canonical);
    bool through_fuse(const std::filesystem::path& folder);

    std::map<std::filesystem::path, Listing> listings_;
    std::map<std::filesystem::path, bool> fuse_;
};

// Facts of many files, asked whether one of them is surely the file of
// other facts (same_file gives Same) without comparing with each.
class SameFileSet {
public:
    void insert(const PathFacts& facts);
    bool holds_same(const PathFacts& facts) const;

private:
    std::set<std::pair<std::uint64_t, std::uint64_t>> ids_;  // device and file id of those ids decide
    std::set<std::filesystem::path> paths_;                  // final paths of all
};

// The answer for two paths' facts; no disk is asked.
Sameness same_file(const PathFacts& a, const PathFacts& b);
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

// The lock file that every spelling of `file` shares, whatever the disk
// joins: wide_fold of the file name, and ".lock", in the file's folder as
// final_path spells it. Through FUSE, where a lock belongs to the node of
// one exact spelling, a folder that no listing confirms cannot be spelled
// for sure: the lock then sits in the deepest folder that is confirmed,
// named by the folded names below it joined by "%2F". Two files whose names
// fold alike share a lock too, and only wait for each other.
std::filesystem::path lock_file_path(const std::filesystem::path& file);

// Whether the disk holding `path` keeps a file's id while the file lives.
// FUSE file systems (exFAT and NTFS drivers, shares) hand out a new inode
// number when the kernel forgets a file it has not used for a while, and
// give each spelling of a name a node of its own. Always true on Windows.
bool file_ids_last(const std::filesystem::path& path);

// The weakly canonical form of a path (links resolved as far as it exists);
// its absolute, lexically normal form when that cannot be had.
std::filesystem::path canonical_or_normal(const std::filesystem::path& path);

}  // namespace zedireve::core
