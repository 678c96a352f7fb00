#pragma once
// Background comparison of two IMG archives and the reports of a comparison.
//   start_compare / worker   one comparison at a time on a worker thread
//   progress_snapshot        progress copied out under the mutex
//   poll_completion          the one result of a run, taken once
//   export_report_text/json  reports written beside the target, then moved over it

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/BackgroundRunner.h"
#include "core/ImgCompare.h"
#include "fs/Result.h"

namespace zedireve::app {

// The one result of a comparison run; moved out by poll_completion. It
// succeeds when the run came to an end, also when canceled; its message is
// "Compared N unique entry name(s)", "Comparison canceled" or the failure's.
struct CompareCompletion : TaskStatus {
    std::optional<core::ArchiveComparisonResult> result;  // on success only (partial when canceled)
};

// Its progress: rows produced (done) of rows to produce (total, 0 until the
// comparer's first report), and the name of the row last reported (detail);
// no title. The comparer reads the cancel flag before each name. Destroying
// the service stops a running comparison and joins it; its result is dropped.
class CompareService final : public SingleTaskService<CompareService, CompareCompletion> {
public:
    CompareService();

    // Starts comparing A with B; ignored while a comparison runs. Drops a
    // completion that was not polled.
    void start_compare(const std::filesystem::path& archive_a, const std::filesystem::path& archive_b);

    static fs::Result<void> export_report_text(const core::ArchiveComparisonResult& comparison,
                                                 const std::filesystem::path& target);
    static fs::Result<void> export_report_json(const core::ArchiveComparisonResult& comparison,
                                                 const std::filesystem::path& target);

    static constexpr const char* kReadingDirectories = "Reading IMG directories...";

private:
    friend SingleTaskService;
    friend struct detail::RunnerAccess;
    fs::Result<core::ArchiveComparisonResult> run_compare(const std::filesystem::path& archive_a,
                                                            const std::filesystem::path& archive_b);

    // Last: stops the comparison before anything it uses goes away.
    BackgroundRunner<CompareCompletion> runner;
};
ZEDIREVE_RUNNER_IS_LAST(CompareService);

}  // namespace zedireve::app
