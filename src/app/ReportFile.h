#pragma once
// The report files the application saves (comparison, validation, batch
// summary): the whole text composed in memory, then written beside the target
// and moved over it only when complete (fs::write_file_atomically), so a
// failed save leaves the old file.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/FileOutput.h"
#include "fs/Result.h"
#include "fs/SameFile.h"
#include "fs/Status.h"

namespace zedireve::app {

inline constexpr const char* kReportTargetMayBeOtherMessage =
    "Report file may be an existing file: the disk cannot tell the two names apart, so nothing was written. Save "
    "the report to another folder or under another name.";

// Writes `compose()`'s text to `target` through a temporary with `suffix`. A
// compose that throws (allocation) fails with `messages.write_failed` and the
// exception's text before any file is touched. A new name that may be a
// file its folder lists is refused.
template <typename Compose>
fs::Result<void> write_report_file(const std::filesystem::path& target, Compose&& compose, std::string_view suffix,
                                     const fs::AtomicWriteMessages& messages) {
    // A new name that the disk may join with a file its folder lists
    // (through FUSE over a disk that folds case): nobody was asked about
    // replacing that file.
    std::error_code ec;
    if (!std::filesystem::exists(fs::link_status_of(target, ec)) && !fs::DiskQuestions().listed_alike(target).empty())
        return fs::Result<void>::failure(kReportTargetMayBeOtherMessage, fs::path_to_utf8(target));
    std::string text;
    try {
        text = compose();
    } catch (const std::exception& e) {
        return fs::Result<void>::failure(messages.write_failed, e.what());
    }
    return fs::write_file_atomically(target, text, suffix, messages);
}

}  // namespace zedireve::app
