// Every file the application layer writes (settings, the backup index, both
// comparison reports, the batch summary) goes through one atomic writer: a
// step that fails, whichever it is, leaves the old file byte for byte and no
// temporary file, and says which step failed in the writer's own words, with
// the system's error. Faults come from core::FileOutputFault (tests run as
// root, where permissions cannot make a write fail).

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "app/AppSettings.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "app/BatchProcessor.h"
#include "app/CompareService.h"
#include "core/FileOutput.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace fs = std::filesystem;

struct Writer {
    const char* name;
    const char* file_name;      // the target, in the test's folder
    const char* create_failed;  // the writer's sentence for a temporary file that cannot be made
    const char* write_failed;   // ... for a failed write, flush or close
    bool create_names_temp;     // that failure's detail is the temporary's path, not the error
    std::function<core::Result<void>(const fs::path& target)> write;
};

std::vector<Writer> writers() {
    return {
        {"settings", "settings.json", "Failed to write temporary settings file.", "Failed to flush settings JSON.",
         true, [](const fs::path& target) { return AppSettingsStore::save(AppSettings{}, target); }},
        {"backup index", "backups_index.json", "Failed to open temporary backup index.",
         "Failed to flush backup index.", false,
         [](const fs::path& target) { return BackupManager(target.parent_path()).save_index({}); }},
        {"comparison text report", "report.txt", "Failed to open text report output file.",
         "Failed to write comparison text report.", false,
         [](const fs::path& target) { return CompareService::export_report_text({}, target); }},
        {"comparison JSON report", "report.json", "Failed to open report output file.",
         "Failed to flush comparison JSON report.", false,
         [](const fs::path& target) { return CompareService::export_report_json({}, target); }},
        {"batch summary", "batch_summary.json", "Failed to open batch report output file.",
         "Failed to write batch summary JSON.", false,
         [](const fs::path& target) { return BatchProcessor::export_summary_json(BatchSummary{}, target); }},
    };
}

TEST(FileWriters, AFailedStepLeavesTheOldFileAndNoTemporary) {
    const struct Step {
        core::FileOutputStep step;
        int error;
        const char* label;
    } steps[] = {
        {core::FileOutputStep::Create, EACCES, "create"}, {core::FileOutputStep::Write, ENOSPC, "write"},
        {core::FileOutputStep::Sync, EIO, "sync"},        {core::FileOutputStep::Close, EIO, "close"},
        {core::FileOutputStep::Commit, EXDEV, "rename"},
    };
    for (const Writer& w : writers()) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(w.name) + ", failing " + s.label);
            test::ScratchDir dir;
            const fs::path target = dir / w.file_name;
            test::write_text_file(target, "the old file\n");

            core::Result<void> r;
            {
                core::FileOutputFault fault(s.step, s.error);
                r = w.write(target);
            }
            ASSERT_FALSE(r.is_ok());
            EXPECT_EQ(test::read_text_file(target), "the old file\n");
            EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{w.file_name});
            switch (s.step) {
                case core::FileOutputStep::Create:
                    EXPECT_EQ(r.error->message, w.create_failed);
                    if (w.create_names_temp) {
                        EXPECT_EQ(r.error->detail.rfind(core::path_to_utf8(target) + ".", 0), 0u) << r.error->detail;
                    } else {
                        EXPECT_EQ(r.error->detail, core::system_error_text(s.error));
                    }
                    break;
                case core::FileOutputStep::Commit:
                    EXPECT_EQ(r.error->message, "Failed to atomically replace target file.");
                    EXPECT_EQ(r.error->detail, core::system_error_text(s.error));
                    break;
                default:
                    EXPECT_EQ(r.error->message, w.write_failed);
                    EXPECT_EQ(r.error->detail, core::system_error_text(s.error));
                    break;
            }
        }

        // Without a fault the same call replaces the file whole.
        test::ScratchDir dir;
        const fs::path target = dir / w.file_name;
        test::write_text_file(target, "the old file\n");
        ASSERT_TRUE(w.write(target).is_ok()) << w.name;
        const std::string written = test::read_text_file(target);
        EXPECT_NE(written, "the old file\n") << w.name;
        EXPECT_EQ(written.back(), '\n') << w.name;
        EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{w.file_name}) << w.name;
    }
}

// A failed rename onto a name where nothing stood reads as a failed move and
// leaves nothing behind either.
TEST(FileWriters, AFailedFirstSaveLeavesNothing) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        test::ScratchDir dir;
        core::Result<void> r;
        {
            core::FileOutputFault fault(core::FileOutputStep::Commit, EXDEV);
            r = w.write(dir / w.file_name);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Failed to move rebuilt file to destination.");
        EXPECT_TRUE(test::folder_names(dir.path).empty());
    }
}

}  // namespace
}  // namespace zedireve::app
