/*
 * Turns a core::ValidationReport into the text of a JSON report file and saves it.
 * validation_report_json builds one object per diagnostic and a root object holding the report's
 * counts, then json_file_text formats it. export_validation_report first makes the archive path
 * absolute, then passes write_report_file a lambda that builds the text, the suffix of the
 * temporary file and the failure sentences.
 */
#include "app/ValidationReportFile.h"

#include <nlohmann/json.hpp>

#include "app/JsonFile.h"
#include "app/ReportFile.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"

namespace zedireve::app {

std::string validation_report_json(const core::ValidationReport& report, const std::filesystem::path& archive_path) {
    using nlohmann::json;
    json findings = json::array();
    for (const core::ValidationDiagnostic& d : report.diagnostics) {
        json item = json::object();
        // The code is written as its underlying integer, so the file holds a number and not the
        // enumerator's name.
        item["code"] = static_cast<int>(d.code);
        // A diagnostic with an empty entry_index gets no "entry_index" key at all, rather than a
        // null.
        if (d.entry_index) item["entry_index"] = *d.entry_index;
        item["entry_name"] = d.entry_name;
        item["message"] = d.message;
        item["severity"] = core::severity_label(d.severity);
        findings.push_back(std::move(item));
    }
    json root = json::object();
    root["archive_path"] = platform::to_utf8(archive_path);
    root["declared_entry_count"] = report.declared_entry_count;
    root["diagnostics"] = std::move(findings);
    root["error_count"] = report.error_count;
    root["file_size_bytes"] = report.file_size_bytes;
    root["info_count"] = report.info_count;
    root["is_fragmented"] = report.is_fragmented;
    root["parsed_entry_count"] = report.parsed_entry_count;
    root["warning_count"] = report.warning_count;
    root["wasted_gap_bytes"] = report.wasted_gap_bytes;
    // A canceled payload pass left entries unread: the file must not read as a clean pass.
    if (report.canceled) {
        root["canceled"] = true;
        root["payload_entries_checked"] = report.payload_entries_checked;
    }
    return json_file_text(root);
}

fs::Result<void> export_validation_report(const core::ValidationReport& report,
                                            const std::filesystem::path& archive_path,
                                            const std::filesystem::path& target) {
    // Absolute, as a backup record names its archive: a path as typed means
    // nothing once the report is read from another folder.
    const std::filesystem::path absolute = fs::canonical_or_normal(archive_path);
    // The lambda captures `report` and `absolute` by reference, and ".json.tmp" is the suffix of
    // the temporary file written beside `target`.
    return write_report_file(target, [&] { return validation_report_json(report, absolute); }, ".json.tmp",
                             {"Could not open the report file.", "Could not write the report file.", false,
                              "Could not save the report file."});
}

}  // namespace zedireve::app
