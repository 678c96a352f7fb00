#include "app/FailedReplacement.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "fs/Identity.h"
#include "fs/RangeReader.h"
#include "fs/SameFile.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

// How many lasting names a kept copy tries before it keeps its temporary one.
constexpr int kKeptNameTries = 100;

// Whether the file begins with exactly `expected`; nothing, with `reason`,
// when it cannot be opened or read. A file that ends first does not.
std::optional<bool> begins_with(const stdfs::path& path, const std::vector<std::uint8_t>& expected,
                                std::string& reason) {
    fs::RangeReader in;
    if (!in.open(path)) {
        reason = fs::system_error_text(in.error_code());
        return std::nullopt;
    }
    std::vector<std::uint8_t> now(expected.size());
    errno = 0;
    if (!in.read_at(0, now.data(), now.size())) {
        if (errno == 0) return false;
        reason = fs::system_error_text(errno);
        return std::nullopt;
    }
    return now == expected;
}

// The same file by what its stamp can tell after a rename: the rename moves
// the change time, not the id, the size or the last write.
bool same_file_moved(const fs::FileStamp& a, const fs::FileStamp& b) {
    return a.device == b.device && a.file_id == b.file_id && a.file_id_high == b.file_id_high &&
           a.size_bytes == b.size_bytes && a.modified_ns == b.modified_ns;
}

// Where a kept copy ended up, and why it kept its temporary name if it did.
struct KeptCopy {
    stdfs::path path;
    std::string not_renamed;  // the reason, when `path` is still the temporary name
    stdfs::path claim;           // then the lasting name claimed for it (empty file), if one could be
    std::string not_claimed;  // or why none could be
};

// A lasting name claimed for a copy whose move failed: an empty file there,
// which the next open gives the copy (LeftoverFiles.h). The copy is kept
// without it: no clean-up takes a temporary that holds a whole archive.
void claim_lasting_name(KeptCopy& kept, const stdfs::path& target, const char* tag) {
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        // A claim is a new file: a test's fault on Create strikes it too.
        if (!fs::FileOutputFault::strikes(fs::FileOutputStep::Create) && fs::FileOutput::claim_name(name)) {
            kept.claim = name;
            return;
        }
        const int error = errno;
        kept.not_claimed = fs::system_error_text(error);
        if (error != EEXIST) return;
    }
}

// Lets go of the temporary of `out` and gives it its lasting name beside
// `target`; where no name can be given, claims one.
KeptCopy keep_under_lasting_name(fs::FileOutput& out, const stdfs::path& target, const char* tag) {
    const stdfs::path temporary = out.release();
    KeptCopy kept{temporary, {}, {}, {}};
    for (int counter = 1; counter <= kKeptNameTries; ++counter) {
        const stdfs::path name = kept_copy_name(target, tag, counter);
        // Adopted, the file outlives a failed move: the adopter never removes it.
        fs::FileOutput mover;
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

// What the detail says of a copy that kept its temporary name.
std::string not_renamed_text(const KeptCopy& kept) {
    std::string text = " (it could not take a lasting name: " + kept.not_renamed;
    if (!kept.claim.empty())
        text += "; the name " + platform::to_utf8(kept.claim) + " is claimed for it, and the next open of the "
                "archive moves it there";
    else
        text += "; nor could one be claimed: " + kept.not_claimed + "; the next open of the archive gives it one";
    return text + ")";
}

}  // namespace

std::string describe_target(const TargetFinding& found) {
    switch (found.look) {
        case TargetLook::AsRead: return "the file that was read";
        case TargetLook::Missing: return "missing";
        case TargetLook::Changed: return "no longer the file that was read";
        case TargetLook::Unexaminable: break;
    }
    return found.reason.empty() ? "could not be examined" : "could not be examined (" + found.reason + ")";
}

std::optional<fs::FileStamp> read_target_stamp(const stdfs::path& target) {
    std::optional<fs::FileStamp> stamp = fs::read_file_stamp(target);
    if (stamp && !fs::file_ids_last(target)) stamp->file_id = stamp->file_id_high = 0;
    return stamp;
}

TargetFinding look_at_target(const stdfs::path& target, const TargetAsRead& as_read) {
    std::error_code ec;
    const bool gone = stdfs::symlink_status(target, ec).type() == stdfs::file_type::not_found;
    if (!as_read.existed) return {gone ? TargetLook::AsRead : TargetLook::Changed, {}};
    if (gone) return {TargetLook::Missing, {}};
    const std::optional<fs::FileStamp> now = read_target_stamp(target);
    if (!now) return {TargetLook::Unexaminable, {}};
    if (!as_read.stamp || !(*now == *as_read.stamp)) return {TargetLook::Changed, {}};
    if (as_read.begins_with.empty()) return {TargetLook::AsRead, {}};
    std::string reason;
    const std::optional<bool> same = begins_with(target, as_read.begins_with, reason);
    if (!same) return {TargetLook::Unexaminable, reason};
    return {*same ? TargetLook::AsRead : TargetLook::Changed, {}};
}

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
    Native name = tail < fs::kLongestFileName ? fs::cut_file_name(stem, fs::kLongestFileName - tail) : stem;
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
    const bool cut = target_cut || text.size() + 4 > fs::kLongestFileName;  // a UTF-8 cut backs off up to 3 bytes
    return cut && target_name.native().starts_with(before);
}

fs::Result<void> replace_or_report(fs::FileOutput& out, const stdfs::path& target, const TargetAsRead& as_read,
                                     const FailedReplacementWords& words, const std::optional<stdfs::path>& backup) {
    const std::optional<fs::FileStamp> temporary_stamp = read_target_stamp(out.temp_path());
    out.keep_if_replace_fails();
    fs::Result<void> replaced = fs::replace_with_output(out, target);
    if (replaced.is_ok()) return replaced;
    return fs::Result<void>::failure(
        after_failed_replacement(out, target, as_read, temporary_stamp, *replaced.error, words, backup));
}

fs::ErrorInfo after_failed_replacement(fs::FileOutput& out, const stdfs::path& target, const TargetAsRead& as_read,
                                         const std::optional<fs::FileStamp>& temporary_stamp,
                                         const std::optional<fs::ErrorInfo>& failure,
                                         const FailedReplacementWords& words, const std::optional<stdfs::path>& backup) {
    // The rename's reason beside the target's path, unless it names it already.
    const std::string target_text = platform::to_utf8(target);
    std::string reason;
    if (failure)
        reason = failure->detail.find(target_text) == std::string::npos
                     ? fs::named_reason(target_text, failure->detail)
                     : failure->detail;
    std::error_code ec;
    const bool temporary_there =
        !out.temp_path().empty() && stdfs::symlink_status(out.temp_path(), ec).type() != stdfs::file_type::not_found;
    const TargetFinding found = look_at_target(target, as_read);
    if (found.look == TargetLook::AsRead) {
        // Nothing of the writer's is left to keep: the target is the file it read.
        if (temporary_there)
            out.discard();
        else
            out.release();
        return {words.kept, reason};
    }

    const char* message = words.not_kept;
    bool moved = false;
    std::string detail;
    if (temporary_there) {
        const KeptCopy kept = keep_under_lasting_name(out, target, words.kept_tag);
        detail = fs::named_reason(target_text, describe_target(found));
        detail += "; the " + std::string(words.temporary) + " is kept: " + platform::to_utf8(kept.path);
        if (!kept.not_renamed.empty()) detail += not_renamed_text(kept);
    } else {
        out.release();  // gone from its name: nothing left to remove
        const std::optional<fs::FileStamp> now = read_target_stamp(target);
        moved = temporary_stamp && now && same_file_moved(*temporary_stamp, *now);
        message = moved ? words.happened : words.lost;
        detail = fs::named_reason(target_text, moved ? "the " + std::string(words.temporary)
                                                       : describe_target(found));
        if (!moved) detail += "; the " + std::string(words.temporary) + " is gone from where it was written";
    }
    if (backup) detail += "; the archive as it was before is backed up: " + platform::to_utf8(*backup);
    if (failure)
        detail += std::string(moved ? "; the replacement was reported failed: " : "; the replacement failed: ") +
                  failure->message + " (" + reason + ")";
    return {message, detail};
}

}  // namespace zedireve::app
