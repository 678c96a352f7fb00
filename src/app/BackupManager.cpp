// Backup folder, its index file and the verified copies.
//   index locks and folder tidying
//   load_index / save_index / list_backups / delete_backup
//   create_backup: check_source; copy_and_prove (BackupCopy.cpp): copy into
//                  one temporary (read back and hashed on a worker as it
//                  grows; the source hashed while it is flushed), prove by
//                  SHA-256; name_and_record: under the locks name it, record
//                  it and drop the temporary name
//   restore_backup: prove the copy, check the target's place, make the
//                   temporary beside it, back up the target, copy, replace
// A record's JSON form is in BackupRecordJson.cpp.
//
// The index lock file (fs::lock_file_path of the index) makes one
// writer of an index among programs, and among this program's tasks, which
// wait each other out in the registry of holds until a cancel. Readers
// (list_backups) take no lock: a writer replaces the index in one rename, so
// a reader sees the whole old or the whole new list (on Windows the rename
// retries past a reader's open handle, this program's or another's).
//
// A backup's copy, from first byte to record:
//   X.img.<pid>.<tick>.copytmp  -> link X.img -> index saved -> temporary name dropped
// A process killed anywhere on that road leaves a temporary whose name says
// it was the owner, and at most one unrecorded copy that is the temporary's
// own file: the first tidy of the folder (with the locks) removes both. On a
// disk without hard links (FUSE exFAT) the copy moves to its name instead,
// and a mark says whose it is until its record is saved (kLinkMarkSuffix).
// The temporary, and the mark, are held locked from their creation until the
// record is saved (FileOutput::keep_held), so a writer in another pid
// namespace is never taken for a dead one.

#include "app/BackupManager.h"
#include "app/BackupManagerParts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/FailedReplacement.h"
#include "app/JsonFile.h"
#include "app/ReleaseInBackground.h"
#include "core/ImgArchive.h"
#include "core/Progress.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/FileReplace.h"
#include "fs/Folders.h"
#include "fs/Identity.h"
#include "fs/LockFile.h"
#include "fs/NameCase.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "fs/Status.h"
#include "fs/WholeFile.h"
#include "fs/Leftovers.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using VoidResult = fs::Result<void>;

namespace {

constexpr const char* kIndexFileName = "backups_index.json";

// The mark of a copy that takes its name X.img by a move, on a disk without
// hard links: the empty file X.img.<pid>.<tick>.linkmark, which says that
// the file at X.img is still its writer's. Its whole life, in create_backup
// (through FileOutput::link_as and discard):
//   created  exclusively, before X.img is claimed, and held locked open as
//            the copy's temporary is;
//   claim    X.img created empty and exclusively, then the temporary renamed
//            over it (on a taken name the claim fails, and the mark goes at
//            once);
//   record   the index saved, under the writer locks, with X.img in it;
//   removed  closed and removed by discard() once the record is saved, or
//            once the copy is kept unrecorded because the index could not be
//            written.
// A writer killed between creation and removal leaves the mark unheld, of a
// process that no longer runs. The folder's first tidy then removes it, and
// with it the file at X.img when no record has that file: the empty claim
// (killed before the rename; the temporary goes as a leftover of its own) or
// the unrecorded copy (killed after it). A mark whose X.img is recorded
// (killed after the save) goes alone.
constexpr std::string_view kLinkMarkSuffix = ".linkmark";

// A restore whose backup, or copy of it, could not be read whole.
constexpr const char* kRestoreReadFailed = "Failed to read the backup to restore; restore aborted.";
// A restore whose copy is not the backup that was checked.
constexpr const char* kRestoreCopyDiffers =
    "Restored copy does not match the backup that was checked; nothing was replaced.";
constexpr const char* kIndexUpdateFailed = "Backup file was created, but updating backup index failed.";
// About 150,000 records; a larger index is unreadable and never overwritten.
constexpr std::uint64_t kMaxIndexFileBytes = 64u << 20;
// Index updates are short; a writer that holds the lock longer is stuck or on a very slow disk.
constexpr std::chrono::milliseconds kIndexLockWait{10000};

stdfs::path index_lock_path(const BackupManager& manager) { return fs::lock_file_path(manager.index_path()); }

// The index's lock, waiting out a writer of this program however long and
// another program's for kIndexLockWait, until `cancel` (then a failure with
// `canceled_message`), telling `notice` whom it waits for; the folder must
// exist. A failure names the lock file, which the user may have to remove,
// and why it could not be taken.
VoidResult lock_index(const BackupManager& manager, fs::FileLock& lock, const std::atomic<bool>* cancel,
                      const fs::WaitNotice& notice, const char* canceled_message) {
    const stdfs::path lock_file = index_lock_path(manager);
    lock = fs::FileLock::acquire(lock_file, kIndexLockWait, fs::FileLock::HolderHere::WaitOut, cancel,
                                       notice);
    if (lock.held()) return VoidResult::success();
    if (lock.canceled()) return fs::canceled_failure<VoidResult>(canceled_message);
    const std::string lock_text = fs::lock_file_text(lock_file);
    if (lock.busy()) return VoidResult::failure(kIndexLockedMessage, lock_text);
    return VoidResult::failure(kIndexUpdateFailed,
                               fs::named_reason(lock_text, fs::system_error_text(lock.error_number())));
}

// U+FFFD in a path's own text: what to_utf8 writes for a name that has no
// UTF-8 form, so a recorded path holding it was written down lossily.
bool holds_replacement_character(const stdfs::path& path) {
#ifdef _WIN32
    return path.native().find(L'\uFFFD') != stdfs::path::string_type::npos;
#else
    return path.native().find("\xEF\xBF\xBD") != std::string::npos;
#endif
}

// Whether the path's text is the path: it has a UTF-8 form, so a record can hold it.
bool has_text_form(const stdfs::path& path) {
    return platform::from_utf8(platform::to_utf8(path)).native() == path.native();
}

bool surely_same(const stdfs::path& a, const stdfs::path& b) { return fs::surely_same(fs::same_file(a, b)); }

// Why an index file could not be read whole.
std::string unreadable_file_text(const fs::WholeFile& file) {
    switch (file.failure) {
        case fs::WholeFileFailure::NotRegular:
            return file.error_text();
        case fs::WholeFileFailure::TooLarge:
            return "Larger than " + std::to_string(kMaxIndexFileBytes) + " bytes";
        default:
            return file.error_number != 0 ? fs::system_error_text(file.error_number) : "The file ended early";
    }
}

// What the JSON reader found, without its "[json.exception...] " tag, in ASCII
// (the text it quotes may hold any bytes).
std::string parse_error_text(const json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    std::string ascii(text);
    for (char& c : ascii)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return "JSON " + ascii;
}

// --- backup names and times ---

struct CreationTime {
    std::string stamp;      // "%Y%m%d_%H%M%S", for the file name
    std::string timestamp;  // "%Y-%m-%dT%H:%M:%SZ", for the record
};

// The time `clock` gives, the system's when it is empty.
CreationTime creation_time(const std::function<std::chrono::system_clock::time_point()>& clock) {
    using namespace std::chrono;
    const auto now = floor<seconds>(clock ? clock() : system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{now - day};
    const int y = static_cast<int>(date.year());
    const unsigned mo = static_cast<unsigned>(date.month());
    const unsigned d = static_cast<unsigned>(date.day());
    const long h = time.hours().count();
    const long mi = time.minutes().count();
    const long s = static_cast<long>(time.seconds().count());
    char stamp[40];
    char timestamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u_%02ld%02ld%02ld", y, mo, d, h, mi, s);
    std::snprintf(timestamp, sizeof timestamp, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", y, mo, d, h, mi, s);
    return {stamp, timestamp};
}

// A record's file may be removed only when it sits directly in the backup
// folder: the index can name any path.
bool is_directly_inside(const stdfs::path& file, const stdfs::path& folder) {
    const stdfs::path name = file.filename();
    if (name.empty() || name == "." || name == ".." || !file.has_parent_path()) return false;
    return surely_same(file.parent_path(), folder);
}

// The file names of the records' copies, folded as widely as any disk folds:
// a new copy takes none of them in any spelling a disk may join (a copy the
// user removed keeps its record, and a record must never come to name
// another copy).
std::set<std::string> recorded_names(const std::vector<BackupRecord>& records) {
    std::set<std::string> names;
    for (const BackupRecord& record : records) names.insert(fs::wide_fold_key(record.backup_file_path.filename()));
    return names;
}

// --- tidying a folder: once per folder and process, with the writer locks ---

// Whether `name` is the backup name `first` or one of its counter forms ("_1" and on before ".img").
bool is_backup_name_or_counter_form(const stdfs::path& name, const stdfs::path& first) {
    if (name == first) return true;
    const std::string text = platform::to_utf8(name);
    std::string base = platform::to_utf8(first);
    if (!base.ends_with(".img") || !text.ends_with(".img")) return false;
    base.resize(base.size() - 4);
    base += '_';
    if (!text.starts_with(base) || text.size() <= base.size() + 4) return false;
    const std::string_view counter(text.data() + base.size(), text.size() - base.size() - 4);
    return counter.find_first_not_of("0123456789") == std::string_view::npos;
}

std::mutex& tidied_mutex() {
    static std::mutex m;
    return m;
}

std::vector<stdfs::path>& tidied_folders() {
    static std::vector<stdfs::path> folders;
    return folders;
}

// Whether this process has tidied the folder, under any spelling. Asked of
// the paths as named (not of identities kept from then), so that a new folder
// where the system reuses a removed one's file id is a folder of its own.
bool tidied(const stdfs::path& folder) {
    std::lock_guard<std::mutex> lock(tidied_mutex());
    return std::any_of(tidied_folders().begin(), tidied_folders().end(),
                       [&](const stdfs::path& done) { return surely_same(done, folder); });
}

// A regular file directly in the backup folder, as one listing found it.
struct FolderFile {
    stdfs::path path;              // in the folder's listed spelling
    fs::PathFacts facts;  // which file it is
    bool recorded = false;      // a record names it, under this name or another
};

bool empty_file(const stdfs::path& file) {
    const std::optional<fs::FileStamp> stamp = fs::read_file_stamp(file);
    return stamp && stamp->size_bytes == 0;
}

// The regular files of the backup folder, from one listing of the folder,
// each asked of the disk through `disk`, which lists a folder once.
std::vector<FolderFile> folder_files(const BackupManager& manager, const std::vector<BackupRecord>& records,
                                     fs::DiskQuestions& disk) {
    std::vector<FolderFile> files;
    for (stdfs::path& listed : fs::regular_files_in(disk.final_path(manager.backup_dir))) {
        fs::PathFacts facts = disk.facts(listed);
        if (!facts.exists) continue;  // gone meanwhile
        files.push_back({std::move(listed), std::move(facts)});
    }
    fs::SameFileSet recorded;
    for (const BackupRecord& record : records)
        if (record.file_exists) recorded.insert(disk.facts(record.backup_file_path));
    for (FolderFile& file : files) file.recorded = recorded.holds_same(file.facts);
    return files;
}

// Removes what killed backups left in the folder: index temporaries and copy
// temporaries of ended processes, and, when no record has them, the copy a
// temporary shares its file with and an empty claim of the name it was
// written for or of a counter form of it (a claim made before copying, which
// folders written by older releases still hold, and on disks without hard
// links the one made just before the copy's rename); and there, a copy whose
// name a dead process's mark (kLinkMarkSuffix) still claims, unrecorded.
// Needs the index as read under the writer locks; nothing when unreadable.
void tidy_folder(const BackupManager& manager, const BackupIndexContent& index) {
    if (index.unreadable || tidied(manager.backup_dir)) return;
    const std::vector<fs::LeftoverTemporary> leftovers =
        fs::find_leftover_temporaries(manager.backup_dir, {".copytmp", ".json.tmp", std::string(kLinkMarkSuffix)});
    // The folder's files, listed once when needed. Each removal holds the
    // file, so a writer that took it since it was found keeps it.
    fs::DiskQuestions disk;
    std::optional<std::vector<FolderFile>> files;
    for (const fs::LeftoverTemporary& leftover : leftovers) {
        const stdfs::path name = leftover.path.filename();
        if (name.native().ends_with(stdfs::path(".json.tmp").native())) {
            if (leftover.target_name == kIndexFileName) fs::remove_unheld_file(leftover.path);
            continue;
        }
        if (!files) files = folder_files(manager, index.records, disk);
        const bool mark = name.native().ends_with(stdfs::path(kLinkMarkSuffix).native());
        const auto listed = std::find_if(files->begin(), files->end(),
                                         [&](const FolderFile& file) { return file.path.filename() == name; });
        const fs::PathFacts own = listed != files->end() ? listed->facts : disk.facts(leftover.path);
        for (const FolderFile& file : *files) {
            if (file.recorded || file.path.filename() == name) continue;
            const bool claimed = mark ? file.path.filename() == leftover.target_name
                                      : is_backup_name_or_counter_form(file.path.filename(), leftover.target_name) &&
                                            empty_file(file.path);
            if (claimed || fs::surely_same(fs::same_file(file.facts, own)))
                fs::remove_unheld_file(file.path);
        }
        fs::remove_unheld_file(leftover.path);
    }
    std::lock_guard<std::mutex> lock(tidied_mutex());
    tidied_folders().push_back(manager.backup_dir);
}

// The same for a reader that has read the index, only when both writer
// locks are free at once; gives the index as read again under them when it
// tidied. An index that cannot be read is not even locked: each try would
// come and go with a lock file, and the folder's stamp with it.
std::optional<BackupIndexContent> tidy_folder_if_free(const BackupManager& manager, const BackupIndexContent& read) {
    std::error_code ec;
    if (read.unreadable || tidied(manager.backup_dir) || !stdfs::is_directory(fs::status_of(manager.backup_dir, ec)))
        return std::nullopt;
    const fs::FileLock between_programs =
        fs::FileLock::acquire(index_lock_path(manager), std::chrono::milliseconds(0));
    if (!between_programs.held()) return std::nullopt;
    BackupIndexContent locked = manager.load_index();
    tidy_folder(manager, locked);
    return locked;
}

}  // namespace

// --- index ---

BackupManager::BackupManager(stdfs::path directory) : backup_dir(std::move(directory)) {}

void BackupManager::set_backup_directory(stdfs::path directory) { backup_dir = std::move(directory); }

stdfs::path BackupManager::index_path() const { return backup_dir / kIndexFileName; }

BackupIndexContent BackupManager::load_index() const {
    BackupIndexContent content;
    const stdfs::path path = index_path();
    const auto unreadable = [&content](std::string reason) {
        content.records.clear();
        content.unreadable = true;
        content.reason = std::move(reason);
        return content;
    };
    // Something there that is not a regular file (a folder, a pipe that would
    // never end), too large or unreadable: unreadable, so it is never written over.
    const fs::WholeFile file = fs::read_whole_file(path, kMaxIndexFileBytes);
    if (file.failure == fs::WholeFileFailure::Missing) return content;
    if (!file.ok()) return unreadable(unreadable_file_text(file));
    std::error_code ec;
    try {
        const json root = parse_only_json_value(file.bytes);  // one value, nothing after it
        // Not a list of ours: read as an empty one, it would be written over.
        if (!root.is_array())
            return unreadable(std::string("The top-level value is not an array (") + root.type_name() + ")");
        std::size_t position = 0;
        for (const json& element : root) {
            ++position;
            if (!element.is_object()) continue;
            BackupRecord record;
            if (const char* key = detail::record_from_json(element, record)) {
                return unreadable("Record " + std::to_string(position) + ": \"" + key + "\" has the wrong type (" +
                                  element.at(key).type_name() + ")");
            }
            if (record.id.empty() || record.backup_file_path.empty()) continue;
            record.file_exists = stdfs::exists(fs::status_of(record.backup_file_path, ec));
            content.records.push_back(std::move(record));
        }
    } catch (const json::exception& e) {
        return unreadable(parse_error_text(e));
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }
    return content;
}

VoidResult BackupManager::save_index(const std::vector<BackupRecord>& records) const {
    std::error_code ec;
    fs::create_private_folders(backup_dir, ec);
    if (ec) return VoidResult::failure("Failed to create backup directory.", fs::system_error_text(ec));

    std::string text;
    try {
        json root = json::array();
        for (const BackupRecord& record : records) root.push_back(detail::record_to_json(record));
        text = json_file_text(root);
    } catch (const std::exception& e) {
        return VoidResult::failure("Failed to flush backup index.", e.what());
    }

    const stdfs::path index = index_path();
    fs::FileOutput out;
    constexpr fs::AtomicWriteMessages kMessages{"Failed to open temporary backup index.",
                                                  "Failed to flush backup index.", false,
                                                  "Failed to save backup index."};
    // A new index is made as any new file, so that the others of a shared backup folder may update it.
    const VoidResult written = fs::write_temporary_file(out, index, text, ".json.tmp", kMessages);
    if (!written.is_ok()) return written;
    const VoidResult replaced = fs::replace_with_output(out, index, false, kMessages.save_failed);
    if (replaced.is_ok()) fs::sync_parent_folder(index);
    return replaced;
}

std::vector<BackupRecord> BackupManager::list_backups(const stdfs::path& archive) const {
    BackupIndexContent content = load_index();
    // The tidy keeps every recorded copy: the index it read serves the listing.
    if (std::optional<BackupIndexContent> locked = tidy_folder_if_free(*this, content)) content = std::move(*locked);
    if (archive.empty()) return std::move(content.records);
    // The same file under any spelling the disk confirms: names that differ
    // in letter case only where the disk keeps them apart, and never where it
    // cannot tell. A path written down lossily (a name with no UTF-8 form)
    // leads to no file: it goes by its text, so that the backup is seen, and
    // a restore refuses it.
    const std::string lossy_key = platform::to_utf8(fs::canonical_or_normal(archive));
    fs::DiskQuestions disk;
    const fs::PathFacts wanted = disk.facts(archive);
    std::map<stdfs::path, bool> is_archive;  // asked once for each recorded path
    std::vector<BackupRecord> matching;
    for (BackupRecord& record : content.records) {
        const stdfs::path& original = record.original_archive_path;
        const auto [it, fresh] = is_archive.try_emplace(original, false);
        if (fresh) {
            it->second = holds_replacement_character(original)
                             ? platform::to_utf8(original) == lossy_key
                             : fs::surely_same(fs::same_file(disk.facts(original), wanted));
        }
        if (it->second) matching.push_back(std::move(record));
    }
    return matching;
}

VoidResult BackupManager::delete_backup(const std::string& id, const std::atomic<bool>* cancel,
                                        const fs::WaitNotice& notice) {
    std::error_code exists_error;
    if (!stdfs::exists(fs::status_of(index_path(), exists_error)))
        return VoidResult::failure("Backup record not found.", id);
    fs::FileLock lock;
    if (VoidResult locked = lock_index(*this, lock, cancel, notice, kDeleteCanceledMessage); !locked.is_ok())
        return locked;
    BackupIndexContent content = load_index();
    tidy_folder(*this, content);
    auto& records = content.records;
    const auto it = std::find_if(records.begin(), records.end(), [&id](const BackupRecord& r) { return r.id == id; });
    if (it == records.end()) return VoidResult::failure("Backup record not found.", id);

    std::error_code ec;
    const stdfs::file_status status = fs::link_status_of(it->backup_file_path, ec);
    if (!ec && (stdfs::is_regular_file(status) || stdfs::is_symlink(status)) &&
        is_directly_inside(it->backup_file_path, backup_dir)) {
        fs::remove_name(it->backup_file_path);
    }
    records.erase(it);
    return save_index(records);
}

// --- copies ---

fs::Result<BackupRecord> BackupManager::create_backup(const stdfs::path& source, BackupKind kind,
                                                        const std::string& reason, const std::atomic<bool>* cancel,
                                                        const fs::WaitNotice& notice) {
    return detail::create_backup_with(*this, source, kind, reason, {}, cancel, notice);
}

VoidResult BackupManager::restore_backup(const BackupRecord& record, const stdfs::path& target,
                                         const std::atomic<bool>* cancel, std::string* rights_note,
                                         const fs::WaitNotice& notice) {
    return detail::restore_backup_with(*this, record, target, {}, cancel, rights_note, notice);
}

std::string with_backup_note(std::string note, const std::string& backup_note) {
    if (backup_note.empty()) return note;
    if (!note.empty()) note += "; ";
    return note + "Backup copy: " + backup_note;
}

std::string BackupManager::recovery_instructions(const BackupRecord& record) {
    std::string text = "Manual Recovery Instructions:\n";
    text += "1. Close GTA San Andreas or any modding tool using the target IMG.\n";
    text += "2. Locate backup file:\n";
    text += "   " + platform::to_utf8(record.backup_file_path) + "\n";
    text += "3. Copy it over the original archive:\n";
    text += "   " + platform::to_utf8(record.original_archive_path) + "\n";
    text += "4. Verify SHA-256 if needed: " + record.sha256_hex;
    return text;
}

fs::Result<stdfs::path> BackupManager::restore_destination(const BackupRecord& record, const stdfs::path& target) {
    using R = fs::Result<stdfs::path>;
    stdfs::path destination = target.empty() ? record.original_archive_path : target;
    if (destination.empty()) return R::failure("No target path specified for backup restore.", "");
    // Records are absolute; a relative one would land in the current folder.
    if (target.empty() && (holds_replacement_character(destination) || !platform::is_absolute_path(destination))) {
        return R::failure(kRecordedPathMismatchMessage, platform::to_utf8(destination));
    }
    // A missing folder means the path leads somewhere else than the archive did.
    std::error_code ec;
    const stdfs::path folder = destination.has_parent_path() ? destination.parent_path() : stdfs::path(".");
    if (!stdfs::is_directory(fs::status_of(folder, ec)))
        return R::failure(kRestoreFolderMissingMessage, platform::to_utf8(folder));
    // Through a link the file it names is restored; the link stays a link.
    // The rename keeps the name as the folder lists it.
    fs::DiskQuestions disk;
    const fs::PathFacts place = disk.facts(fs::through_link(destination));
    // A name not there that may reach a listed file: what the restore
    // replaces could be neither looked at nor backed up.
    if (!place.exists && !disk.listed_alike(place.final_path).empty())
        return R::failure(kRestoreTargetMayBeOtherMessage, platform::to_utf8(place.final_path));
    return R::success(place.final_path);
}

namespace detail {

std::string backup_file_name(const stdfs::path& source, const std::string& stamp, BackupKind kind,
                             std::uint64_t counter) {
    const std::string file_name = platform::to_utf8(source.filename());
    const std::size_t dot = file_name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? file_name : file_name.substr(0, dot);
    for (char& c : stem) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    if (stem.empty()) stem = "archive";
    // Room for the rest, and for the copy's temporary name beside it, within
    // the longest name a disk takes.
    constexpr std::size_t kLongestStem = 160;
    if (stem.size() > kLongestStem) stem.resize(kLongestStem);
    std::string name = stem + "_" + stamp + "_" + (kind == BackupKind::Manual ? "manual" : "auto");
    if (counter > 0) name += "_" + std::to_string(counter);
    return name + ".img";
}

// Why `source` is no archive to back up, when it is none. Only a name that
// leads nowhere is a missing archive; a folder closed to the user or a disk
// whose driver has gone is not, and the system says which it is.
std::optional<fs::ErrorInfo> not_a_source_file(const stdfs::path& source) {
    std::error_code ec;
    const stdfs::file_status status = fs::status_of(source, ec);
    if (stdfs::is_regular_file(status)) return std::nullopt;
    const std::string path = platform::to_utf8(source);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return fs::ErrorInfo{"Failed to access source archive for backup.",
                               fs::named_reason(path, fs::system_error_text(ec))};
    const std::string why = ec                                          ? fs::system_error_text(ec)
                            : status.type() == stdfs::file_type::not_found ? fs::system_error_text(ENOENT)
                            : stdfs::is_directory(status)                  ? fs::system_error_text(EISDIR)
                                                                        : fs::kNotRegularFileText;
    return fs::ErrorInfo{"Source archive does not exist for backup.", fs::named_reason(path, why)};
}

// --- create_backup, step by step ---

// The source as its record will name it (its final path, as the disk names
// it, so that it leads back to the archive whatever spelling or drive it was
// opened by), once the source is a regular file, both it and the backup
// folder have a text form, and the folder exists.
fs::Result<stdfs::path> check_source(const BackupManager& manager, const stdfs::path& source) {
    using Result = fs::Result<stdfs::path>;
    if (const std::optional<fs::ErrorInfo> why = not_a_source_file(source)) return Result::failure(*why);
    // A record holds paths as UTF-8 text: a path with no such form would not
    // lead back to the archive, nor one in such a folder to its copy.
    stdfs::path original = fs::final_path(source);
    if (!has_text_form(original))
        return Result::failure(BackupManager::kArchiveNameNotTextMessage, platform::to_utf8(original));
    if (!has_text_form(manager.backup_dir))
        return Result::failure(BackupManager::kFolderNameNotTextMessage, platform::to_utf8(manager.backup_dir));
    std::error_code ec;
    fs::create_private_folders(manager.backup_dir, ec);
    if (ec) return Result::failure("Failed to create backup directory.", fs::system_error_text(ec));
    return Result::success(std::move(original));
}

// Under the index locks the proven copy takes the first free backup name and
// `record` (which lacks only its name) goes first in the index. An index
// that cannot be locked, read or written is left as it is (writing would
// lose its records), and the verified copy keeps its name, unrecorded.
fs::Result<BackupRecord> name_and_record(const BackupManager& manager, const stdfs::path& source,
                                           const std::string& stamp, fs::FileOutput& copy, BackupRecord record,
                                           const std::optional<fs::FileStamp>& source_stamp,
                                           const BackupStepHooks& hooks, const std::atomic<bool>* cancel,
                                           const fs::WaitNotice& notice) {
    using Result = fs::Result<BackupRecord>;
    fs::FileLock lock;
    const VoidResult locked = lock_index(manager, lock, cancel, notice, BackupManager::kBackupCanceledMessage);
    // Busy or canceled: the copy goes with `copy`, unnamed.
    if (!locked.is_ok() && (lock.busy() || lock.canceled())) return Result::failure(*locked.error);
    BackupIndexContent content;
    std::string index_failure;  // why the record cannot be written
    const std::string index_text = platform::to_utf8(manager.index_path());
    if (!locked.is_ok()) {
        index_failure = locked.error->detail;
    } else {
        content = manager.load_index();
        tidy_folder(manager, content);
        if (content.unreadable) index_failure = fs::named_reason(index_text, content.reason);
    }

    // The copy's last look at the archive before it takes its name: where the
    // archive's status moved since the copy took its rights, it takes them
    // again, so that it is no wider than the archive now.
    const std::optional<fs::FileStamp> source_now = fs::read_file_stamp(source);
    if (source_stamp && source_now && source_now->changed_ns != source_stamp->changed_ns) {
        if (!copy.renew_rights())
            return Result::failure(kCopyFailed, "Failed to give the backup the archive's rights. (" +
                                                    copy.error_text() + ")");
        record.rights_note = copy.rights_note();
    }
    const std::set<std::string> taken = recorded_names(content.records);
    stdfs::path candidate;
    for (std::uint64_t counter = 0;; ++counter) {
        candidate = manager.backup_dir / backup_file_name(source, stamp, record.kind, counter);
        std::error_code ec;
        const stdfs::file_status status = fs::link_status_of(candidate, ec);
        if (stdfs::exists(status) || taken.contains(fs::wide_fold_key(candidate.filename()))) continue;
        if (copy.link_as(candidate, kLinkMarkSuffix)) break;
        if (copy.error_number() != EEXIST)
            return Result::failure(kCopyFailed, "Failed to move backup file into place. (" + copy.error_text() + ")");
    }
    record.id = platform::to_utf8(candidate.filename());
    record.backup_file_path = candidate;
    const auto kept_unrecorded = [&](const std::string& why) {
        copy.discard();  // the copy's own name stays
        return Result::failure(kIndexUpdateFailed,
                               why + "; the backup file is kept, not in the index: " + platform::to_utf8(candidate));
    };
    if (!index_failure.empty()) return kept_unrecorded(index_failure);

    if (hooks.before_index_save) hooks.before_index_save();
    content.records.insert(content.records.begin(), record);
    const VoidResult saved = manager.save_index(content.records);
    if (!saved.is_ok()) return kept_unrecorded(fs::named_reason(index_text, message_with_detail(*saved.error)));
    copy.discard();  // the record's name is the copy's only name now
    return Result::success(std::move(record));
}

fs::Result<BackupRecord> create_backup_with(const BackupManager& manager, const stdfs::path& source, BackupKind kind,
                                              const std::string& reason, const BackupStepHooks& hooks,
                                              const std::atomic<bool>* cancel, const fs::WaitNotice& notice) {
    using Result = fs::Result<BackupRecord>;
    const fs::Result<stdfs::path> original = check_source(manager, source);
    if (!original.is_ok()) return Result::failure(*original.error);
    const CreationTime time = creation_time(hooks.clock);
    fs::FileOutput copy;
    const fs::Result<ProvenCopy> proven =
        copy_and_prove(source, manager.backup_dir / backup_file_name(source, time.stamp, kind, 0), copy, hooks, cancel);
    if (!proven.is_ok()) return Result::failure(*proven.error);

    BackupRecord record;
    record.original_archive_path = *original.value;
    record.timestamp_utc = time.timestamp;
    record.size_bytes = proven.value->size_bytes;
    record.sha256_hex = proven.value->sha256_hex;
    record.kind = kind;
    record.reason = reason;
    if (record.reason.empty())
        record.reason = kind == BackupKind::Manual ? "Manual backup" : "Pre-commit automatic backup";
    record.file_exists = true;
    record.rights_note = copy.rights_note();
    return name_and_record(manager, source, time.stamp, copy, std::move(record), proven.value->source_stamp, hooks,
                           cancel, notice);
}

// The restore's sentences of a replacement that failed.
constexpr FailedReplacementWords kRestoreReplaceWords = {
    "Failed to replace the archive with the restored copy; the archive is as it was.",
    BackupManager::kRestoreCopyKeptMessage,
    "Replacing the archive with the restored copy was reported as failed, yet the archive is now the restored copy.",
    "Failed to replace the archive with the restored copy, and the archive is not the one that was read; the "
    "restored copy is gone from where it was written, and the backup is as it was.",
    "verified restored copy",
    "restore",
};

namespace {

VoidResult restore_canceled() { return fs::canceled_failure<VoidResult>(BackupManager::kRestoreCanceledMessage); }

// The backup as a restore checked it: its stamp before the first byte was read, and its digest.
struct CheckedBackup {
    std::optional<fs::FileStamp> stamp;  // a change from here on moves it
    std::string digest;                        // of the whole file as read
};

// The backup of `record`: there, a regular file, whole, of the recorded
// digest and a valid archive.
fs::Result<CheckedBackup> check_backup_to_restore(const BackupRecord& record, const std::atomic<bool>* cancel) {
    using R = fs::Result<CheckedBackup>;
    const std::string backup_text = platform::to_utf8(record.backup_file_path);
    std::error_code ec;
    const stdfs::file_status backup_status = fs::status_of(record.backup_file_path, ec);
    if (!stdfs::exists(backup_status) || ec) return R::failure("Backup file is missing on disk.", backup_text);
    // A pipe would hold the restore, and the archive's lock, until a writer came.
    if (!stdfs::is_regular_file(backup_status))
        return R::failure("Backup file is not a regular file; restore aborted.", backup_text);
    CheckedBackup checked;
    checked.stamp = fs::read_file_stamp(record.backup_file_path);
    const WholeFileDigest whole = hash_whole_file(record.backup_file_path);
    if (fs::cancel_requested(cancel)) return fs::canceled_failure<R>(BackupManager::kRestoreCanceledMessage);
    // A backup that cannot be read has no digest to compare: the read error is the finding.
    if (whole.hex.empty()) return R::failure(kRestoreReadFailed, fs::named_reason(backup_text, whole.reason));
    if (!record.sha256_hex.empty() && whole.hex != record.sha256_hex)
        return R::failure("Backup SHA-256 checksum does not match recorded hash; restore aborted.", backup_text);
    const fs::Result<core::ImgArchive> opened =
        core::ImgArchive::open(record.backup_file_path, core::ValidationOptions{});
    if (!opened.is_ok() || opened.value->report.error_count != 0)
        return R::failure("Backup archive failed structural VER2 validation; restore aborted.", backup_text);
    checked.digest = whole.hex;
    return R::success(std::move(checked));
}

// The restore's target as read, and where its backup went, if it had one.
struct TargetBefore {
    fs::TargetAsRead as_read;
    std::optional<stdfs::path> backup;  // the copy of the target made before the restore
    std::string backup_note;            // what of the target's rights that copy could not keep
};

// The target comes from the index, which may sit in a shared folder: only a
// regular file (or nothing) is replaced, and never without a copy of it. It
// is read before its backup: a write from then on is in no copy, unless the
// backup took it, and the last look before the replacement refuses it either way.
fs::Result<TargetBefore> back_up_target(const BackupManager& manager, const stdfs::path& destination,
                                          const BackupStepHooks& hooks, const std::atomic<bool>* cancel,
                                          const fs::WaitNotice& notice) {
    using R = fs::Result<TargetBefore>;
    std::error_code ec;
    const stdfs::file_status target_status = fs::status_of(destination, ec);
    TargetBefore before{
        {target_status.type() != stdfs::file_type::not_found, fs::read_target_stamp(destination), {}, {}}, {}, {}};
    if (!before.as_read.existed) return R::success(std::move(before));
    if (ec || !stdfs::is_regular_file(target_status))
        return R::failure("Restore target is not a regular file.", platform::to_utf8(destination));
    BackupStepHooks at_the_same_time;
    at_the_same_time.clock = hooks.clock;
    const fs::Result<BackupRecord> saved = create_backup_with(
        manager, destination, BackupKind::Automatic, "Automatic backup before restore", at_the_same_time, cancel,
        notice);
    if (!saved.is_ok() && saved.error->canceled)
        return fs::canceled_failure<R>(BackupManager::kRestoreCanceledMessage);
    if (!saved.is_ok()) {
        return R::failure("Failed to back up the current archive before restore; restore aborted.",
                          message_with_detail(*saved.error));
    }
    before.backup = saved.value->backup_file_path;
    before.backup_note = saved.value->rights_note;
    // Where the target's stamp moves (a touch, a link, an attribute), its
    // bytes decide, read past any cache: the backup's, whose digest its copy proved.
    if (!saved.value->sha256_hex.empty()) {
        before.as_read.holds_bytes = [digest = saved.value->sha256_hex](const stdfs::path& target) {
            const WholeFileDigest now = hash_file_from_disk(target);
            if (now.hex.empty()) return fs::TargetFinding{fs::TargetLook::Unexaminable, now.reason, {}, {}};
            if (!now.past_cache) return fs::TargetFinding{fs::TargetLook::Changed, {}, fs::TargetChange::Status, {}};
            return fs::TargetFinding{now.hex == digest ? fs::TargetLook::AsRead : fs::TargetLook::Changed, {}, {}, {}};
        };
    }
    return R::success(std::move(before));
}

// Whether the target may be replaced, asked before its backup and before
// any copy: the read-only attribute (Windows), which the replacement would
// refuse at the end; then the restore's one temporary, made beside the
// target and removed on every way out but the replacement, so that a folder
// that takes no new file refuses the restore before the target is backed up.
VoidResult make_place_beside(const stdfs::path& destination, fs::FileOutput& out) {
    const VoidResult writable = fs::check_archive_writable(destination);
    if (!writable.is_ok()) return VoidResult::failure(BackupManager::kRestoreReadOnlyMessage, writable.error->detail);
    if (!out.create(destination, fs::kRestoreSuffix, fs::Creation::PrivateCopy))
        return VoidResult::failure(fs::kCopyFailedMessage, out.error_text());
    return VoidResult::success();
}

// The temporary `out` given the target's owner, group, mode and ACL (a
// missing target's are the backup's) and filled with the backup; read back,
// it must be the backup that was checked: another program may have written
// the backup since.
VoidResult copy_backup_beside(const BackupRecord& record, const CheckedBackup& checked, const stdfs::path& destination,
                              bool target_existed, fs::FileOutput& out, const BackupStepHooks& hooks,
                              const std::atomic<bool>* cancel) {
    out.keep_permissions_of(target_existed ? destination : record.backup_file_path);
    if (hooks.before_restore_copy) hooks.before_restore_copy();
    if (VoidResult copied = copy_file_into(record.backup_file_path, out, cancel); !copied.is_ok())
        return copied.error->canceled ? restore_canceled() : copied;
    if (hooks.restore_copied) hooks.restore_copied(out.temp_path());
    const WholeFileDigest copy = hash_whole_file(out.temp_path());
    if (copy.hex.empty()) {
        return VoidResult::failure(kRestoreReadFailed,
                                   fs::named_reason(platform::to_utf8(out.temp_path()), copy.reason));
    }
    if (copy.hex == checked.digest) {
        // Proven: a run killed from here on leaves a copy that says so. Left
        // unmarked, it is called unverified, by the open and by a failure
        // that keeps it alike (FailedReplacement.h).
        out.rename_suffix(fs::kRestoreVerifiedSuffix);
        return VoidResult::success();
    }
    const std::string nothing_replaced = "; the copy was removed and the archive is as it was";
    const bool backup_still = checked.stamp && checked.stamp == fs::read_file_stamp(record.backup_file_path);
    return VoidResult::failure(
        kRestoreCopyDiffers,
        backup_still ? fs::named_reason(platform::to_utf8(out.temp_path()),
                                          "the copy read back differently from the backup, which did not change" +
                                              nothing_replaced)
                     : fs::named_reason(platform::to_utf8(record.backup_file_path),
                                          "the backup changed while it was restored" + nothing_replaced));
}

// The last look, as a commit's: another program's write since the target
// was read stands, and the copy, which the backup still holds, goes; where
// only the target's status moved, the copy takes its rights again as they
// are then. Then the replacement; the replaced archive is freed on a
// worker, not inside the rename.
VoidResult replace_target_as_read(fs::FileOutput& out, const stdfs::path& destination, const TargetBefore& before) {
    fs::FileHold replaced_file = fs::FileHold::of(destination);
    const fs::ReplacementOutcome outcome = fs::replace_guarded(
        out, destination, before.as_read, {kRestoreReplaceWords.kept_tag, false, true, false, before.as_read.existed});
    if (outcome.fate == fs::ReplacementFate::Refused) {
        std::string detail = fs::named_reason(platform::to_utf8(destination), describe_target(outcome.found));
        if (before.backup) detail += "; the archive as it was read is backed up: " + platform::to_utf8(*before.backup);
        return VoidResult::failure(BackupManager::kRestoreTargetChangedMessage, detail);
    }
    if (outcome.fate != fs::ReplacementFate::Replaced)
        return VoidResult::failure(failed_replacement_error(outcome, destination, kRestoreReplaceWords, before.backup));
    release_in_background(std::move(replaced_file));
    return VoidResult::success();
}

}  // namespace

VoidResult restore_backup_with(const BackupManager& manager, const BackupRecord& record, const stdfs::path& target,
                               const BackupStepHooks& hooks, const std::atomic<bool>* cancel,
                               std::string* rights_note, const fs::WaitNotice& notice) {
    const fs::Result<CheckedBackup> checked = check_backup_to_restore(record, cancel);
    if (!checked.is_ok()) return VoidResult::failure(*checked.error);
    const fs::Result<stdfs::path> place = BackupManager::restore_destination(record, target);
    if (!place.is_ok()) return VoidResult::failure(*place.error);
    const stdfs::path destination = *place.value;
    fs::FileOutput out;
    if (const VoidResult place_made = make_place_beside(destination, out); !place_made.is_ok()) return place_made;
    const fs::Result<TargetBefore> before = back_up_target(manager, destination, hooks, cancel, notice);
    if (!before.is_ok()) return VoidResult::failure(*before.error);
    const VoidResult copied =
        copy_backup_beside(record, *checked.value, destination, before.value->as_read.existed, out, hooks, cancel);
    if (!copied.is_ok()) return copied;
    if (hooks.before_replace) hooks.before_replace();
    if (fs::cancel_requested(cancel)) return restore_canceled();
    const VoidResult replaced = replace_target_as_read(out, destination, *before.value);
    // The rights the copy has now: taken again where the target's status moved.
    if (replaced.is_ok() && rights_note) *rights_note = with_backup_note(out.rights_note(), before.value->backup_note);
    return replaced;
}

}  // namespace detail
}  // namespace zedireve::app
