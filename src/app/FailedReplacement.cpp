#include "app/FailedReplacement.h"

#include <string>
#include <system_error>

namespace zedireve::app {
namespace fs = std::filesystem;

std::optional<platform::FileStamp> read_target_stamp(const fs::path& target) {
    std::optional<platform::FileStamp> stamp = platform::read_file_stamp(target);
    if (stamp && !platform::file_ids_last(target)) stamp->file_id = stamp->file_id_high = 0;
    return stamp;
}

core::Result<void> replace_or_report(core::FileOutput& out, const fs::path& target,
                                     const std::optional<platform::FileStamp>& target_before,
                                     const FailedReplacementWords& words, const std::optional<fs::path>& backup) {
    // Adopted, the file outlives a failed step: the adopter never removes it.
    const fs::path temporary = out.release();
    core::FileOutput mover;
    core::Result<void> replaced = core::Result<void>::failure(core::kReplaceTargetFailedMessage, "");
    if (!mover.adopt(temporary, target)) {
        replaced.error->detail = core::named_reason(platform::to_utf8(temporary), mover.error_text());
    } else {
        replaced = core::replace_with_output(mover, target);
        if (replaced.is_ok()) return replaced;
    }
    return core::Result<void>::failure(
        after_failed_replacement(target, target_before, temporary, *replaced.error, words, backup));
}

core::ErrorInfo after_failed_replacement(const fs::path& target, const std::optional<platform::FileStamp>& target_before,
                                         const fs::path& temporary, const core::ErrorInfo& failure,
                                         const FailedReplacementWords& words, const std::optional<fs::path>& backup) {
    // The rename's reason beside the target's path, unless it names it already.
    const std::string target_text = platform::to_utf8(target);
    const std::string reason = failure.detail.find(target_text) == std::string::npos
                                   ? core::named_reason(target_text, failure.detail)
                                   : failure.detail;

    const std::optional<platform::FileStamp> now = read_target_stamp(target);
    if (target_before && now && *now == *target_before) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return {words.kept, reason};
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    std::string state;
    if (status.type() == fs::file_type::not_found) {
        state = "missing";
    } else if (ec) {
        state = "could not be examined (" + core::system_error_text(ec) + ")";
    } else if (!now) {
        state = "could not be examined";
    } else {
        state = "no longer the file that was read";
    }
    std::string detail = core::named_reason(target_text, state);
    detail += "; the " + std::string(words.temporary) + " is kept: " + platform::to_utf8(temporary);
    if (backup) detail += "; the archive as it was before is backed up: " + platform::to_utf8(*backup);
    detail += "; the replacement failed: " + failure.message + " (" + reason + ")";
    return {words.not_kept, detail};
}

}  // namespace zedireve::app
