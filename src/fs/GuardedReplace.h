#pragma once
// The guarded replacement: a finished, verified file renamed over a target
// its writer read, and what becomes of the file when that fails, for every
// writer that replaces such a file (a commit, a restore, a batch):
//   look_at_target             the one look: is the target still the file read?
//                              The last look before the rename, and the look after it.
//   replace_guarded            [flush,] [last look,] rename; on failure after_failed_replacement
//   after_failed_replacement   looks at both names and keeps what must be kept:
//     temporary there, target as read         -> temporary removed            (TargetKept)
//                                                (where the folder refuses, it stays, named)
//     temporary there, target gone/changed    -> temporary under a lasting name (CopyKept)
//     temporary gone, target is the temporary -> the rename took place after all (ReplacedAnyway)
//     temporary gone, target as read          -> nothing to remove            (TargetKept)
//     temporary gone, target gone/changed     -> nothing left to keep         (CopyGone)
// A copy whose move to its lasting name fails keeps its temporary name and
// claims the lasting one with a file naming it; the rule for what becomes of
// kept copies is docs/LOCKS.md "Temporaries and kept copies". The caller
// says what happened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/Result.h"

namespace zedireve::fs {

// ---------------------------------------------------------------------------
// The target

// Which file stood at a target and its content stamp; nothing when it could
// not be examined. The file id is left out where the disk does not keep it
// (it would change while the file does not). The one stamp of a file that
// a writer reads and later replaces.
std::optional<FileStamp> read_target_stamp(const std::filesystem::path& target);

// What a look at a target found.
enum class TargetLook : std::uint8_t { AsRead, Missing, Changed, Unexaminable };

// How a Changed target differs from the file read.
enum class TargetChange : std::uint8_t {
    None,               // not Changed
    Written,            // the same file, written in place: another size, last write or bytes
    Replaced,           // another file at the name (another id, disk or mount), or one where none stood
    WrittenOrReplaced,  // another size, last write or bytes, on a disk that keeps no file ids to tell which
    Status,             // its stamp moved, and no bytes could be compared to tell whether it was written
};

struct TargetFinding {
    TargetLook look = TargetLook::AsRead;
    std::string reason;                        // Unexaminable: why its bytes could not be compared, if known
    TargetChange change = TargetChange::None;  // Changed: how
    std::optional<FileStamp> stamp;            // AsRead: the stamp this look found
};

// Whether the file at a path still holds the bytes a writer relies on beyond
// its first ones, read from the disk past any cache (DiskFile): AsRead,
// Changed, or Unexaminable with the reason; Changed with TargetChange::Status
// where the disk gave no read past its cache to compare them.
using HoldsBytesRead = std::function<TargetFinding(const std::filesystem::path&)>;

// A target as its writer last read it.
struct TargetAsRead {
    bool existed = true;                    // a file stood at the name
    std::optional<FileStamp> stamp;         // its read_target_stamp then; nothing: it could not be read
    std::vector<std::uint8_t> begins_with;  // the bytes it began with (an archive's directory); checked when given
    HoldsBytesRead holds_bytes;             // where its stamp moved: the rest of its bytes; may be empty
};

// Whether `target` is still the file `as_read` describes: nothing there when
// nothing was; else the same file (device, mount, id where the disk keeps
// ids) of the same size, and the same first bytes when given, read from the
// disk past any cache (on a disk with coarse times and no change time a
// rewrite in place within one time step keeps the stamp).
//
// The bytes decide, not the stamp: a `touch`, a link, an extended
// attribute, the rights or a read's access time move the last write or the
// change time and leave the bytes; a write with its times set back moves the
// change time too. Where the stamp moved, the first bytes and `holds_bytes`
// decide, read past every cache, and the stamp must stay put while they are
// compared (else the look is taken again, a few times). With neither to
// compare, or where the disk gives no read past its cache, it is Changed,
// TargetChange::Status: whether it was written is not known.
//
// A file whose stamp or first bytes cannot be read, or whose stamp kept
// moving while its bytes were compared, is Unexaminable.
TargetFinding look_at_target(const std::filesystem::path& target, const TargetAsRead& as_read);

// ---------------------------------------------------------------------------
// Kept copies' names

// The lasting name of a copy kept beside `target`: the target's stem,
// ".kept-", `tag`, "-" and `counter` from 2 on, and the target's extension
// ("a.img" -> "a.kept-rebuild.img", "a.kept-rebuild-2.img"); the stem cut
// where the whole would be longer than kLongestFileName. Never a name
// the clean-ups take, which end in a writer's suffix after a process id
// and a clock reading.
std::filesystem::path kept_copy_name(const std::filesystem::path& target, std::string_view tag, int counter);

// Whether `name` is of the form kept_copy_name gives beside a target named
// `target_name`, whatever its tag and counter. With `target_cut` (a name
// taken from a temporary's, cut where it was too long) or a name of the
// longest length, whose stem may have been cut, one that begins with what
// stands before ".kept-" counts too.
bool is_kept_copy_name(const std::filesystem::path& name, const std::filesystem::path& target_name, bool target_cut);

// The suffixes of the temporaries that may hold a whole copy of their
// target, and the tag of their lasting names. A writer gives its copy the
// verified form (FileOutput::rename_suffix) once it has read it back and
// proven it; a copy of the written form was never proven.
inline constexpr const char* kRebuildSuffix = ".rebuild.tmp";                   // a commit's rebuilt archive
inline constexpr const char* kRebuildVerifiedSuffix = ".rebuild.verified.tmp";  // ... proven
inline constexpr const char* kRestoreSuffix = ".restoretmp";                    // a restore's copy of a backup
inline constexpr const char* kRestoreVerifiedSuffix = ".restore.verified.tmp";  // ... proven
struct KeptCopyForm {
    const char* suffix;
    const char* kept_tag;
    bool verified;
};
inline constexpr KeptCopyForm kKeptCopyForms[] = {{kRebuildSuffix, "rebuild", false},
                                                  {kRebuildVerifiedSuffix, "rebuild", true},
                                                  {kRestoreSuffix, "restore", false},
                                                  {kRestoreVerifiedSuffix, "restore", true}};

// What a temporary of a kept copy's form holds, told by its content, which
// the writer's format knows (for an archive: a complete one has every entry
// inside the file).
enum class CopyContent : std::uint8_t {
    Whole,    // a whole copy of what its writer wrote
    Cut,      // cut short: its writer ended before it was done
    Unknown,  // it could not be read to tell
};
struct CopyLook {
    CopyContent content = CopyContent::Unknown;
    std::string reason;  // Unknown: the system's reason, where it gave one
};
using HoldsWholeCopy = std::function<CopyLook(const std::filesystem::path&)>;

// ---------------------------------------------------------------------------
// The replacement

// Where a kept copy ended up, and why it kept its temporary name if it did.
struct KeptCopy {
    std::filesystem::path path;        // its lasting name, or its temporary one
    std::string not_renamed;           // the system's reason, when `path` is still the temporary name
    std::filesystem::path claim;       // then the lasting name claimed for it (an empty file), if one could be
    std::string not_claimed;           // or why none could be
};

enum class ReplacementFate : std::uint8_t {
    Replaced,        // the target is the new file
    Refused,         // the last look found the target not as read; nothing renamed, `out` left to the caller
    TargetKept,      // the rename failed, the target is as read; nothing of the writer's is left,
                     // but a new file its folder would not let go (`kept.path`, its temporary name)
    CopyKept,        // the target is gone or changed; the new file stays (`kept`)
    ReplacedAnyway,  // the rename was reported failed, but the target is now the new file
    CopyGone,        // the target is gone or changed, and so is the new file
};

struct ReplacementOutcome {
    ReplacementFate fate = ReplacementFate::Replaced;
    TargetFinding found;                // what the last look at the target found
    KeptCopy kept;                      // CopyKept
    std::optional<ErrorInfo> failure;   // the flush's or the rename's failure, if any
};

// How replace_guarded goes about it.
struct GuardedReplacement {
    std::string_view kept_tag;       // the tag of a kept copy's lasting name
    bool flush_first = false;        // flush `out` before the last look, so that only the rename follows it
    bool look_first = false;         // look at the target last before the rename (Refused unless as read)
    bool keep_when_missing = false;  // a target gone at that look keeps the new file (CopyKept)
    // The new file took the target's rights (FileOutput::keep_permissions_of):
    // where the target's change time moved by the last look, it takes them
    // again as they are then (FileOutput::renew_rights), so that the target
    // is never left wider than it was at that look.
    bool renew_rights = false;
};

// Renames the finished temporary of `out` over `target` as
// replace_with_output does, as `how` says; a failed flush or rename is then
// after_failed_replacement's.
ReplacementOutcome replace_guarded(FileOutput& out, const std::filesystem::path& target, const TargetAsRead& as_read,
                                   const GuardedReplacement& how);

// After the temporary of `out` did not replace `target` (the rename failed
// with `failure`, or was not tried when there is none): both names are
// looked at, as the table at the top says. `temporary_stamp` is the
// temporary's read_target_stamp just before the rename, which tells it at
// the target's name.
ReplacementOutcome after_failed_replacement(FileOutput& out, const std::filesystem::path& target,
                                            const TargetAsRead& as_read,
                                            const std::optional<FileStamp>& temporary_stamp,
                                            const std::optional<ErrorInfo>& failure, std::string_view kept_tag);

// ---------------------------------------------------------------------------
// Kept copies at the next open

// Where one whole copy went: `to` empty when it kept its temporary name, and
// then why in `not_moved`.
struct KeptCopyMove {
    std::filesystem::path from;  // its temporary name
    std::filesystem::path to;    // the lasting name it took
    std::string not_moved;       // the system's reason it could not take one
    bool verified = false;       // its writer proved it (KeptCopyForm::verified)
};

// What the file at `name` holds where it is a claim (a regular file at a
// lasting name beside `target` of a kept copy's tag, holding a temporary's
// file name of a kept copy's form): the copy's file name as UTF-8, or an
// empty text for an empty claim, which names none (an earlier release's, or
// one whose writer was killed before it wrote the name). Nothing for any
// other file, a kept copy among them.
std::optional<std::string> read_claim(const std::filesystem::path& name, const std::filesystem::path& target);

// Gives the whole copy at `copy`, written for `target`, a lasting name of
// `kept_tag`: its claim (a file of that form that names it, made where its
// move failed), the lowest counter first, checked again just before it is
// replaced; with `empty_claim_too` (the one copy of its tag found), an empty
// file of that form made no earlier than the copy's last write (the claim
// of an earlier release, which named no copy); else the first free name.
// Adopted, the copy stays where it is when the move fails.
KeptCopyMove move_to_lasting_name(const std::filesystem::path& copy, const std::filesystem::path& target,
                                  std::string_view kept_tag, bool empty_claim_too);

}  // namespace zedireve::fs
