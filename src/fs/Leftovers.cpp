#include "fs/Leftovers.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/SystemErrorText.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// The target of a temporary's name when every process in it has ended. A
// name with this process's id is a running writer's only while a FileOutput
// here holds it: ids repeat (Wine's fresh starts, containers), and one of
// an earlier process with this id has ended.
std::optional<stdfs::path> ended_target(const stdfs::path& name, const std::vector<stdfs::path>& suffixes) {
    std::optional<stdfs::path> target;
    stdfs::path current = name;
    for (bool unwrapped = true; unwrapped;) {
        unwrapped = false;
        for (const stdfs::path& suffix : suffixes) {
            const std::optional<TempNameParts> parts = parse_unique_temp_name(current, suffix);
            if (!parts) continue;
            const auto pid = static_cast<long>(parts->owner_pid);
            if (pid == this_process_id() ? temporary_held_here(name) : process_running(pid)) return std::nullopt;
            target = current = parts->target_name;
            unwrapped = true;
            break;
        }
    }
    return target;
}

// Whether nobody has written `file` for kLeftoverQuietTime.
bool quiet_for_a_while(const stdfs::path& file) {
    const std::optional<FileStamp> stamp = read_file_stamp(file);
    if (!stamp) return false;
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return now_ns - stamp->modified_ns >= std::chrono::nanoseconds(kLeftoverQuietTime).count();
}

// The kept copy's form of a temporary's name, if it has one.
const KeptCopyForm* kept_copy_form(const stdfs::path& file) {
    for (const KeptCopyForm& form : kKeptCopyForms)
        if (parse_unique_temp_name(file.filename(), stdfs::path(form.suffix))) return &form;
    return nullptr;
}

// The claims of lasting names beside an archive (read_claim) in a listing
// of its folder, and the file names of the kept copies' temporaries there:
// a claim that names none of them, unwritten for kLeftoverQuietTime, is
// abandoned (its writer ended before it wrote the name, or its copy is gone).
class ClaimScan {
public:
    explicit ClaimScan(stdfs::path archive) : archive_(std::move(archive)) {}

    void look_at(const stdfs::path& file) {
        const stdfs::path name = file.filename();
        if (kept_copy_form(name)) {
            copies_.insert(path_to_utf8(name));
            return;
        }
        if (archive_.empty() || !is_kept_copy_name(name, archive_.filename(), false)) return;
        if (std::optional<std::string> names = read_claim(file, archive_))
            claims_.emplace_back(file, std::move(*names));
    }

    std::vector<stdfs::path> abandoned() const {
        std::vector<stdfs::path> found;
        for (const auto& [claim, names] : claims_)
            if ((names.empty() || !copies_.contains(names)) && quiet_for_a_while(claim)) found.push_back(claim);
        return found;
    }

private:
    stdfs::path archive_;
    std::vector<std::pair<stdfs::path, std::string>> claims_;
    std::unordered_set<std::string> copies_;
};

stdfs::directory_iterator list_folder(const stdfs::path& folder, std::error_code& ec) {
    return stdfs::directory_iterator(folder.empty() ? stdfs::path(".") : folder, ec);
}

// The claims beside `archive` that ClaimScan finds abandoned.
std::vector<stdfs::path> abandoned_claims(const stdfs::path& archive) {
    ClaimScan claims(archive);
    std::error_code ec;
    for (auto it = list_folder(archive.parent_path(), ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
        claims.look_at(it->path());
    return claims.abandoned();
}

// The temporaries of ended writers in `folder`: the leftovers, and the
// copies no clean-up takes, as their content tells (`whole`): whole ones,
// those that could not be read to tell, and whole ones written too lately
// to be taken for an ended writer's yet. Without `whole` to tell, every
// temporary of a kept copy's form counts as whole. Given `archive` (in
// `folder`), the abandoned claims beside it too.
struct FolderScan {
    std::vector<LeftoverTemporary> leftovers;
    std::vector<LeftoverTemporary> whole_copies;
    std::vector<LeftoverTemporary> unread_copies;
    std::vector<LeftoverTemporary> recent_copies;
    std::vector<stdfs::path> abandoned_claims;
};

FolderScan scan_folder(const stdfs::path& folder, const std::vector<std::string>& suffixes,
                       const HoldsWholeCopy& whole, const stdfs::path& archive = {}) {
    std::vector<stdfs::path> suffix_paths;
    for (const std::string& suffix : suffixes) suffix_paths.push_back(stdfs::path(suffix));
    FolderScan scan;
    ClaimScan claims(archive);
    std::error_code ec;
    for (auto it = list_folder(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!archive.empty()) claims.look_at(it->path());
        std::optional<stdfs::path> target = ended_target(it->path().filename(), suffix_paths);
        if (!target) continue;
        std::error_code status_error;
        if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), status_error))) continue;
        if (file_held_by_writer(it->path())) continue;  // its writer runs where its id means nothing
        LeftoverTemporary found{it->path(), std::move(*target), {}};
        const bool quiet = quiet_for_a_while(found.path);  // else its writer may run where its lock does not reach
        if (!kept_copy_form(found.path)) {
            if (quiet) scan.leftovers.push_back(std::move(found));
            continue;
        }
        if (!whole) {
            if (quiet) scan.whole_copies.push_back(std::move(found));
            continue;
        }
        CopyLook look = whole(found.path);
        if (!quiet) {
            if (look.content == CopyContent::Whole) scan.recent_copies.push_back(std::move(found));
            continue;
        }
        found.unread_reason = std::move(look.reason);
        switch (look.content) {
            case CopyContent::Whole: scan.whole_copies.push_back(std::move(found)); break;
            case CopyContent::Cut: scan.leftovers.push_back(std::move(found)); break;
            case CopyContent::Unknown: scan.unread_copies.push_back(std::move(found)); break;
        }
    }
    scan.abandoned_claims = claims.abandoned();
    return scan;
}

}  // namespace

bool LeftoverTemporary::written_for(const stdfs::path& name) const {
    return temp_name_made_for(path.filename(), target_name, name);
}

std::vector<LeftoverTemporary> find_leftover_temporaries(const stdfs::path& folder,
                                                         const std::vector<std::string>& suffixes,
                                                         const HoldsWholeCopy& whole) {
    return scan_folder(folder, suffixes, whole).leftovers;
}

std::vector<LeftoverTemporary> find_whole_copies(const stdfs::path& folder, const std::vector<std::string>& suffixes,
                                                 const HoldsWholeCopy& whole) {
    return scan_folder(folder, suffixes, whole).whole_copies;
}

std::size_t remove_leftover_temporaries(const stdfs::path& folder, const stdfs::path& target_name,
                                        const std::vector<std::string>& suffixes, const HoldsWholeCopy& whole) {
    std::size_t removed = 0;
    for (const LeftoverTemporary& leftover : find_leftover_temporaries(folder, suffixes, whole)) {
        if (!leftover.written_for(target_name)) continue;
        if (remove_unheld_file(leftover.path)) ++removed;
    }
    return removed;
}

ArchiveTidy tidy_beside_archive(const stdfs::path& archive, const stdfs::path& lock_file,
                                const std::vector<std::string>& suffixes, const HoldsWholeCopy& whole) {
    ArchiveTidy tidy;
    const stdfs::path name = archive.filename();
    if (name.empty()) return tidy;
    const stdfs::path folder = archive.parent_path();
    const auto for_name = [&](const std::vector<LeftoverTemporary>& found) {
        std::vector<LeftoverTemporary> mine;
        for (const LeftoverTemporary& t : found)
            if (t.written_for(name)) mine.push_back(t);
        return mine;
    };
    const auto found_copy = [](const LeftoverTemporary& copy) {
        return FoundCopy{copy.path, kept_copy_form(copy.path)->verified, copy.unread_reason};
    };
    FolderScan scan = scan_folder(folder, suffixes, whole, archive);
    if (for_name(scan.whole_copies).empty() && for_name(scan.leftovers).empty() &&
        for_name(scan.unread_copies).empty() && for_name(scan.recent_copies).empty() &&
        scan.abandoned_claims.empty()) {
        tidy.removed = remove_unheld_lock_file(lock_file) ? 1 : 0;
        return tidy;
    }

    // A writer makes its temporary only while it holds the archive's lock:
    // busy, a writer is at work, whatever its process id says here. A lock
    // that cannot be made (a folder the user may not write) is held by no
    // writer either: the copies are told where they are, and nothing moves.
    std::error_code ec;
    const bool lock_file_there = stdfs::is_regular_file(stdfs::symlink_status(lock_file, ec));
    FileLock lock = FileLock::acquire(lock_file, std::chrono::milliseconds(0));
    if (lock.busy() || lock.canceled()) return tidy;
    // Looked at again under the lock: a writer that let go meanwhile is done.
    if (lock.held()) scan = scan_folder(folder, suffixes, whole);
    const std::string unlocked = lock.held() ? std::string()
                                             : "the archive's lock could not be taken to move it: " +
                                                   lock_file_text(lock_file) + ": " +
                                                   system_error_text(lock.error_number());
    const std::vector<LeftoverTemporary> copies = for_name(scan.whole_copies);
    for (const LeftoverTemporary& copy : copies) {
        const KeptCopyForm& form = *kept_copy_form(copy.path);
        if (!lock.held()) {
            tidy.kept.push_back({copy.path, {}, unlocked, form.verified});
            continue;
        }
        // An empty claim, which names no copy, is taken only by the one copy it can be for.
        const bool sole = std::count_if(copies.begin(), copies.end(), [&](const LeftoverTemporary& other) {
                              return std::string_view(kept_copy_form(other.path)->kept_tag) == form.kept_tag;
                          }) == 1;
        KeptCopyMove moved = move_to_lasting_name(copy.path, archive, form.kept_tag, sole);
        moved.verified = form.verified;
        tidy.kept.push_back(std::move(moved));
    }
    for (const LeftoverTemporary& copy : for_name(scan.unread_copies)) tidy.unread.push_back(found_copy(copy));
    for (const LeftoverTemporary& copy : for_name(scan.recent_copies)) tidy.recent.push_back(found_copy(copy));
    if (!lock.held()) return tidy;
    for (const LeftoverTemporary& leftover : for_name(scan.leftovers))
        if (remove_unheld_file(leftover.path)) ++tidy.removed;
    // After the moves, which may have taken an empty claim.
    for (const stdfs::path& claim : abandoned_claims(archive))
        if (remove_unheld_file(claim)) ++tidy.removed;
    lock.release();
    if (lock_file_there) ++tidy.removed;
    return tidy;
}

std::size_t remove_stale_case_probes(const stdfs::path& folder) {
    return remove_leftover_temporaries(folder, "case", {".casetmp"});
}

std::size_t remove_extraction_leftovers(const stdfs::path& folder) {
    std::size_t removed = remove_stale_case_probes(folder);
    // Each went unwritten for an hour after its writer ended: no extraction holds it.
    for (const LeftoverTemporary& leftover : find_leftover_temporaries(folder, {".extracttmp"}))
        if (remove_unheld_file(leftover.path)) ++removed;
    return removed;
}

bool remove_unheld_lock_file(const stdfs::path& lock_file) {
    if (!is_lock_file_name(lock_file.filename())) return false;
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(lock_file, ec)) || stdfs::file_size(lock_file, ec) != 0 || ec)
        return false;
    FileLock lock = FileLock::acquire(lock_file, std::chrono::milliseconds(0));
    if (!lock.held()) return false;
    lock.release();
    return true;
}

}  // namespace zedireve::fs
