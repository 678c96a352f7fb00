#include "app/ArchiveDocument.h"

// Sections:
//   disk stamp and leftover temporaries
//   construction, open, create, reload, discard, revalidate
//   counts and lookup
//   name index

#include <algorithm>

#include "app/LeftoverFiles.h"
#include "fs/DiskFile.h"
#include "fs/FileOutput.h"
#include "fs/GuardedReplace.h"
#include "fs/Leftovers.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"
#include "fs/Status.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kSector = 2048;

// Byte-equal after folding A-Z of `name`; `folded` is already folded.
bool equals_folded(std::string_view name, std::string_view folded) {
    if (name.size() != folded.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != folded[i]) return false;
    }
    return true;
}

bool is_active(const DocumentEntry& e) { return e.change_state != EntryChangeState::Deleted; }

}  // namespace

// ---------------------------------------------------------------------------
// Disk stamp and leftover temporaries

namespace {

// How the file at the archive's name differs from the one read.
const char* change_text(const fs::TargetFinding& found) {
    if (found.look == fs::TargetLook::Missing) return "removed or moved away since it was read";
    switch (found.change) {
        case fs::TargetChange::Written: return "written in place since it was read";
        case fs::TargetChange::Replaced: return "replaced by another file since it was read";
        case fs::TargetChange::WrittenOrReplaced:
            return "written in place or replaced by another file since it was read (the disk keeps no file ids to "
                   "tell which)";
        case fs::TargetChange::Status:
            return "its times or status changed since it was read, and its bytes could not be compared to tell "
                   "whether it was written";
        case fs::TargetChange::None: break;
    }
    return "could not be examined";
}

}  // namespace

fs::Result<void> archive_check_result(const stdfs::path& archive, const fs::TargetFinding& found) {
    if (found.look == fs::TargetLook::AsRead) return fs::Result<void>::success();
    if (found.look == fs::TargetLook::Unexaminable && !found.reason.empty())
        return fs::Result<void>::failure(kArchiveReadFailedMessage, platform::to_utf8(archive) + ": " + found.reason);
    return fs::Result<void>::failure(kArchiveChangedMessage,
                                     fs::named_reason(platform::to_utf8(archive), change_text(found)));
}

fs::Result<void> check_archive_unchanged(const stdfs::path& archive,
                                           const std::optional<fs::FileStamp>& recorded) {
    return archive_check_result(archive, fs::look_at_target(archive, {true, recorded, {}, {}}));
}

fs::Result<void> check_archive_unchanged(const stdfs::path& archive,
                                           const std::optional<fs::FileStamp>& recorded,
                                           const std::vector<std::uint8_t>& directory) {
    return archive_check_result(archive, fs::look_at_target(archive, {true, recorded, directory, {}}));
}

fs::Result<fs::FileStamp> archive_stamp_as_read(const stdfs::path& archive,
                                                const std::optional<fs::FileStamp>& recorded,
                                                const std::vector<std::uint8_t>& directory) {
    using R = fs::Result<fs::FileStamp>;
    const std::optional<fs::FileStamp> now = fs::read_target_stamp(archive);
    if (now && now == recorded) return R::success(*now);
    const fs::TargetFinding found = fs::look_at_target(archive, {true, recorded, directory, {}});
    if (found.look == fs::TargetLook::AsRead && found.stamp) return R::success(*found.stamp);
    const fs::Result<void> failed = archive_check_result(archive, found);
    if (!failed.is_ok()) return R::failure(*failed.error);
    return R::failure(kArchiveChangedMessage, platform::to_utf8(archive));
}

fs::HoldsBytesRead archive_holds(std::function<std::optional<bool>(const fs::DiskFile&)> holds) {
    return [holds = std::move(holds)](const stdfs::path& archive) {
        fs::DiskFile file;
        if (!file.open(archive))
            return fs::TargetFinding{fs::TargetLook::Unexaminable, fs::system_error_text(file.error_code()), {}, {}};
        if (!file.past_cache()) return fs::TargetFinding{fs::TargetLook::Changed, {}, fs::TargetChange::Status, {}};
        errno = 0;
        const std::optional<bool> same = holds(file);
        if (!same) return fs::TargetFinding{fs::TargetLook::Unexaminable, fs::system_error_text(errno), {}, {}};
        return fs::TargetFinding{*same ? fs::TargetLook::AsRead : fs::TargetLook::Changed, {}, {}, {}};
    };
}

namespace {

// What an open says of the copies it found beside the archive, one a line.
std::string kept_copies_note(const fs::ArchiveTidy& tidy) {
    std::string note;
    const auto line = [&note](std::string text) {
        if (!note.empty()) note += '\n';
        note += text;
    };
    for (const fs::KeptCopyMove& move : tidy.kept) {
        if (move.to.empty())
            line((move.verified ? kKeptCopyStaysNote : kUnverifiedCopyStaysNote) + platform::to_utf8(move.from) +
                 " (" + move.not_moved + ")");
        else
            line((move.verified ? kKeptCopyMovedNote : kUnverifiedCopyMovedNote) + platform::to_utf8(move.to) +
                 " (was " + platform::to_utf8(move.from) + ")");
    }
    for (const fs::FoundCopy& copy : tidy.recent)
        line((copy.verified ? kRecentCopyNote : kRecentUnverifiedCopyNote) + platform::to_utf8(copy.path));
    for (const fs::FoundCopy& copy : tidy.unread)
        line(kUnreadCopyNote + platform::to_utf8(copy.path) + (copy.reason.empty() ? "" : " (" + copy.reason + ")"));
    return note;
}

}  // namespace

std::size_t remove_stale_rebuild_temporaries(const stdfs::path& archive, std::string* kept_note) {
    // Writers make the outer five; folders written by older releases may
    // still hold a temporary nested in one of them (".buildtmp", ".copytmp").
    const std::vector<std::string> suffixes = {fs::kRebuildSuffix, fs::kRebuildVerifiedSuffix, fs::kRestoreSuffix,
                                               fs::kRestoreVerifiedSuffix, ".newtmp", ".buildtmp", ".copytmp"};
    const fs::ArchiveTidy tidy =
        fs::tidy_beside_archive(archive, archive_lock_path(archive), suffixes, holds_whole_archive);
    if (kept_note) *kept_note = kept_copies_note(tidy);
    return tidy.removed;
}

// ---------------------------------------------------------------------------
// Construction, open, create, reload, discard, revalidate

ArchiveDocument::ArchiveDocument(core::ImgArchive loaded) : archive(std::move(loaded)) {
    disk_facts_ = fs::DiskQuestions().facts(archive.data.path);
    real_path_ = disk_facts_.final_path;
    disk_stamp_ = fs::read_target_stamp(real_path_);
    populate_entries_from_archive();
}

ArchiveDocument::ArchiveDocument(core::ImgArchive loaded, fs::PathFacts facts,
                                 std::optional<fs::FileStamp> stamp)
    : archive(std::move(loaded)), real_path_(facts.final_path), disk_stamp_(stamp), disk_facts_(std::move(facts)) {
    populate_entries_from_archive();
}

// The stamp is taken before the file is read: a change after it shows up as
// a difference later, never as a directory that matches a newer stamp.
fs::Result<ArchiveDocument::ReadArchive> ArchiveDocument::read_with_stamp(const stdfs::path& path,
                                                                          const core::ValidationOptions& options) {
    using R = fs::Result<ReadArchive>;
    // The file the path names, links resolved, under the spelling its folder
    // lists: through FUSE another spelling is another node, which may still
    // show the file a commit replaced. Commits write that file and leave a
    // link a link.
    fs::PathFacts facts = fs::DiskQuestions().facts(path);
    std::optional<fs::FileStamp> stamp = fs::read_target_stamp(facts.final_path);
    fs::Result<core::ImgArchive> opened = core::ImgArchive::open(facts.final_path, options);
    if (!opened.is_ok()) return R::failure(*opened.error);
    // A short alias names no file once a commit replaced it: the tab keeps
    // the long name it stands for.
    opened.value->data.path = fs::holds_short_alias(path) && facts.confirmed ? facts.final_path : path;
    if (stamp && stamp->size_bytes != opened.value->data.file_size_bytes) stamp.reset();
    return R::success(ReadArchive{std::move(*opened.value), std::move(facts), stamp});
}

fs::Result<ArchiveDocument> ArchiveDocument::open(const stdfs::path& path, const core::ValidationOptions& options) {
    using R = fs::Result<ArchiveDocument>;
    fs::Result<ReadArchive> read = read_with_stamp(path, options);
    if (!read.is_ok()) return R::failure(*read.error);
    // Commits write their temporaries beside the real file.
    std::string kept_note;
    remove_stale_rebuild_temporaries(read.value->facts.final_path, &kept_note);
    ArchiveDocument doc(std::move(read.value->archive), std::move(read.value->facts), read.value->stamp);
    doc.kept_note = std::move(kept_note);
    return R::success(std::move(doc));
}

fs::Result<ArchiveDocument> ArchiveDocument::create_new(const stdfs::path& path, const std::atomic<bool>* cancel,
                                                          const fs::WaitNotice& notice) {
    using R = fs::Result<ArchiveDocument>;
    std::string rights_note;
    {
        // As a commit: the temporary made under the archive's lock and gone
        // before it is let go, private until it has the rights of the file
        // it replaces, if any.
        fs::Result<fs::FileLock> lock = lock_archive_for_writing(path, cancel, notice);
        if (!lock.is_ok()) return R::failure(*lock.error);
        bool replacing = false;
        if (const fs::Result<void> usable = fs::check_replaceable(path, replacing); !usable.is_ok())
            return R::failure(*usable.error);
        // A new name the disk may join with a file its folder lists.
        if (!replacing && !fs::DiskQuestions().listed_alike(path).empty())
            return R::failure(kNewArchiveMayBeOtherMessage, platform::to_utf8(path));
        fs::FileOutput out;
        if (!fs::create_in_place_of(out, path, ".newtmp", replacing)) {
            return R::failure(kTemporaryFailedMessage,
                              platform::to_utf8(out.attempted_path()) + ": " + out.error_text());
        }
        const fs::Result<core::BuildResult> built = core::ImgBuilder::build_into(core::RebuildPlan{}, out, {});
        if (!built.is_ok()) return R::failure(*built.error);
        const fs::Result<void> replaced = fs::replace_with_output(out, path);
        if (!replaced.is_ok()) return R::failure(*replaced.error);
        rights_note = out.rights_note();
    }
    fs::Result<ArchiveDocument> created = open(path, core::ValidationOptions{});
    if (created.is_ok()) created.value->open_note = std::move(rights_note);
    return created;
}

fs::Result<void> ArchiveDocument::reload_from_disk(const core::ValidationOptions& options) {
    fs::Result<ReadArchive> read = read_with_stamp(archive.data.path, options);
    if (!read.is_ok()) return fs::Result<void>::failure(*read.error);
    archive = std::move(read.value->archive);
    disk_facts_ = std::move(read.value->facts);
    real_path_ = disk_facts_.final_path;
    disk_stamp_ = read.value->stamp;
    populate_entries_from_archive();
    return fs::Result<void>::success();
}

// Each entry is built where it stays, in a list whose fresh pages the system
// may back with large pages: filling a list of many entries otherwise spends
// most of its time on one page fault per 4 KiB.
void ArchiveDocument::populate_entries_from_archive() {
    history.clear();
    next_entry_id = 1;
    const std::vector<core::ImgEntry>& records = archive.data.entries;
    entries = entry_list_with_room(records.size());
    for (const core::ImgEntry& rec : records) {
        DocumentEntry& e = entries.emplace_back();
        e.id = next_entry_id++;
        e.original_index = rec.index;
        e.name = rec.name;
        e.original_name = rec.name;
        e.extension = rec.extension;
        e.category = rec.category;
        e.offset_sectors = rec.offset_sectors;
        e.streaming_size = rec.streaming_size;
        e.archive_size = rec.archive_size;
        e.raw_name = rec.raw_name;
        e.keep_raw_name = true;
        e.offset_bytes = std::uint64_t{rec.offset_sectors} * kSector;
        e.size_bytes = std::uint64_t{rec.archive_size != 0 ? rec.archive_size : rec.streaming_size} * kSector;
    }
    invalidate_name_index();
}

void ArchiveDocument::discard_pending_changes() { populate_entries_from_archive(); }

core::ValidationReport ArchiveDocument::revalidate(const core::ValidationOptions& options) {
    return archive.revalidate(options);
}

fs::Result<void> ArchiveDocument::check_unchanged_on_disk() const {
    return check_archive_unchanged(real_path_, disk_stamp_, archive.data.directory_bytes);
}

// ---------------------------------------------------------------------------
// Counts and lookup

bool ArchiveDocument::has_pending_changes() const {
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Clean) return true;
    return false;
}

std::uint64_t ArchiveDocument::pending_change_count() const {
    std::uint64_t n = 0;
    for (const DocumentEntry& e : entries)
        if (e.change_state != EntryChangeState::Clean) ++n;
    return n;
}

std::uint64_t ArchiveDocument::active_entry_count() const {
    std::uint64_t n = 0;
    for (const DocumentEntry& e : entries)
        if (is_active(e)) ++n;
    return n;
}

const DocumentEntry* ArchiveDocument::find_by_id(std::uint64_t id) const {
    const std::optional<std::size_t> pos = position_of(id);
    return pos ? &entries[*pos] : nullptr;
}

std::vector<DocumentEntry> ArchiveDocument::entry_list_with_room(std::size_t capacity) {
    std::vector<DocumentEntry> list;
    list.reserve(capacity);
    platform::prefer_large_pages(list.data(), capacity * sizeof(DocumentEntry));
    return list;
}

std::optional<std::size_t> ArchiveDocument::position_of(std::uint64_t id) const {
    if (id == 0) return std::nullopt;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id == id) return i;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Name index

void ArchiveDocument::rebuild_name_index() const {
    name_index_.clear();
    name_index_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_active(entries[i])) continue;
        auto [it, inserted] = name_index_.try_emplace(core::to_ascii_lower(entries[i].name), NameSlot{i, 0});
        ++it->second.count;
    }
    name_index_data_ = entries.data();
    name_index_size_ = entries.size();
}

// The list is public; a list swapped or resized behind the document's back
// is noticed here and indexed afresh.
void ArchiveDocument::ensure_name_index() const {
    if (!name_index_current()) rebuild_name_index();
}

bool ArchiveDocument::name_index_current() const {
    return name_index_data_ == entries.data() && name_index_size_ == entries.size();
}

void ArchiveDocument::invalidate_name_index() { name_index_size_ = static_cast<std::size_t>(-1); }

const ArchiveDocument::NameSlot* ArchiveDocument::find_active_name(const std::string& folded) const {
    ensure_name_index();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto it = name_index_.find(folded);
        if (it == name_index_.end()) return nullptr;
        const NameSlot& slot = it->second;
        if (slot.first < entries.size() && is_active(entries[slot.first]) &&
            equals_folded(entries[slot.first].name, folded))
            return &slot;
        rebuild_name_index();
    }
    return nullptr;
}

// index_add and index_remove expect an index that is current for the list.
void ArchiveDocument::index_add(const std::string& folded, std::size_t position) {
    auto [it, inserted] = name_index_.try_emplace(folded, NameSlot{position, 0});
    if (!inserted && position < it->second.first) it->second.first = position;
    ++it->second.count;
}

void ArchiveDocument::index_remove(const std::string& folded, std::size_t position) {
    const auto it = name_index_.find(folded);
    if (it == name_index_.end()) return;
    NameSlot& slot = it->second;
    if (--slot.count == 0) {
        name_index_.erase(it);
        return;
    }
    if (slot.first != position) return;
    // Duplicate names: the next active entry with the name becomes the first.
    for (std::size_t i = position + 1; i < entries.size(); ++i) {
        if (is_active(entries[i]) && equals_folded(entries[i].name, folded)) {
            slot.first = i;
            return;
        }
    }
    invalidate_name_index();
}

void ArchiveDocument::append_entry(DocumentEntry entry) {
    ensure_name_index();
    const std::string folded = core::to_ascii_lower(entry.name);
    const bool active = is_active(entry);
    entries.push_back(std::move(entry));
    name_index_data_ = entries.data();
    name_index_size_ = entries.size();
    if (active) index_add(folded, entries.size() - 1);
}

}  // namespace zedireve::app
