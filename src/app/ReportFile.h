#pragma once
// The report files the application saves (comparison, validation, batch
// summary): the whole text composed in memory, then written beside the target
// and moved over it only when complete (core::write_file_atomically), so a
// failed save leaves the old file.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/FileOutput.h"
#include "core/Result.h"

namespace zedireve::app {

// Writes `compose()`'s text to `target` through a temporary with `suffix`. A
// compose that throws (allocation) fails with `messages.write_failed` and the
// exception's text before any file is touched.
template <typename Compose>
core::Result<void> write_report_file(const std::filesystem::path& target, Compose&& compose, std::string_view suffix,
                                     const core::AtomicWriteMessages& messages) {
    std::string text;
    try {
        text = compose();
    } catch (const std::exception& e) {
        return core::Result<void>::failure(messages.write_failed, e.what());
    }
    return core::write_file_atomically(target, text, suffix, messages);
}

}  // namespace zedireve::app
