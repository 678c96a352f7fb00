#pragma once
// The report files the application saves (comparison, validation, batch
// summary): the whole text composed in memory, then written beside the target
// and moved over it only when complete (fs::write_file_atomically), so a
// failed save leaves the old file.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/FileOutput.h"
#include "fs/Result.h"

namespace zedireve::app {

// Writes `compose()`'s text to `target` through a temporary with `suffix`. A
// compose that throws (allocation) fails with `messages.write_failed` and the
// exception's text before any file is touched.
template <typename Compose>
fs::Result<void> write_report_file(const std::filesystem::path& target, Compose&& compose, std::string_view suffix,
                                     const fs::AtomicWriteMessages& messages) {
    std::string text;
    try {
        text = compose();
    } catch (const std::exception& e) {
        return fs::Result<void>::failure(messages.write_failed, e.what());
    }
    return fs::write_file_atomically(target, text, suffix, messages);
}

}  // namespace zedireve::app
