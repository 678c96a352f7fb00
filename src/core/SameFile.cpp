#include "core/SameFile.h"

// What both systems share (the answer for two facts, the free functions),
// then the POSIX form of the disk's questions; SameFileWindows.cpp holds the
// Windows one.

#include <system_error>

#include "core/NameCase.h"

namespace zedireve::core {
namespace fs = std::filesystem;

Sameness same_file(const PathFacts& a, const PathFacts& b) {
    // One entry, also where facts of it were asked before and after a rename
    // replaced its file, or before it went.
    if (a.final_path == b.final_path) return Sameness::Same;
    if (a.exists != b.exists) return Sameness::Different;
    if (a.exists) {
        if (a.ids_decide && b.ids_decide)
            return a.device == b.device && a.file_id == b.file_id ? Sameness::Same : Sameness::Different;
        return a.confirmed && b.confirmed ? Sameness::Different : Sameness::Unknown;
    }
    // Names not there yet that fold alike: a folder may join them.
    return wide_fold_key(a.final_path) == wide_fold_key(b.final_path) ? Sameness::Unknown : Sameness::Different;
}

Sameness same_file(const fs::path& a, const fs::path& b) { return DiskQuestions().same_file(a, b); }

// Same exactly where same_file(const PathFacts&, const PathFacts&) answers Same.
void SameFileSet::insert(const PathFacts& facts) {
    paths_.insert(facts.final_path);
    if (facts.ids_decide) ids_.emplace(facts.device, facts.file_id);
}

bool SameFileSet::holds_same(const PathFacts& facts) const {
    if (paths_.contains(facts.final_path)) return true;
    return facts.ids_decide && ids_.contains({facts.device, facts.file_id});
}

Sameness same_entry(const fs::path& a, const fs::path& b) { return DiskQuestions().same_entry(a, b); }

fs::path final_path(const fs::path& path) { return DiskQuestions().final_path(path); }

fs::path lock_file_path(const fs::path& file) { return DiskQuestions().lock_file_path(file); }

Sameness DiskQuestions::same_file(const fs::path& a, const fs::path& b) {
    return core::same_file(facts(a), facts(b));
}

fs::path canonical_or_normal(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (!ec && !canonical.empty()) return canonical;
    ec.clear();
    canonical = fs::absolute(path, ec);
    if (ec) canonical = path;
    return canonical.lexically_normal();
}

}  // namespace zedireve::core

#ifndef _WIN32

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

namespace zedireve::core {
namespace {

constexpr long kFuseMagic = 0x65735546;  // FUSE_SUPER_MAGIC

bool statfs_on_fuse(const fs::path& path, bool& on_fuse) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    on_fuse = static_cast<long>(info.f_type) == kFuseMagic;
    return true;
}

// Folded names joined into one lock file name.
constexpr const char* kFoldedSeparator = "%2F";

}  // namespace

bool file_ids_last(const fs::path& path) {
    bool on_fuse = false;
    return !statfs_on_fuse(path, on_fuse) || !on_fuse;
}

bool DiskQuestions::through_fuse(const fs::path& folder) {
    const auto [it, fresh] = fuse_.try_emplace(folder, false);
    if (fresh) it->second = !file_ids_last(folder);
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
        return true;
    }
    listed.failed = errno != 0;
    listed.complete = !listed.failed;
    ::closedir(static_cast<DIR*>(listed.dir));
    listed.dir = nullptr;
    return false;
}

DiskQuestions::Listed DiskQuestions::lists(const fs::path& folder, const std::string& name) {
    const auto [it, fresh] = listings_.try_emplace(folder);
    Listing& listed = it->second;
    if (fresh) {
        listed.dir = ::opendir(folder.c_str());
        listed.failed = listed.dir == nullptr;
    }
    for (const std::string& each : listed.names)
        if (each == name) return Listed::Exactly;
    while (read_next(listed))
        if (listed.names.back() == name) return Listed::Exactly;
    return listed.failed ? Listed::Unreadable : Listed::Not;
}

const DiskQuestions::Listing* DiskQuestions::whole_listing(const fs::path& folder) {
    if (lists(folder, "/") == Listed::Unreadable) return nullptr;  // no entry is named "/": reads them all
    Listing& listed = listings_[folder];
    if (listed.folded.size() != listed.names.size()) {
        listed.folded.clear();
        for (const std::string& each : listed.names) listed.folded.push_back(wide_fold(each));
    }
    return &listed;
}

// Each name through a FUSE folder as the folder lists it: the exact name
// when listed (the listing read no further, nothing folded), else the one
// listed name of its key (of several, the one that is the same node now),
// when the name opens. Names in other folders need no listing: the disk's
// ids decide there. A name not there yet needs no confirming.
DiskQuestions::Spelling DiskQuestions::spell(const fs::path& canonical) {
    Spelling out;
    out.path = canonical.root_path();
    bool confirming = true;
    bool present = true;  // every name so far is there
    for (const fs::path& part : canonical.relative_path()) {
        if (part.empty()) continue;
        ++out.names;
        fs::path name = part;
        bool confirmed = true;
        if (present) {
            struct stat st {};
            const bool opens = ::lstat((out.path / part).c_str(), &st) == 0;
            if (!opens && errno == ENOENT) present = false;
            if (through_fuse(out.path)) {
                // A name that will not even be looked up is no name the disk confirms.
                const Listed exact = opens ? lists(out.path, part.native()) : present ? Listed::Unreadable : Listed::Not;
                if (exact == Listed::Unreadable) {
                    confirmed = false;
                } else if (opens && exact == Listed::Not) {
                    const Listing* own = whole_listing(out.path);
                    const std::string key = wide_fold(part.native());
                    std::vector<std::size_t> matches;
                    for (std::size_t i = 0; own != nullptr && i < own->names.size(); ++i)
                        if (own->folded[i] == key) matches.push_back(i);
                    // Several names of the key (ς and σ where Σ opens one of
                    // them): the one the disk shows as the node the name
                    // opened, asked now; where each spelling is a node of its
                    // own, none is, and the name stays unconfirmed.
                    if (matches.size() > 1) {
                        std::erase_if(matches, [&](std::size_t i) {
                            struct stat listed {};
                            return ::lstat((out.path / own->names[i]).c_str(), &listed) != 0 ||
                                   listed.st_dev != st.st_dev || listed.st_ino != st.st_ino;
                        });
                    }
                    confirmed = matches.size() == 1;
                    if (confirmed) name = own->names[matches.front()];
                }
            }
        }
        if (confirming && confirmed) out.confirmed = out.names;
        confirming = confirming && confirmed;
        out.path /= name;
    }
    return out;
}

PathFacts DiskQuestions::facts(const fs::path& path) {
    PathFacts facts;
    const fs::path canonical = canonical_or_normal(path);
    struct stat st {};
    facts.exists = ::stat(canonical.c_str(), &st) == 0;
    if (facts.exists) {
        facts.device = static_cast<std::uint64_t>(st.st_dev);
        facts.file_id = static_cast<std::uint64_t>(st.st_ino);
        facts.links = static_cast<std::uint64_t>(st.st_nlink);
        if (file_ids_last(canonical)) {
            facts.final_path = canonical;
            facts.ids_decide = facts.confirmed = true;
            return facts;
        }
    }
    const Spelling spelled = spell(canonical);
    facts.final_path = spelled.path;
    facts.confirmed = facts.exists && spelled.confirmed == spelled.names;
    return facts;
}

Sameness DiskQuestions::same_entry(const fs::path& a, const fs::path& b) {
    const PathFacts fa = facts(a);
    const PathFacts fb = facts(b);
    const Sameness file = core::same_file(fa, fb);
    if (file != Sameness::Same || !fa.ids_decide || !fb.ids_decide) return file;
    // One file; one entry unless it has several and the names are two of them.
    if (fa.final_path == fb.final_path || fa.links <= 1) return Sameness::Same;
    const auto listed_exactly = [this](const fs::path& p) {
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

fs::path DiskQuestions::lock_file_path(const fs::path& file) {
    const fs::path canonical = canonical_or_normal(file);
    const Spelling spelled = spell(canonical.parent_path());
    // The folder as far as it is confirmed; the names below it, and the file's, folded.
    fs::path folder = spelled.path.root_path();
    std::string name;
    std::size_t index = 0;
    for (const fs::path& part : spelled.path.relative_path()) {
        if (part.empty()) continue;
        if (index++ < spelled.confirmed) {
            folder /= part;
        } else {
            name += wide_fold(part.native());
            name += kFoldedSeparator;
        }
    }
    name += wide_fold(canonical.filename().native());
    name += ".lock";
    return folder / name;
}

}  // namespace zedireve::core

#endif  // _WIN32
