/*
 * Turns a guarded replacement that did not replace its target into one error, worded in the
 * calling writer's own sentences. replace_or_report runs fs::replace_guarded, and on any fate but
 * Replaced passes the outcome to failed_replacement_error. That function picks the message by
 * fate, then builds the detail from the rename's reason, describe_target's account of the target,
 * where the temporary stayed and an optional backup. For a copy still under its temporary name,
 * not_renamed_text and named_verified add what an open of the archive will do with it.
 */
#include "app/FailedReplacement.h"

#include <string>

#include "platform/Platform.h"

namespace zedireve::app {

namespace {

// Whether the temporary's name has a verified form: else an open of the
// archive calls the copy not marked verified, whatever its writer proved.
bool named_verified(const std::filesystem::path& temporary) {
    // The first kept-copy form whose suffix parses the name decides; a name matching no form
    // counts as not verified.
    for (const fs::KeptCopyForm& form : fs::kKeptCopyForms)
        if (fs::parse_unique_temp_name(temporary.filename(), std::filesystem::path(form.suffix)))
            return form.verified;
    return false;
}

// What the detail says of a copy that kept its temporary name: what an open
// of the archive will call it and do with it (fs::tidy_beside_archive), no more.
std::string not_renamed_text(const fs::KeptCopy& kept) {
    // One parenthesised clause appended to a CopyKept detail. It gives why the rename failed,
    // then, only for a name of no verified form, that it will be called unverified. It ends with
    // either the claimed name or why none could be claimed.
    std::string text = " (it could not take a lasting name: " + kept.not_renamed;
    if (!named_verified(kept.path))
        text += "; nor could its name be marked verified, so an open of the archive tells of it as a complete copy "
                "not marked verified";
    if (!kept.claim.empty())
        text += "; the name " + platform::to_utf8(kept.claim) + " is claimed for it, and an open of the archive "
                "moves it there once nobody has written it for an hour";
    else
        text += "; nor could one be claimed: " + kept.not_claimed + "; an open of the archive tells of it where it "
                "is, and once nobody has written it for an hour tries again to give it a lasting name";
    return text + ")";
}

}  // namespace

// Unexaminable breaks out to share the ending; an empty reason gives just "could not be examined".
std::string describe_target(const fs::TargetFinding& found) {
    switch (found.look) {
        case fs::TargetLook::AsRead: return "the file that was read";
        case fs::TargetLook::Missing: return "missing";
        case fs::TargetLook::Changed: return "no longer the file that was read";
        case fs::TargetLook::Unexaminable: break;
    }
    return found.reason.empty() ? "could not be examined" : "could not be examined (" + found.reason + ")";
}

fs::ErrorInfo failed_replacement_error(const fs::ReplacementOutcome& outcome, const std::filesystem::path& target,
                                       const FailedReplacementWords& words,
                                       const std::optional<std::filesystem::path>& backup) {
    // The rename's reason beside the target's path, unless it names it already.
    const std::string target_text = platform::to_utf8(target);
    const std::optional<fs::ErrorInfo>& failure = outcome.failure;
    std::string reason;
    // The path is added to the failure's detail only when the detail lacks it, so it appears once.
    // With no failure, the reason stays empty.
    if (failure)
        reason = failure->detail.find(target_text) == std::string::npos
                     ? fs::named_reason(target_text, failure->detail)
                     : failure->detail;
    // When the target is as read, the kept message carries just the reason, unless a leftover
    // temporary has a path, which is then named.
    if (outcome.fate == fs::ReplacementFate::TargetKept) {
        if (outcome.kept.path.empty()) return {words.kept, reason};
        // Its folder would not let it go: where it stays, as the next open will tell of it.
        return {words.kept, reason + "; the " + std::string(words.temporary) + " could not be removed and stays as " +
                                platform::to_utf8(outcome.kept.path) + ", which the next open of the archive tells of"};
    }

    // not_kept is used only for CopyKept. Every other fate gets happened if it is ReplacedAnyway,
    // and lost otherwise.
    const char* message = words.not_kept;
    const bool moved = outcome.fate == fs::ReplacementFate::ReplacedAnyway;
    std::string detail;
    if (outcome.fate == fs::ReplacementFate::CopyKept) {
        detail = fs::named_reason(target_text, describe_target(outcome.found));
        detail += "; the " + std::string(words.temporary) + " is kept: " + platform::to_utf8(outcome.kept.path);
        if (!outcome.kept.not_renamed.empty()) detail += not_renamed_text(outcome.kept);
    } else {
        message = moved ? words.happened : words.lost;
        // When the target was replaced anyway, it is described as the temporary, since it now is
        // that file. Otherwise the look's finding is described, and the detail adds that the
        // temporary is gone.
        detail = fs::named_reason(target_text, moved ? "the " + std::string(words.temporary)
                                                       : describe_target(outcome.found));
        if (!moved) detail += "; the " + std::string(words.temporary) + " is gone from where it was written";
    }
    // The backup and then the failure's message and reason close every detail past TargetKept.
    if (backup) detail += "; the archive as it was before is backed up: " + platform::to_utf8(*backup);
    if (failure)
        detail += std::string(moved ? "; the replacement was reported failed: " : "; the replacement failed: ") +
                  failure->message + " (" + reason + ")";
    return {message, detail};
}

fs::Result<void> replace_or_report(fs::FileOutput& out, const std::filesystem::path& target,
                                   const fs::TargetAsRead& as_read, const FailedReplacementWords& words,
                                   const std::optional<std::filesystem::path>& backup) {
    // Of the writer's words, only kept_tag goes to replace_guarded, for naming a kept copy;
    // Replaced is the one fate that succeeds.
    const fs::ReplacementOutcome outcome = fs::replace_guarded(out, target, as_read, {words.kept_tag});
    if (outcome.fate == fs::ReplacementFate::Replaced) return fs::Result<void>::success();
    return fs::Result<void>::failure(failed_replacement_error(outcome, target, words, backup));
}

}  // namespace zedireve::app
