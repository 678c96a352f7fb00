#include "app/LeftoverFiles.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/FailedReplacement.h"
#include "core/ImgArchive.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

// The target of a temporary's name when every process in it has ended.
std::optional<stdfs::path> ended_target(const stdfs::path& name, const std::vector<stdfs::path>& suffixes) {
    std::optional<stdfs::path> target;
    stdfs::path current = name;
    for (bool unwrapped = true; unwrapped;) {
        unwrapped = false;
        for (const stdfs::path& suffix : suffixes) {
            const std::optional<fs::TempNameParts> parts = fs::parse_unique_temp_name(current, suffix);
            if (!parts) continue;
            if (fs::process_running(static_cast<long>(parts->owner_pid))) return std::nullopt;
            target = current = parts->target_name;
            unwrapped = true;
            break;
        }
    }
    return target;
}

// Whether nobody has written `file` for kLeftoverQuietTime.
bool quiet_for_a_while(const stdfs::path& file) {
    const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(file);
    if (!stamp) return false;
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return now_ns - stamp->modified_ns >= std::chrono::nanoseconds(kLeftoverQuietTime).count();
}

// A rebuild's temporary holding a complete archive (a VER2 header and
// directory read whole, every payload inside the file) while its archive is
// gone: what a replacement that failed after the archive went away keeps as
// the one copy left. A writer killed mid-build leaves its payloads cut short.
bool kept_rebuild(const stdfs::path& file, const stdfs::path& folder, const stdfs::path& target_name) {
    if (!fs::parse_unique_temp_name(file.filename(), kRebuildSuffix)) return false;
    std::error_code ec;
    if (stdfs::symlink_status(folder / target_name, ec).type() != stdfs::file_type::not_found) return false;
    const fs::Result<core::ImgArchive> read = core::ImgArchive::open(file, core::ValidationOptions{});
    if (!read.is_ok()) return false;
    const core::ImgArchiveData& data = read.value->data;
    return data.header_complete && data.magic == core::kVer2Magic && !data.directory_truncated &&
           read.value->report.error_count == 0;
}

// An empty file of a kept copy's form (kept_copy_name): the lasting name
// claimed for a copy, with the time it was claimed.
struct KeptClaim {
    stdfs::path path;
    std::int64_t claimed_ns = 0;
};

std::vector<KeptClaim> empty_kept_claims(const stdfs::path& folder) {
    std::vector<KeptClaim> claims;
    const std::string marker = ".kept-";
    std::error_code ec;
    stdfs::directory_iterator it(folder.empty() ? stdfs::path(".") : folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        if (platform::to_utf8(it->path().filename()).find(marker) == std::string::npos) continue;
        std::error_code status_error;
        if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), status_error))) continue;
        const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(it->path());
        if (stamp && stamp->size_bytes == 0) claims.push_back({it->path(), stamp->modified_ns});
    }
    return claims;
}

// Whether `claim` was made for the copy at `temporary`: a lasting name of its
// target claimed no earlier than the copy's last write (a copy claims its
// name once it is complete; a claim left from before is another copy's).
bool claimed_for(const KeptClaim& claim, const LeftoverTemporary& temporary) {
    const bool target_cut = temporary.path.filename().native().size() + 4 > fs::kLongestFileName;
    if (!is_kept_copy_name(claim.path.filename(), temporary.target_name, target_cut)) return false;
    const std::optional<fs::FileStamp> written = fs::read_file_stamp(temporary.path);
    return written && claim.claimed_ns >= written->modified_ns;
}

// The temporaries of ended writers in `folder`: the leftovers, and the
// copies a kept copy's claim stands for.
struct FolderScan {
    std::vector<LeftoverTemporary> leftovers;
    std::vector<LeftoverTemporary> claimed;
    std::vector<KeptClaim> claims;  // listed once a temporary was found
};

FolderScan scan_folder(const stdfs::path& folder, const std::vector<std::string>& suffixes) {
    std::vector<stdfs::path> suffix_paths;
    for (const std::string& suffix : suffixes) suffix_paths.push_back(platform::from_utf8(suffix));
    FolderScan scan;
    bool claims_listed = false;
    std::error_code ec;
    stdfs::directory_iterator it(folder.empty() ? stdfs::path(".") : folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::optional<stdfs::path> target = ended_target(it->path().filename(), suffix_paths);
        if (!target) continue;
        std::error_code status_error;
        if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), status_error))) continue;
        if (fs::file_held_by_writer(it->path())) continue;  // its writer runs where its id means nothing
        if (!quiet_for_a_while(it->path())) continue;               // or where its lock does not reach
        if (kept_rebuild(it->path(), folder, *target)) continue;
        if (!claims_listed) {
            scan.claims = empty_kept_claims(folder);
            claims_listed = true;
        }
        LeftoverTemporary found{it->path(), std::move(*target)};
        const bool claimed = std::any_of(scan.claims.begin(), scan.claims.end(),
                                         [&](const KeptClaim& claim) { return claimed_for(claim, found); });
        (claimed ? scan.claimed : scan.leftovers).push_back(std::move(found));
    }
    return scan;
}

}  // namespace

bool LeftoverTemporary::written_for(const stdfs::path& name) const {
    return fs::temp_name_made_for(path.filename(), target_name, name);
}

std::vector<LeftoverTemporary> find_leftover_temporaries(const stdfs::path& folder,
                                                         const std::vector<std::string>& suffixes) {
    return scan_folder(folder, suffixes).leftovers;
}

std::vector<LeftoverTemporary> find_claimed_copies(const stdfs::path& folder, const std::vector<std::string>& suffixes) {
    return scan_folder(folder, suffixes).claimed;
}

bool move_kept_copy_to_its_claim(const stdfs::path& folder, const stdfs::path& target_name,
                                 const std::vector<std::string>& suffixes) {
    const FolderScan scan = scan_folder(folder, suffixes);
    std::vector<const LeftoverTemporary*> copies;
    for (const LeftoverTemporary& copy : scan.claimed)
        if (copy.written_for(target_name)) copies.push_back(&copy);
    if (copies.size() != 1) return false;
    std::vector<const KeptClaim*> claims;
    for (const KeptClaim& claim : scan.claims)
        if (claimed_for(claim, *copies[0])) claims.push_back(&claim);
    if (claims.size() != 1) return false;
    // Still the empty claim, and the copy its file: adopted, a failed rename leaves it where it is.
    const std::optional<fs::FileStamp> claim_now = fs::read_file_stamp(claims[0]->path);
    if (!claim_now || claim_now->size_bytes != 0) return false;
    fs::FileOutput mover;
    if (!mover.adopt(copies[0]->path, claims[0]->path)) return false;
    return mover.commit(true);
}

std::size_t remove_leftover_temporaries(const stdfs::path& folder, const stdfs::path& target_name,
                                        const std::vector<std::string>& suffixes) {
    std::size_t removed = 0;
    for (const LeftoverTemporary& leftover : find_leftover_temporaries(folder, suffixes)) {
        if (!leftover.written_for(target_name)) continue;
        if (fs::remove_unheld_file(leftover.path)) ++removed;
    }
    return removed;
}

std::size_t remove_stale_case_probes(const stdfs::path& folder) {
    return remove_leftover_temporaries(folder, "case", {".casetmp"});
}

std::size_t remove_extraction_leftovers(const stdfs::path& folder) {
    std::size_t removed = remove_stale_case_probes(folder);
    // Each went unwritten for an hour after its writer ended: no extraction holds it.
    for (const LeftoverTemporary& leftover : find_leftover_temporaries(folder, {".extracttmp"}))
        if (fs::remove_unheld_file(leftover.path)) ++removed;
    return removed;
}

bool remove_unheld_lock_file(const stdfs::path& lock_file) {
    if (!fs::is_lock_file_name(lock_file.filename())) return false;
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(lock_file, ec)) || stdfs::file_size(lock_file, ec) != 0 || ec)
        return false;
    fs::FileLock lock = fs::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
    if (!lock.held()) return false;
    lock.release();
    return true;
}

}  // namespace zedireve::app
