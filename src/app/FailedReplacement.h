#pragma once
// What a guarded replacement (fs/GuardedReplace.h) that did not replace its
// target says, in each writer's sentences (a commit, a restore, a batch):
//   TargetKept      words.kept       the target is as read; nothing of the writer's is left
//   CopyKept        words.not_kept   the target is gone or changed; the new file is kept, where it says
//   ReplacedAnyway  words.happened   the rename was reported failed, but the target is the new file
//   CopyGone        words.lost       the target is gone or changed, and so is the new file
// The detail names no file that is not there. Of a copy that keeps its
// temporary name it says what an open of the archive will call it (a name
// not marked verified: not verified) and will do with it, no more.

#include <filesystem>
#include <optional>
#include <string>

#include "fs/FileOutput.h"
#include "fs/GuardedReplace.h"
#include "fs/Result.h"

namespace zedireve::app {

// What a look at a target found, as a failure's detail says it: "missing",
// "no longer the file that was read", "could not be examined (reason)".
std::string describe_target(const fs::TargetFinding& found);

// The sentences of one writer.
struct FailedReplacementWords {
    const char* kept;       // the target is as it was read; nothing of the writer's is left
    const char* not_kept;   // the target is gone or changed; the temporary stays, under a lasting name
    const char* happened;   // the rename was reported failed, but the target is now the temporary
    const char* lost;       // the target is gone or changed, and so is the temporary
    const char* temporary;  // what the temporary holds, e.g. "verified restored copy"
    const char* kept_tag;   // the word of its lasting name (fs::kept_copy_name), e.g. "restore"
};

// The failure of an `outcome` that did not replace `target` (neither
// Replaced nor Refused). `backup` is a copy of the target made before, if any.
fs::ErrorInfo failed_replacement_error(const fs::ReplacementOutcome& outcome, const std::filesystem::path& target,
                                       const FailedReplacementWords& words,
                                       const std::optional<std::filesystem::path>& backup);

// Renames the finished temporary of `out` over `target`
// (fs::replace_guarded, without a look of its own: the caller has looked at
// the target last and found it as read); a failed flush or rename is told
// as failed_replacement_error tells it.
fs::Result<void> replace_or_report(fs::FileOutput& out, const std::filesystem::path& target,
                                   const fs::TargetAsRead& as_read, const FailedReplacementWords& words,
                                   const std::optional<std::filesystem::path>& backup);

}  // namespace zedireve::app
