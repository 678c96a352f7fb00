#pragma once
// A finished, verified file renamed over its target, and what a failed
// rename left, looked at before anything is said:
//   target as it was read (same file, same stamp)  -> temporary removed, target kept
//   target gone, changed or not examinable         -> temporary kept, what is where said
// For every writer that replaces a file it read (a restore, a commit, a batch).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/FileOutput.h"
#include "core/Result.h"
#include "platform/Platform.h"

namespace zedireve::app {

// Which file stood at a target and its content stamp; nothing when it could
// not be examined. The file id is left out where the disk does not keep it.
std::optional<platform::FileStamp> read_target_stamp(const std::filesystem::path& target);

// The sentences of one writer.
struct FailedReplacementWords {
    const char* kept;       // the target is as it was read; the temporary was removed
    const char* not_kept;   // the target is gone or changed; the temporary stays
    const char* temporary;  // what the temporary holds, e.g. "verified restored copy"
};

// Renames the finished temporary of `out` over `target` as
// core::replace_with_output does, except that a failed flush or rename
// leaves the temporary on disk; then the failure is told as
// after_failed_replacement tells it. `target_before` is read_target_stamp
// from when the target was last read; `backup` is a copy of the target made
// before, if any.
core::Result<void> replace_or_report(core::FileOutput& out, const std::filesystem::path& target,
                                     const std::optional<platform::FileStamp>& target_before,
                                     const FailedReplacementWords& words,
                                     const std::optional<std::filesystem::path>& backup);

// What a look at a target found once a verified file did not replace it.
enum class TargetLook : std::uint8_t { AsRead, Missing, Changed, Unexaminable };

// The failure for that look. As read: the temporary is removed and the
// failure reads words.kept with the rename's reason. Otherwise the temporary
// stays and the failure reads words.not_kept with the target's state (an
// unexaminable one with `why_unexaminable` where given), the temporary's
// path, the backup's path when there is one, and why the rename failed when
// it was tried (`failure`).
core::ErrorInfo report_failed_replacement(const std::filesystem::path& target, TargetLook look,
                                          const std::string& why_unexaminable,
                                          const std::filesystem::path& temporary,
                                          const std::optional<core::ErrorInfo>& failure,
                                          const FailedReplacementWords& words,
                                          const std::optional<std::filesystem::path>& backup);

// After `failure`, a failed rename of the temporary `temporary` over
// `target`: a target still as `target_before` says keeps its place, the
// temporary is removed, and the failure reads words.kept with its own detail.
// Otherwise the temporary stays and the failure reads words.not_kept with
// the target's state, the temporary's path, the backup's path when there is
// one, and why the rename failed.
core::ErrorInfo after_failed_replacement(const std::filesystem::path& target,
                                         const std::optional<platform::FileStamp>& target_before,
                                         const std::filesystem::path& temporary, const core::ErrorInfo& failure,
                                         const FailedReplacementWords& words,
                                         const std::optional<std::filesystem::path>& backup);

}  // namespace zedireve::app
