// Comparison worker and comparison reports.
//   start_compare -> worker thread -> ImgCompare::compare -> finish (completion, then busy off)
//   export_report_text / export_report_json -> write_report_file (temporary file, atomic replace)

#include "app/CompareService.h"


#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/JsonFile.h"
#include "app/ReportFile.h"
#include "platform/Platform.h"

namespace zedireve::app {
namespace stdfs = std::filesystem;

namespace {

using VoidResult = fs::Result<void>;

// Turns the comparer's result into the completion that a poll hands out. A failure keeps its own
// error, or gets a plain "Comparison failed." when it carries none. Otherwise the run succeeds and
// the result is moved in. A canceled run also succeeds, with the message "Comparison canceled".
// For example, 42 rows give "Compared 42 unique entry name(s)".
CompareCompletion completion_of(fs::Result<core::ArchiveComparisonResult> r) {
    CompareCompletion c;
    if (!r.is_ok()) {
        if (r.error) {
            c.fail(*r.error);
        } else {
            c.fail("Comparison failed.", "");
        }
        return c;
    }
    c.success = true;
    c.message = r.value->canceled
                    ? std::string("Comparison canceled")
                    : "Compared " + std::to_string(r.value->entries.size()) + " unique entry name(s)";
    c.result = std::move(r.value);
    return c;
}

// Appends one line such as "Archive A: <path> (12 entries, 4096 bytes)\n", with the path written
// as platform::to_utf8 gives it.
void append_archive_line(std::string& text, const char* label, const stdfs::path& path, std::uint64_t entries,
                         std::uint64_t size_bytes) {
    text += label;
    text += platform::to_utf8(path);
    text += " (" + std::to_string(entries) + " entries, " + std::to_string(size_bytes) + " bytes)\n";
}

// Builds the plain-text report in this order: a header line, both archive lines, six summary
// counts, then one line per differing row in the order of c.entries.
std::string compose_text_report(const core::ArchiveComparisonResult& c) {
    std::string text = "IMG Bench 2.0 - Archive Comparison Report\n";
    append_archive_line(text, "Archive A: ", c.archive_a, c.archive_a_entries, c.archive_a_size_bytes);
    append_archive_line(text, "Archive B: ", c.archive_b, c.archive_b_entries, c.archive_b_size_bytes);
    text += "\nSummary:\n";
    // Labels padded to 17 characters.
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"  Unchanged:     ", c.unchanged}, {"  Added:         ", c.added},
        {"  Removed:       ", c.removed},   {"  Modified:      ", c.modified},
        {"  Metadata Diff: ", c.metadata_diff}, {"  Ambiguous:     ", c.ambiguous},
    };
    // Each label carries its own padding, so every count starts in the same column.
    for (const auto& [label, count] : counts) {
        text += label;
        text += std::to_string(count);
        text += '\n';
    }
    text += "\nDifferences:\n";
    for (const core::CompareEntryResult& row : c.entries) {
        // Unchanged rows are left out of the list of differences, but they are still counted in
        // the summary's Unchanged line.
        if (row.status == core::CompareDiffKind::Unchanged) continue;
        text += '[';
        text += core::compare_diff_label(row.status);
        text += "] ";
        text += row.name;
        text += " \xE2\x80\x94 ";  // U+2014 EM DASH
        text += row.detail;
        text += '\n';
    }
    return text;
}

// Called only for a side marked present, so an absent side has no "a" or "b" key at all rather
// than an empty object.
nlohmann::json side_json(const core::CompareSideInfo& side) {
    nlohmann::json j = nlohmann::json::object();
    j["archive_size"] = side.archive_size;
    j["sha256"] = side.sha256;
    j["size_bytes"] = side.size_bytes;
    j["streaming_size"] = side.streaming_size;
    return j;
}

// Keys come out in ascending order (the default object is a sorted map).
std::string compose_json_report(const core::ArchiveComparisonResult& c) {
    // Unlike the text report, the entries array keeps every row, Unchanged ones included, in the
    // order of c.entries.
    nlohmann::json entries = nlohmann::json::array();
    for (const core::CompareEntryResult& row : c.entries) {
        nlohmann::json j = nlohmann::json::object();
        if (row.a.present) j["a"] = side_json(row.a);
        if (row.b.present) j["b"] = side_json(row.b);
        j["detail"] = row.detail;
        j["name"] = row.name;
        j["status"] = core::compare_diff_label(row.status);
        entries.push_back(std::move(j));
    }
    // The summary holds the six counts and both entry totals; the archives' byte sizes sit at the
    // top level of the document instead.
    nlohmann::json summary = nlohmann::json::object();
    summary["added"] = c.added;
    summary["ambiguous"] = c.ambiguous;
    summary["archive_a_entries"] = c.archive_a_entries;
    summary["archive_b_entries"] = c.archive_b_entries;
    summary["metadata_diff"] = c.metadata_diff;
    summary["modified"] = c.modified;
    summary["removed"] = c.removed;
    summary["unchanged"] = c.unchanged;

    nlohmann::json doc = nlohmann::json::object();
    doc["archive_a"] = platform::to_utf8(c.archive_a);
    doc["archive_a_size_bytes"] = c.archive_a_size_bytes;
    doc["archive_b"] = platform::to_utf8(c.archive_b);
    doc["archive_b_size_bytes"] = c.archive_b_size_bytes;
    doc["canceled"] = c.canceled;
    doc["entries"] = std::move(entries);
    doc["summary"] = std::move(summary);
    return json_file_text(doc);
}

}  // namespace

// The runner is built with a failure status made from these two messages, used when it has no
// completion of the worker's own to give.
CompareService::CompareService()
    : runner(fail_status<CompareCompletion>("Failed to start comparison worker.", "Comparison failed unexpectedly.")) {}

void CompareService::start_compare(const stdfs::path& archive_a, const stdfs::path& archive_b) {
    // runner.start gets an empty completion and a callable that prepares the run: it drops an
    // unpolled completion, resets the progress, and returns the job for the worker. The outer
    // callable captures by reference, but the job copies both paths, because it runs on the worker
    // thread after start_compare may have returned.
    runner.start(CompareCompletion{}, [&]() {
        runner.drop_waiting();
        // This report overwrites whatever progress an earlier run left, so progress shows the
        // reading text at 0 of 0 until the comparer reports.
        runner.report("", kReadingDirectories, 0, 0);
        return [this, archive_a, archive_b]() { return completion_of(run_compare(archive_a, archive_b)); };
    });
}

// Runs on the worker thread. The comparer gets the runner's cancel flag and a progress callback,
// which is how a cancel request and progress snapshots reach into ImgCompare::compare.
fs::Result<core::ArchiveComparisonResult> CompareService::run_compare(const stdfs::path& archive_a,
                                                                        const stdfs::path& archive_b) {
    core::CompareOptions options;
    options.cancel_flag = runner.cancel_flag();
    options.progress = runner.reporter("");
    return core::ImgCompare::compare(archive_a, archive_b, options);
}

// The report text comes from a callback handed to write_report_file, along with the temporary's
// suffix and the messages for its failures.
VoidResult CompareService::export_report_text(const core::ArchiveComparisonResult& comparison,
                                              const stdfs::path& target) {
    return write_report_file(target, [&] { return compose_text_report(comparison); }, ".txt.tmp",
                             {"Failed to open text report output file.", "Failed to write comparison text report.",
                              false, "Failed to save comparison text report."});
}

VoidResult CompareService::export_report_json(const core::ArchiveComparisonResult& comparison,
                                              const stdfs::path& target) {
    // Goes the same way as the text report, but with its own suffix and messages, so a failed
    // export tells which of the two reports it was.
    return write_report_file(target, [&] { return compose_json_report(comparison); }, ".json.tmp",
                             {"Failed to open report output file.", "Failed to flush comparison JSON report.", false,
                              "Failed to save comparison JSON report."});
}

}  // namespace zedireve::app
