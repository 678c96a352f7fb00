#include "app/ArchiveDocument.h"

// Staged edits of a document: each change of the entry list is one history
// step holding what it changed (the edited entries before and after, the
// removed and the appended ones); a failed call or one that changes nothing
// records no step.
//   undo / redo
//   stage_import, make_unique_auto_name
//   stage_replace, stage_rename, stage_delete
//   refresh_staged_sizes (no step)

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/BinaryIO.h"
#include "core/ImgFilename.h"
#include "fs/RangeReader.h"
#include "fs/SystemErrorText.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxAutoNameCounter = 9999;

bool is_active(const DocumentEntry& e) { return e.change_state != EntryChangeState::Deleted; }

// A file's size and sector count, as staging reads them.
struct StagedFileInfo {
    std::uint64_t size = 0;
    std::optional<std::uint16_t> sectors;  // none above 65,535 sectors
};

enum class StageCheck { Ok, NotRegular, SizeFailed, SizeUntrue };

// A file that gives its size as 0 but holds bytes (the files of /proc): the
// rebuild copies as many bytes as the size says, and would store nothing.
inline constexpr const char* kSizeUntrueText =
    "File gives its size as 0 bytes but holds data (a system file such as those in /proc); copy it to an "
    "ordinary file to store it.";

// One open of the file: its kind, its size and, sized 0, whether it gives a byte.
StageCheck inspect_file(const stdfs::path& file, StagedFileInfo& info, std::string& system_text) {
    fs::RangeReader in;
    if (!in.open(file)) {
        const int error = in.error_number();
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENOTSUP) return StageCheck::NotRegular;
        system_text = fs::system_error_text(in.error_code());
        return StageCheck::SizeFailed;
    }
    errno = 0;
    if (!in.size(info.size)) {
        system_text = fs::system_error_text(errno);
        return StageCheck::SizeFailed;
    }
    std::uint8_t byte = 0;
    if (info.size == 0 && in.read_at(0, &byte, 1)) return StageCheck::SizeUntrue;
    info.sectors = core::bytes_to_sectors_checked(info.size);
    return StageCheck::Ok;
}

// Why `file` cannot be imported, checked in this order; nothing when it can,
// `info` and `name` (its file name) then filled in.
std::optional<std::string> import_refusal(const stdfs::path& file, StagedFileInfo& info, std::string& name) {
    std::string system_text;
    const StageCheck check = inspect_file(file, info, system_text);
    if (check == StageCheck::NotRegular) return "File does not exist or is not a regular file.";
    name = platform::to_utf8(file.filename());
    const core::FilenameValidation valid = core::validate_entry_filename(name);
    if (!valid.ok) return valid.message;
    if (check == StageCheck::SizeFailed) return "Cannot read file size: " + system_text;
    if (check == StageCheck::SizeUntrue) return std::string(kSizeUntrueText);
    if (!info.sectors) return "File exceeds VER2 entry maximum (65,535 sectors / 134,215,680 bytes).";
    return std::nullopt;
}

void stage_file_into(DocumentEntry& e, const stdfs::path& file, const StagedFileInfo& info) {
    e.has_staged_file = true;
    e.staged_file = file;
    e.staged_size = info.size;
    e.streaming_size = *info.sectors;
    e.archive_size = 0;
    e.keep_raw_name = false;
}

void set_name_fields(DocumentEntry& e, const std::string& name) {
    e.name = name;
    e.extension = core::extract_extension_lower(name);
    e.category = core::classify_extension(e.extension);
    e.raw_name = core::encode_raw_filename(name);
}

// A step that changed the one entry `edit` holds from before: the step keeps
// that entry twice and nothing else.
void push_edit(OperationHistory& history, const std::vector<DocumentEntry>& entries, OperationKind kind,
               std::string label, EntryEdit edit) {
    edit.after = entries[edit.position];
    StepChanges changes;
    changes.size_before = entries.size();
    changes.edited.push_back(std::move(edit));
    history.push(kind, std::move(label), std::move(changes));
}

std::string folded_name(const DocumentEntry& e) { return core::to_ascii_lower(e.name); }

// The import's one step: the entries it staged again, by position and each
// with its value after, and the entries it appended.
void push_import_step(OperationHistory& history, const std::vector<DocumentEntry>& entries, StepChanges changes,
                      std::uint64_t changed) {
    for (EntryEdit& edit : changes.edited) edit.after = entries[edit.position];
    std::sort(changes.edited.begin(), changes.edited.end(),
              [](const EntryEdit& a, const EntryEdit& b) { return a.position < b.position; });
    changes.appended.assign(entries.begin() + static_cast<std::ptrdiff_t>(changes.size_before), entries.end());
    history.push(OperationKind::Import, "Imported/updated " + std::to_string(changed) + " entry(s)",
                 std::move(changes));
}

}  // namespace

// ---------------------------------------------------------------------------
// Undo and redo put back what a step changed; next_entry_id stays where it is.
// A list changed behind the document's back no longer matches its steps: then
// nothing is undone or redone.

bool ArchiveDocument::undo() {
    if (history.cursor == 0) return false;
    if (!step_entries(history.entries[history.cursor - 1].changes, false)) return false;
    history.step_undo();
    return true;
}

bool ArchiveDocument::redo() {
    if (history.cursor >= history.entries.size()) return false;
    if (!step_entries(history.entries[history.cursor].changes, true)) return false;
    history.step_redo();
    return true;
}

// A step of a few entries that takes none out keeps the name index in step
// entry by entry, its positions unchanged: the names the step takes away
// leave the index in list order (so a duplicate further on can take over as
// the first) before the list changes, and the names it brings come in after.
// Other steps leave the index to be built again when it is next asked.
bool ArchiveDocument::step_entries(const StepChanges& changes, bool forward) {
    if (!(forward ? changes.matches_before(entries) : changes.matches_after(entries))) return false;
    const bool indexed = name_index_current() && changes.removed.empty() &&
                         changes.edited.size() + changes.appended.size() <= kIndexedStepEntries;
    const std::size_t appended_at = changes.size_before;  // no removals: appended entries start here
    if (indexed) {
        for (const EntryEdit& e : changes.edited) {
            const DocumentEntry& leaving = forward ? e.before : e.after;
            if (is_active(leaving)) index_remove(folded_name(leaving), e.position);
        }
        for (std::size_t k = 0; !forward && k < changes.appended.size(); ++k)
            if (is_active(changes.appended[k])) index_remove(folded_name(changes.appended[k]), appended_at + k);
    }
    if (forward)
        changes.apply(entries);
    else
        changes.revert(entries);
    if (!indexed) {
        invalidate_name_index();
        return true;
    }
    for (const EntryEdit& e : changes.edited) {
        const DocumentEntry& coming = forward ? e.after : e.before;
        if (is_active(coming)) index_add(folded_name(coming), e.position);
    }
    for (std::size_t k = 0; forward && k < changes.appended.size(); ++k)
        if (is_active(changes.appended[k])) index_add(folded_name(changes.appended[k]), appended_at + k);
    name_index_data_ = entries.data();
    name_index_size_ = entries.size();
    return true;
}

// ---------------------------------------------------------------------------
// Import

fs::Result<ImportReport> ArchiveDocument::stage_import(const std::vector<stdfs::path>& files,
                                                         DuplicateImportPolicy policy) {
    ImportReport report;
    if (files.empty()) return fs::Result<ImportReport>::success(std::move(report));
    make_room_for(files.size());

    // Entries staged again by the Replace policy are edits of the step (the
    // first value before, the last after); new entries are appended.
    StepChanges changes;
    changes.size_before = entries.size();
    std::unordered_map<std::size_t, std::size_t> edit_at;  // position -> changes.edited

    const auto reject = [&](const stdfs::path& p, std::string reason) {
        report.rejected.push_back(ImportRejectedItem{p, std::move(reason)});
    };
    const auto add_new = [&](const std::string& name, const stdfs::path& file, const StagedFileInfo& info) {
        DocumentEntry e;
        e.id = next_entry_id++;
        set_name_fields(e, name);
        e.original_name = name;
        stage_file_into(e, file, info);
        e.change_state = EntryChangeState::Added;
        append_entry(std::move(e));
    };

    for (const stdfs::path& file : files) {
        StagedFileInfo info;
        std::string name;
        if (std::optional<std::string> refusal = import_refusal(file, info, name)) {
            reject(file, std::move(*refusal));
            continue;
        }

        const NameSlot* existing = find_active_name(core::to_ascii_lower(name));
        if (!existing) {
            add_new(name, file, info);
            ++report.added;
            continue;
        }
        switch (policy) {
            case DuplicateImportPolicy::Replace: {
                const std::size_t position = existing->first;
                if (position < changes.size_before && edit_at.try_emplace(position, changes.edited.size()).second)
                    changes.edited.push_back(EntryEdit{position, entries[position], {}});
                DocumentEntry& e = entries[position];
                stage_file_into(e, file, info);
                if (e.change_state != EntryChangeState::Added) e.change_state = EntryChangeState::Replaced;
                ++report.replaced;
                break;
            }
            case DuplicateImportPolicy::Skip:
                ++report.skipped;
                break;
            case DuplicateImportPolicy::AutoRename: {
                const std::string generated = make_unique_auto_name(name);
                if (generated.empty()) {
                    reject(file, "Unable to generate a unique <=23-byte name.");
                    break;
                }
                add_new(generated, file, info);
                ++report.renamed;
                break;
            }
            case DuplicateImportPolicy::Ask:
            default:  // an unknown policy stages nothing and leaves the choice to the user
                report.conflicts.push_back(file);
                break;
        }
    }

    const std::uint64_t changed = report.added + report.replaced + report.renamed;
    if (changed > 0) push_import_step(history, entries, std::move(changes), changed);
    return fs::Result<ImportReport>::success(std::move(report));
}

void ArchiveDocument::make_room_for(std::size_t more) {
    if (entries.capacity() >= entries.size() + more) return;
    const bool index_current = name_index_current();
    std::vector<DocumentEntry> grown = entry_list_with_room(entries.size() + more);
    grown.insert(grown.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    entries = std::move(grown);
    if (index_current) name_index_data_ = entries.data();
}

std::string ArchiveDocument::make_unique_auto_name(const std::string& name) const {
    const std::string component = platform::to_utf8(platform::from_utf8(name).filename());
    const core::NameParts parts = core::split_extension(component);

    for (std::size_t n = 1; n <= kMaxAutoNameCounter; ++n) {
        // A candidate that cannot fit in 23 bytes fails the name check.
        const std::string candidate =
            core::numbered_name(parts.stem, parts.extension, n, core::kMaxEntryNameBytes);
        if (!core::validate_entry_filename(candidate).ok) continue;
        if (!find_active_name(core::to_ascii_lower(candidate))) return candidate;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Staged sizes: a commit reads each staged file as it is then, so the entries
// follow the files. Not an edit: no step, no change of state.

bool ArchiveDocument::refresh_staged_sizes() {
    bool changed = false;
    for (DocumentEntry& e : entries) {
        if (!e.has_staged_file) continue;
        StagedFileInfo info;
        std::string system_text;
        // A file gone, unreadable or too big keeps its sizes: the commit reports it.
        if (inspect_file(e.staged_file, info, system_text) != StageCheck::Ok || !info.sectors) continue;
        if (e.staged_size == info.size && e.streaming_size == *info.sectors) continue;
        e.staged_size = info.size;
        e.streaming_size = *info.sectors;
        changed = true;
    }
    return changed;
}

// ---------------------------------------------------------------------------
// Replace, rename, delete

fs::Result<void> ArchiveDocument::stage_replace(std::uint64_t id, const stdfs::path& file) {
    using R = fs::Result<void>;
    const std::optional<std::size_t> pos = position_of(id);
    if (!pos || !is_active(entries[*pos])) return R::failure("Target entry is missing or deleted.", "");

    StagedFileInfo info;
    std::string system_text;
    const StageCheck check = inspect_file(file, info, system_text);
    if (check == StageCheck::NotRegular) return R::failure("Replacement file does not exist.", platform::to_utf8(file));
    if (check == StageCheck::SizeFailed) return R::failure("Failed to read replacement file size.", system_text);
    if (check == StageCheck::SizeUntrue) return R::failure(kSizeUntrueText, platform::to_utf8(file));
    if (!info.sectors) return R::failure("Replacement file exceeds VER2 entry maximum (65,535 sectors).", "");

    EntryEdit edit{*pos, entries[*pos], {}};
    DocumentEntry& e = entries[*pos];
    stage_file_into(e, file, info);
    if (e.change_state != EntryChangeState::Added) e.change_state = EntryChangeState::Replaced;
    std::string label = "Replaced " + e.name + " with " + platform::to_utf8(file.filename());
    push_edit(history, entries, OperationKind::Replace, std::move(label), std::move(edit));
    return R::success();
}

fs::Result<void> ArchiveDocument::stage_rename(std::uint64_t id, const std::string& new_name) {
    using R = fs::Result<void>;
    const core::FilenameValidation valid = core::validate_entry_filename(new_name);
    if (!valid.ok) return R::failure("Invalid filename.", valid.message);
    const std::optional<std::size_t> pos = position_of(id);
    if (!pos || !is_active(entries[*pos])) return R::failure("Target entry is missing or deleted.", "");

    const std::string folded = core::to_ascii_lower(new_name);
    const std::string old_folded = core::to_ascii_lower(entries[*pos].name);
    if (const NameSlot* slot = find_active_name(folded)) {
        const std::uint32_t own = old_folded == folded ? 1 : 0;
        if (slot->count > own) {
            for (std::size_t i = slot->first; i < entries.size(); ++i) {
                const DocumentEntry& other = entries[i];
                if (i != *pos && is_active(other) && core::to_ascii_lower(other.name) == folded)
                    return R::failure("Another active entry already has that name (case-insensitive).", other.name);
            }
        }
    }
    if (entries[*pos].name == new_name) return R::success();

    EntryEdit edit{*pos, entries[*pos], {}};
    DocumentEntry& e = entries[*pos];
    const std::string old_name = e.name;
    set_name_fields(e, new_name);
    e.keep_raw_name = false;
    if (e.change_state == EntryChangeState::Clean) {
        e.change_state = EntryChangeState::Renamed;
    } else if (e.change_state == EntryChangeState::Renamed && e.name == e.original_name) {
        e.change_state = EntryChangeState::Clean;
        e.keep_raw_name = true;
    }
    index_remove(old_folded, *pos);
    index_add(folded, *pos);
    push_edit(history, entries, OperationKind::Rename, "Renamed " + old_name + " -> " + new_name, std::move(edit));
    return R::success();
}

fs::Result<std::uint64_t> ArchiveDocument::stage_delete(const std::vector<std::uint64_t>& ids) {
    using R = fs::Result<std::uint64_t>;
    if (ids.empty()) return R::success(0);
    const std::unordered_set<std::uint64_t> wanted(ids.begin(), ids.end());

    // Loaded entries are marked; entries that only an import created go,
    // into the step.
    StepChanges changes;
    changes.size_before = entries.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DocumentEntry& e = entries[i];
        if (is_active(e) && wanted.count(e.id) != 0) {
            if (!e.original_index) {
                changes.removed.push_back(EntryRemoval{i, std::move(e)});
                continue;
            }
            EntryEdit edit{i, e, {}};
            e.change_state = EntryChangeState::Deleted;
            edit.after = e;
            changes.edited.push_back(std::move(edit));
        }
        if (kept != i) entries[kept] = std::move(e);
        ++kept;
    }
    entries.resize(kept);
    const std::uint64_t count = changes.edited.size() + changes.removed.size();
    if (count == 0) return R::success(0);

    invalidate_name_index();
    history.push(OperationKind::Delete,
                 "Marked " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " for deletion",
                 std::move(changes));
    return R::success(count);
}

}  // namespace zedireve::app
