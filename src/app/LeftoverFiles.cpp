#include "app/LeftoverFiles.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "app/FailedReplacement.h"
#include "core/ImgReader.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/RangeReader.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

// How many lasting names a whole copy tries before it keeps its temporary one.
constexpr int kKeptNameTries = 100;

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

// The lasting name's word of a whole copy of an archive of each temporary's form.
struct WholeCopyForm {
    const char* suffix;
    const char* kept_tag;
};
constexpr WholeCopyForm kWholeCopyForms[] = {{kRebuildSuffix, "rebuild"}, {kRestoreSuffix, "restore"}};

// The form of `file` when its name is one a whole copy may have.
const WholeCopyForm* whole_copy_form(const stdfs::path& file) {
    for (const WholeCopyForm& form : kWholeCopyForms)
        if (fs::parse_unique_temp_name(file.filename(), platform::from_utf8(form.suffix))) return &form;
    return nullptr;
}

// A rebuild or restore copy that holds a complete archive: a VER2 header and
// directory read whole, every entry inside the file. A writer killed
// mid-copy leaves its payloads cut short; one that verified its copy and
// could not give it its name (or was killed before) leaves it whole. Told by
// the file alone, never by what stands at the archive's name or beside it.
bool holds_whole_archive(const stdfs::path& file) {
    const fs::Result<core::ImgArchiveData> read = core::ImgReader::read(file);
    if (!read.is_ok()) return false;
    const core::ImgArchiveData& data = *read.value;
    if (!data.header_complete || data.magic != core::kVer2Magic || data.directory_truncated) return false;
    constexpr std::uint64_t kSector = 2048;
    return std::all_of(data.entries.begin(), data.entries.end(), [&](const core::ImgEntry& e) {
        const std::uint64_t end = (std::uint64_t{e.offset_sectors} + core::effective_size_sectors(e)) * kSector;
        return end <= data.file_size_bytes;
    });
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

// Whether `claim` may have been made for the copy at `temporary`: a lasting
// name of its target claimed no earlier than the copy's last write.
bool claimed_for(const KeptClaim& claim, const LeftoverTemporary& temporary) {
    const bool target_cut = temporary.path.filename().native().size() + 4 > fs::kLongestFileName;
    if (!is_kept_copy_name(claim.path.filename(), temporary.target_name, target_cut)) return false;
    const std::optional<fs::FileStamp> written = fs::read_file_stamp(temporary.path);
    return written && claim.claimed_ns >= written->modified_ns;
}

// The temporaries of ended writers in `folder`: the leftovers, and the
// whole copies, which no clean-up takes.
struct FolderScan {
    std::vector<LeftoverTemporary> leftovers;
    std::vector<LeftoverTemporary> whole_copies;
};

FolderScan scan_folder(const stdfs::path& folder, const std::vector<std::string>& suffixes) {
    std::vector<stdfs::path> suffix_paths;
    for (const std::string& suffix : suffixes) suffix_paths.push_back(platform::from_utf8(suffix));
    FolderScan scan;
    std::error_code ec;
    stdfs::directory_iterator it(folder.empty() ? stdfs::path(".") : folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::optional<stdfs::path> target = ended_target(it->path().filename(), suffix_paths);
        if (!target) continue;
        std::error_code status_error;
        if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), status_error))) continue;
        if (fs::file_held_by_writer(it->path())) continue;  // its writer runs where its id means nothing
        if (!quiet_for_a_while(it->path())) continue;               // or where its lock does not reach
        LeftoverTemporary found{it->path(), std::move(*target)};
        const bool whole = whole_copy_form(found.path) && holds_whole_archive(found.path);
        (whole ? scan.whole_copies : scan.leftovers).push_back(std::move(found));
    }
    return scan;
}

// Gives the whole copy at `copy` a lasting name beside `target`: a name
// claimed for it, when one is (the one its failed replacement named, the
// lowest counter), else the first free one. Adopted, a failed move leaves it.
KeptCopyMove move_to_lasting_name(const LeftoverTemporary& copy, const stdfs::path& target,
                                  const std::vector<KeptClaim>& claims) {
    const char* tag = whole_copy_form(copy.path)->kept_tag;
    KeptCopyMove moved{copy.path, {}, {}};
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        const bool claimed = std::any_of(claims.begin(), claims.end(), [&](const KeptClaim& claim) {
            return claim.path == name && claimed_for(claim, copy);
        });
        if (!claimed) continue;
        // Still the empty claim just before it is replaced.
        const std::optional<fs::FileStamp> now = fs::read_file_stamp(name);
        if (!now || now->size_bytes != 0) continue;
        fs::FileOutput mover;
        if (mover.adopt(copy.path, name) && mover.commit(true)) {
            moved.to = name;
            return moved;
        }
        moved.not_moved = mover.error_text();
    }
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        fs::FileOutput mover;
        if (!mover.adopt(copy.path, name)) {
            moved.not_moved = mover.error_text();
            break;
        }
        if (mover.commit(false)) {
            moved.to = name;
            moved.not_moved.clear();
            return moved;
        }
        moved.not_moved = mover.error_text();
        if (mover.error_number() != EEXIST) break;
    }
    return moved;
}

}  // namespace

bool LeftoverTemporary::written_for(const stdfs::path& name) const {
    return fs::temp_name_made_for(path.filename(), target_name, name);
}

std::vector<LeftoverTemporary> find_leftover_temporaries(const stdfs::path& folder,
                                                         const std::vector<std::string>& suffixes) {
    return scan_folder(folder, suffixes).leftovers;
}

std::vector<LeftoverTemporary> find_whole_copies(const stdfs::path& folder, const std::vector<std::string>& suffixes) {
    return scan_folder(folder, suffixes).whole_copies;
}

std::vector<KeptCopyMove> move_whole_copies_to_lasting_names(const stdfs::path& folder,
                                                             const stdfs::path& target_name,
                                                             const std::vector<std::string>& suffixes) {
    std::vector<KeptCopyMove> moves;
    const FolderScan scan = scan_folder(folder, suffixes);
    if (scan.whole_copies.empty()) return moves;
    const std::vector<KeptClaim> claims = empty_kept_claims(folder);
    for (const LeftoverTemporary& copy : scan.whole_copies)
        if (copy.written_for(target_name)) moves.push_back(move_to_lasting_name(copy, folder / target_name, claims));
    return moves;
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
