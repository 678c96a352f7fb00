#pragma once
// The validation report file: an archive's validation report as JSON, saved
// as every report file is (app/ReportFile.h).

#include <filesystem>
#include <string>

#include "core/ImgValidator.h"
#include "fs/Result.h"

namespace zedireve::app {

// The report file's text: the JSON object, two-space indentation, keys in
// byte order, invalid UTF-8 replaced, one final line feed. A check whose
// payload pass was canceled adds "canceled": true and the number of entries
// that pass reached ("payload_entries_checked").
std::string validation_report_json(const core::ValidationReport& report, const std::filesystem::path& archive_path);

// Writes validation_report_json through a temporary file beside `target` that
// replaces it only when complete (write_report_file): a failed save leaves
// the old file. The file names the archive by its absolute, weakly canonical
// path (fs::canonical_or_normal), as a backup record does, whatever form
// `archive_path` was given in (a relative path typed on the command line).
fs::Result<void> export_validation_report(const core::ValidationReport& report,
                                            const std::filesystem::path& archive_path,
                                            const std::filesystem::path& target);

}  // namespace zedireve::app
