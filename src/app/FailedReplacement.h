#pragma once
// A finished, verified file renamed over a target its writer read, for every
// writer that replaces such a file (a commit, a restore, a batch):
//   look_at_target             the one look: is the target still the file read?
//                              The last look before the rename, and the look after it.
//   replace_or_report          the rename, and when it fails, after_failed_replacement
//   after_failed_replacement   looks at both names, keeps what must be kept, says what is:
//     temporary there, target as read         -> temporary removed, target kept (words.kept)
//     temporary there, target gone/changed    -> temporary kept under a lasting name (words.not_kept)
//     temporary gone, target is the temporary -> the rename took place after all (words.happened)
//     temporary gone, target as read          -> nothing to remove, target kept (words.kept)
//     temporary gone, target gone/changed     -> said so, no path that is not there (words.lost)
// A kept copy's lasting name (kept_copy_name) is one no clean-up takes. A
// copy whose move to it failed keeps its temporary name, where no clean-up
// takes it either (it holds a whole archive, LeftoverFiles.h), and claims
// the lasting one with an empty file, which the next open of the archive
// gives it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileOutput.h"
#include "fs/RangeReader.h"
#include "fs/Result.h"
#include "platform/Platform.h"

namespace zedireve::app {

// Which file stood at a target and its content stamp; nothing when it could
// not be examined. The file id is left out where the disk does not keep it
// (it would change while the file does not). The one stamp of a file that
// a writer reads and later replaces.
std::optional<fs::FileStamp> read_target_stamp(const std::filesystem::path& target);

// A target as its writer last read it.
struct TargetAsRead {
    bool existed = true;                       // a file stood at the name
    std::optional<fs::FileStamp> stamp;  // its read_target_stamp then; nothing: it could not be read
    std::vector<std::uint8_t> begins_with;     // the bytes it began with (an archive's directory); checked when given
};

// What a look at a target found.
enum class TargetLook : std::uint8_t { AsRead, Missing, Changed, Unexaminable };

struct TargetFinding {
    TargetLook look = TargetLook::AsRead;
    std::string reason;  // Unexaminable: the system's reason for a failed read of its first bytes, if any
};

// Whether `target` is still the file `as_read` describes: nothing there when
// nothing was; else the same stamp, and the same first bytes when given (on
// a disk with coarse times and no change time a rewrite in place within one
// time step keeps the stamp). A file whose stamp cannot be read, or whose
// first bytes cannot be read, is Unexaminable.
TargetFinding look_at_target(const std::filesystem::path& target, const TargetAsRead& as_read);

// What was found, as a failure's detail says it: "missing", "no longer the
// file that was read", "could not be examined (reason)".
std::string describe_target(const TargetFinding& found);

// The sentences of one writer.
struct FailedReplacementWords {
    const char* kept;       // the target is as it was read; nothing of the writer's is left
    const char* not_kept;   // the target is gone or changed; the temporary stays, under a lasting name
    const char* happened;   // the rename was reported failed, but the target is now the temporary
    const char* lost;       // the target is gone or changed, and so is the temporary
    const char* temporary;  // what the temporary holds, e.g. "verified restored copy"
    const char* kept_tag;   // the word of its lasting name (kept_copy_name), e.g. "restore"
};

// The lasting name of a copy kept beside `target`: the target's stem,
// ".kept-", `tag`, "-" and `counter` from 2 on, and the target's extension
// ("a.img" -> "a.kept-rebuild.img", "a.kept-rebuild-2.img"); the stem cut
// where the whole would be longer than fs::kLongestFileName. Never a name
// the clean-ups take (LeftoverFiles.h), which end in a writer's suffix after
// a process id and a clock reading.
std::filesystem::path kept_copy_name(const std::filesystem::path& target, std::string_view tag, int counter);

// Whether `name` is of the form kept_copy_name gives beside a target named
// `target_name`, whatever its tag and counter. With `target_cut` (a name
// taken from a temporary's, cut where it was too long) or a name of the
// longest length, whose stem may have been cut, one that begins with what
// stands before ".kept-" counts too.
bool is_kept_copy_name(const std::filesystem::path& name, const std::filesystem::path& target_name, bool target_cut);

// Renames the finished temporary of `out` over `target` as
// fs::replace_with_output does; a failed flush or rename is then told as
// after_failed_replacement tells it. The caller has looked at the target
// last (look_at_target) and found it as read. `backup` is a copy of the
// target made before, if any.
fs::Result<void> replace_or_report(fs::FileOutput& out, const std::filesystem::path& target,
                                     const TargetAsRead& as_read, const FailedReplacementWords& words,
                                     const std::optional<std::filesystem::path>& backup);

// After the temporary of `out` did not replace `target` (the rename failed
// with `failure`, or was not tried when there is none): both names are
// looked at, as the table at the top says. `temporary_stamp` is the
// temporary's read_target_stamp just before the rename, which tells it at
// the target's name. The failure names no file that is not there.
fs::ErrorInfo after_failed_replacement(fs::FileOutput& out, const std::filesystem::path& target,
                                         const TargetAsRead& as_read,
                                         const std::optional<fs::FileStamp>& temporary_stamp,
                                         const std::optional<fs::ErrorInfo>& failure,
                                         const FailedReplacementWords& words,
                                         const std::optional<std::filesystem::path>& backup);

}  // namespace zedireve::app
