#include "fs/GuardedReplace.h"

// Sections: the target, kept copies' names, the replacement, kept copies at
// the next open.

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "fs/DiskFile.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"

namespace zedireve::fs {
namespace stdfs = std::filesystem;

namespace {

// How many lasting names a kept copy tries before it keeps its temporary one.
constexpr int kKeptNameTries = 100;

// How many times a look is taken again when the target's stamp moves while
// its bytes are compared.
constexpr int kLooksWhileMoving = 3;

// Whether the file begins with exactly `expected`, read from the disk past
// any cache (DiskFile); nothing, with `reason`, when it cannot be opened or
// read. A file that ends first does not. `past_cache` says whether the
// bytes came past every cache.
std::optional<bool> begins_with(const stdfs::path& path, const std::vector<std::uint8_t>& expected,
                                std::string& reason, bool& past_cache) {
    std::vector<std::uint8_t> now;
    std::error_code error;
    if (!read_head_from_disk(path, expected.size(), now, error, &past_cache)) {
        reason = system_error_text(error);
        return std::nullopt;
    }
    return now == expected;
}

bool name_there(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The target

std::optional<FileStamp> read_target_stamp(const stdfs::path& target) {
    std::optional<FileStamp> stamp = read_file_stamp(target);
    if (stamp && !file_ids_last(target)) stamp->file_id = stamp->file_id_high = 0;
    return stamp;
}

namespace {

// The same file, as far as a stamp tells: the disk, the mount and the id
// (which read_target_stamp leaves out where the disk keeps none).
bool same_node(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.mount_id == b.mount_id && a.file_id == b.file_id &&
           a.file_id_high == b.file_id_high;
}

TargetFinding changed(TargetChange how) { return {TargetLook::Changed, {}, how, std::nullopt}; }

}  // namespace

// The look, in order:
//   name gone                                -> Missing (AsRead where none stood)
//   another disk, mount or id                -> Changed, Replaced
//   another size                             -> Changed, Written (WrittenOrReplaced without ids)
//   first bytes differ                       -> Changed, the same
//   stamp moved, nothing to compare          -> Changed, Status
//   stamp moved, bytes not read past a cache -> Changed, Status
//   stamp moved, `holds_bytes` given         -> as it finds, Changed as Written
//   stamp moved                              -> the stamp again: unmoved -> AsRead, else look again
// The stamp is the last write and the change time: a `touch` or a status
// change (a link, an attribute, the rights) leaves the bytes, which decide.
TargetFinding look_at_target(const stdfs::path& target, const TargetAsRead& as_read) {
    for (int look = 0; look < kLooksWhileMoving; ++look) {
        const bool gone = !name_there(target);
        if (!as_read.existed) return gone ? TargetFinding{} : changed(TargetChange::Replaced);
        if (gone) return {TargetLook::Missing, {}, TargetChange::None, std::nullopt};
        const std::optional<FileStamp> now = read_target_stamp(target);
        if (!now) return {TargetLook::Unexaminable, {}, TargetChange::None, std::nullopt};
        if (!as_read.stamp) return changed(TargetChange::WrittenOrReplaced);
        const FileStamp& was = *as_read.stamp;
        if (!same_node(was, *now)) return changed(TargetChange::Replaced);
        const bool has_ids = was.file_id != 0 || was.file_id_high != 0;
        const TargetChange written = has_ids ? TargetChange::Written : TargetChange::WrittenOrReplaced;
        if (now->size_bytes != was.size_bytes) return changed(written);
        const bool moved = now->modified_ns != was.modified_ns || now->changed_ns != was.changed_ns;
        // A moved stamp with no bytes to decide: whether it was written is not known.
        if (moved && as_read.begins_with.empty() && !as_read.holds_bytes) return changed(TargetChange::Status);
        if (!as_read.begins_with.empty()) {
            std::string reason;
            bool past_cache = false;
            const std::optional<bool> same = begins_with(target, as_read.begins_with, reason, past_cache);
            if (!same) return {TargetLook::Unexaminable, reason, TargetChange::None, std::nullopt};
            if (!*same) return changed(written);
            if (moved && !past_cache) return changed(TargetChange::Status);
        }
        if (moved && as_read.holds_bytes) {
            TargetFinding rest = as_read.holds_bytes(target);
            if (rest.look == TargetLook::Changed) return changed(rest.change == TargetChange::Status ? rest.change : written);
            if (rest.look != TargetLook::AsRead) return rest;
        }
        // Unmoved, the bytes compared are the bytes it holds now.
        if (!moved || read_target_stamp(target) == now) return {TargetLook::AsRead, {}, TargetChange::None, now};
    }
    return {TargetLook::Unexaminable, "it kept changing while it was compared", TargetChange::None, std::nullopt};
}

// ---------------------------------------------------------------------------
// Kept copies' names

stdfs::path kept_copy_name(const stdfs::path& target, std::string_view tag, int counter) {
    using Native = stdfs::path::string_type;
    std::string middle = ".kept-";
    middle += tag;
    if (counter >= 2) {
        middle += '-';
        middle += std::to_string(counter);
    }
    const Native stem = target.stem().native();
    const Native extension = target.extension().native();
    const std::size_t tail = middle.size() + extension.size();
    Native name = tail < kLongestFileName ? cut_file_name(stem, kLongestFileName - tail) : stem;
    name.append(middle.begin(), middle.end());
    name += extension;
    return target.parent_path() / stdfs::path(std::move(name));
}

bool is_kept_copy_name(const stdfs::path& name, const stdfs::path& target_name, bool target_cut) {
    using Native = stdfs::path::string_type;
    const Native& text = name.native();
    const std::string marker = ".kept-";
    const std::size_t at = text.rfind(Native(marker.begin(), marker.end()));
    if (at == Native::npos || at == 0) return false;
    const Native before = text.substr(0, at);
    if (before == target_name.stem().native() && text.ends_with(target_name.extension().native())) return true;
    const bool cut = target_cut || text.size() + 4 > kLongestFileName;  // a UTF-8 cut backs off up to 3 bytes
    return cut && target_name.native().starts_with(before);
}

// ---------------------------------------------------------------------------
// The replacement

namespace {

// The same file by what its stamp can tell after a rename: the rename moves
// the change time, not the id, the size or the last write.
bool same_file_moved(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.file_id == b.file_id && a.file_id_high == b.file_id_high &&
           a.size_bytes == b.size_bytes && a.modified_ns == b.modified_ns;
}

// A lasting name claimed for a copy whose move failed: a file there that
// names the copy, which an open gives the copy once nobody has written it
// for an hour. The copy is kept without it: no clean-up takes a temporary
// that holds a whole copy. A writer killed before it writes the name leaves
// the claim empty, and one that names no copy goes (tidy_beside_archive).
void claim_lasting_name(KeptCopy& kept, const stdfs::path& target, std::string_view tag) {
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        // A claim is a new file: a test's fault on Create strikes it too.
        if (!FileOutputFault::strikes(FileOutputStep::Create) &&
            FileOutput::claim_name(name, path_to_utf8(kept.path.filename()))) {
            kept.claim = name;
            return;
        }
        const int error = errno;
        kept.not_claimed = system_error_text(error);
        if (error != EEXIST) return;
    }
}

// Lets go of the temporary of `out` and gives it its lasting name beside
// `target`; where no name can be given, claims one.
KeptCopy keep_under_lasting_name(FileOutput& out, const stdfs::path& target, std::string_view tag) {
    const stdfs::path temporary = out.release();
    KeptCopy kept{temporary, {}, {}, {}};
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        // Adopted, the file outlives a failed move: the adopter never removes it.
        FileOutput mover;
        if (!mover.adopt(temporary, name)) {
            kept.not_renamed = mover.error_text();
            break;
        }
        if (mover.commit(false)) return {name, {}, {}, {}};
        kept.not_renamed = mover.error_text();
        if (mover.error_number() != EEXIST) break;
    }
    claim_lasting_name(kept, target, tag);
    return kept;
}

}  // namespace

namespace {

// Whether the target's status moved between its read and `last`: its
// rights may have moved with it.
bool status_moved(const TargetAsRead& as_read, const TargetFinding& last) {
    return as_read.stamp && last.stamp && last.stamp->changed_ns != as_read.stamp->changed_ns;
}

TargetFinding unexaminable(std::string reason) {
    return {TargetLook::Unexaminable, std::move(reason), TargetChange::None, std::nullopt};
}

}  // namespace

// The last look, and where the target's status moved since it was read, its
// rights given to the new file again as they are then; the stamp must stay
// put meanwhile, else the look is taken again.
ReplacementOutcome replace_guarded(FileOutput& out, const stdfs::path& target, const TargetAsRead& as_read,
                                   const GuardedReplacement& how) {
    if (how.flush_first && out.fd() >= 0 && !out.sync()) {
        const ErrorInfo why{kReplaceTargetFailedMessage, system_error_text(out.error_code())};
        return after_failed_replacement(out, target, as_read, std::nullopt, why, how.kept_tag);
    }
    for (int look = 0; how.look_first; ++look) {
        const TargetFinding last = look_at_target(target, as_read);
        // A target gone may leave the new file the one copy; another program's rewrite stands.
        if (last.look == TargetLook::Missing && how.keep_when_missing)
            return after_failed_replacement(out, target, as_read, std::nullopt, std::nullopt, how.kept_tag);
        if (last.look != TargetLook::AsRead) return {ReplacementFate::Refused, last, {}, std::nullopt};
        if (!how.renew_rights || !status_moved(as_read, last)) break;
        if (!out.renew_rights())
            return {ReplacementFate::Refused,
                    unexaminable("its rights could not be given to the new file: " + out.error_text()), {},
                    std::nullopt};
        if (read_target_stamp(target) == last.stamp) break;
        if (look + 1 == kLooksWhileMoving)
            return {ReplacementFate::Refused, unexaminable("it kept changing while it was compared"), {},
                    std::nullopt};
    }
    const std::optional<FileStamp> temporary_stamp = read_target_stamp(out.temp_path());
    out.keep_if_replace_fails();
    const Result<void> replaced = replace_with_output(out, target);
    if (replaced.is_ok()) return {};
    return after_failed_replacement(out, target, as_read, temporary_stamp, *replaced.error, how.kept_tag);
}

ReplacementOutcome after_failed_replacement(FileOutput& out, const stdfs::path& target, const TargetAsRead& as_read,
                                            const std::optional<FileStamp>& temporary_stamp,
                                            const std::optional<ErrorInfo>& failure, std::string_view kept_tag) {
    ReplacementOutcome outcome;
    outcome.failure = failure;
    const bool temporary_there = !out.temp_path().empty() && name_there(out.temp_path());
    outcome.found = look_at_target(target, as_read);
    if (outcome.found.look == TargetLook::AsRead) {
        // Nothing of the writer's is left to keep: the target is the file it read.
        const stdfs::path temporary = out.temp_path();
        if (temporary_there)
            out.discard();
        else
            out.release();
        // A folder that takes no removal (made immutable) keeps it all the same.
        if (temporary_there && name_there(temporary)) outcome.kept.path = temporary;
        outcome.fate = ReplacementFate::TargetKept;
        return outcome;
    }
    if (temporary_there) {
        outcome.kept = keep_under_lasting_name(out, target, kept_tag);
        outcome.fate = ReplacementFate::CopyKept;
        return outcome;
    }
    out.release();  // gone from its name: nothing left to remove
    const std::optional<FileStamp> now = read_target_stamp(target);
    const bool moved = temporary_stamp && now && same_file_moved(*temporary_stamp, *now);
    outcome.fate = moved ? ReplacementFate::ReplacedAnyway : ReplacementFate::CopyGone;
    return outcome;
}

// ---------------------------------------------------------------------------
// Kept copies at the next open

namespace {

// Whether the file at `name` is the claim of the copy named `copy_name`
// (its file name as UTF-8): a regular file that holds that name; or, given
// `empty_since`, an empty one made no earlier than then (the claims of
// earlier releases named no copy).
bool claimed_for(const stdfs::path& name, const std::string& copy_name, std::optional<std::int64_t> empty_since) {
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(name, ec))) return false;
    const std::optional<FileStamp> stamp = read_file_stamp(name);
    if (!stamp) return false;
    if (stamp->size_bytes == 0) return empty_since && stamp->modified_ns >= *empty_since;
    if (stamp->size_bytes != copy_name.size()) return false;
    RangeReader in;
    std::string text(copy_name.size(), '\0');
    return in.open(name) && in.read_at(0, text.data(), text.size()) && text == copy_name;
}

// The longest text a claim holds: a file name in UTF-8 (up to 255 UTF-16
// units on Windows, three bytes each).
constexpr std::uint64_t kLongestClaim = 3 * kLongestFileName;

// Whether `name` is a lasting name beside `target` of a kept copy's tag.
bool lasting_name_of(const stdfs::path& name, const stdfs::path& target) {
    for (const KeptCopyForm& form : kKeptCopyForms)
        for (int counter = 1; counter <= kKeptNameTries; ++counter)
            if (kept_copy_name(target, form.kept_tag, counter).filename() == name) return true;
    return false;
}

}  // namespace

std::optional<std::string> read_claim(const stdfs::path& name, const stdfs::path& target) {
    std::error_code ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(name, ec)) || !lasting_name_of(name.filename(), target))
        return std::nullopt;
    const std::optional<FileStamp> stamp = read_file_stamp(name);
    if (!stamp || stamp->size_bytes > kLongestClaim) return std::nullopt;
    std::string text(stamp->size_bytes, '\0');
    RangeReader in;
    if (!text.empty() && !(in.open(name) && in.read_at(0, text.data(), text.size()))) return std::nullopt;
    if (text.empty()) return text;
    if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    for (const KeptCopyForm& form : kKeptCopyForms)
        if (text.ends_with(form.suffix)) return text;
    return std::nullopt;
}

// The claims first, each checked again just before it is replaced: those
// that name the copy, then, where the caller allows, an empty one; else the
// first free name.
KeptCopyMove move_to_lasting_name(const stdfs::path& copy, const stdfs::path& target, std::string_view kept_tag,
                                  bool empty_claim_too) {
    KeptCopyMove moved{copy, {}, {}, false};
    const std::string copy_name = path_to_utf8(copy.filename());
    std::vector<std::optional<std::int64_t>> kinds = {std::nullopt};
    if (const std::optional<FileStamp> written = read_file_stamp(copy); written && empty_claim_too)
        kinds.push_back(written->modified_ns);
    for (const std::optional<std::int64_t>& empty_since : kinds) {
        for (int counter = 1; counter <= kKeptNameTries; ++counter) {
            const stdfs::path claim = kept_copy_name(target, kept_tag, counter);
            if (!claimed_for(claim, copy_name, empty_since)) continue;
            FileOutput mover;
            if (mover.adopt(copy, claim) && claimed_for(claim, copy_name, empty_since) && mover.commit(true)) {
                moved.to = claim;
                return moved;
            }
            moved.not_moved = mover.error_text();
        }
    }
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, kept_tag, counter);
        FileOutput mover;
        if (!mover.adopt(copy, name)) {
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

}  // namespace zedireve::fs
