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

core::ErrorInfo report_failed_replacement(const fs::path& target, TargetLook look, const std::string& why_unexaminable,
                                          const fs::path& temporary, const std::optional<core::ErrorInfo>& failure,
                                          const FailedReplacementWords& words, const std::optional<fs::path>& backup) {
    // The rename's reason beside the target's path, unless it names it already.
    const std::string target_text = platform::to_utf8(target);
    std::string reason;
    if (failure)
        reason = failure->detail.find(target_text) == std::string::npos
                     ? core::named_reason(target_text, failure->detail)
                     : failure->detail;
    if (look == TargetLook::AsRead) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return {words.kept, reason};
    }
    std::string state = look == TargetLook::Missing   ? "missing"
                        : look == TargetLook::Changed ? "no longer the file that was read"
                                                      : "could not be examined";
    if (look == TargetLook::Unexaminable && !why_unexaminable.empty()) state += " (" + why_unexaminable + ")";
    std::string detail = core::named_reason(target_text, state);
    detail += "; the " + std::string(words.temporary) + " is kept: " + platform::to_utf8(temporary);
    if (backup) detail += "; the archive as it was before is backed up: " + platform::to_utf8(*backup);
    if (failure) detail += "; the replacement failed: " + failure->message + " (" + reason + ")";
    return {words.not_kept, detail};
}

core::ErrorInfo after_failed_replacement(const fs::path& target, const std::optional<platform::FileStamp>& target_before,
                                         const fs::path& temporary, const core::ErrorInfo& failure,
                                         const FailedReplacementWords& words, const std::optional<fs::path>& backup) {
    const std::optional<platform::FileStamp> now = read_target_stamp(target);
    TargetLook look = TargetLook::Changed;
    std::string why;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (target_before && now && *now == *target_before)
        look = TargetLook::AsRead;
    else if (status.type() == fs::file_type::not_found)
        look = TargetLook::Missing;
    else if (ec || !now) {
        look = TargetLook::Unexaminable;
        if (ec) why = core::system_error_text(ec);
    }
    return report_failed_replacement(target, look, why, temporary, failure, words, backup);
}

}  // namespace zedireve::app
