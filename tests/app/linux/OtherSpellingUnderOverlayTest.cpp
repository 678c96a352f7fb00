// Writes onto a name the folder does not show, through fuse-overlayfs whose
// upper folder is on a disk that folds case (NTFS through lowntfs-3g with
// ignore_case, and exFAT through exfat-fuse): beside a.img the overlay
// answers "no such file" for A.img, and a rename to A.img lands on a.img.
// Every writer that makes a new name, onto the other spelling of the
// archive, of a staged source and of an unrelated file, with overwrite off:
// each is refused as a doubt, and after the overlay and the disk are
// mounted again the disk holds the files as they were. A name that folds
// like nothing is written. Mounts are made once for the suite; a shape that
// cannot be made skips, saying why.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/BackupManager.h"
#include "app/CompareService.h"
#include "app/DocumentTestFiles.h"
#include "app/ReportFile.h"
#include "app/ValidationReportFile.h"
#include "core/ImgBuilder.h"
#include "core/ImgExtractor.h"
#include "core/linux/OtherSpellingRefusals.h"
#include "fs/NameCase.h"
#include "fs/SameFile.h"
#include "support/FileText.h"
#include "support/OverlayMount.h"
#include "support/StagedEntry.h"

namespace zedireve::app {
namespace {

using namespace doctest;
using test::Bytes;

constexpr std::uint64_t S = test::kRawSector;

// The archive a.img's entries are named like the other spellings, and
// N.DFF like no file there.
test::RawImg archive_layout() {
    test::RawImg img;
    img.entry("A.img", 1, test::pattern_bytes(S, 1))
        .entry("S.DFF", 2, test::pattern_bytes(S, 2))
        .entry("B.DFF", 3, test::pattern_bytes(S, 3))
        .entry("N.DFF", 4, test::pattern_bytes(S, 4));
    return img;
}
const Bytes kStaged = test::pattern_bytes(100, 5);  // s.dff, staged
const Bytes kOther = test::pattern_bytes(200, 6);   // b.dff, no input of anything

constexpr const char* kMayBeOtherExtraction =
    "Extraction target may be an existing file: the disk cannot tell the two names apart, so it was not written. "
    "Export to another folder or under another name.";

// What one writer says when it writes `name` in `folder`, the overlay
// holding a.img, s.dff (staged) and b.dff: its message, "" when it wrote.
using Writer = std::function<std::string(const stdfs::path& folder, const std::string& name)>;

std::string said(const fs::Result<void>& r) { return r.is_ok() ? std::string() : r.error->message; }

core::ExtractionItem item_named(const std::string& name) {
    const std::array<std::string, 4> names{"A.img", "S.DFF", "B.DFF", "N.DFF"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return {name, false, {}, (i + 1) * S, S};
    return {name, false, {}, S, S};
}

// Export all (and a batch export) with s.dff staged: one item's end.
std::string export_all(const stdfs::path& folder, const std::string& name, bool overwrite) {
    core::ExtractionOptions options;
    options.overwrite = overwrite;
    options.staged_sources = {folder / "s.dff"};
    const fs::Result<core::ExtractionResult> r =
        core::ImgExtractor::extract_items(folder / "a.img", {item_named(name)}, folder, options);
    if (!r.is_ok()) return "run failed: " + r.error->message;
    if (!r.value->failures.empty()) return r.value->failures.front().message;
    return r.value->extracted == 1 ? std::string() : "not extracted";
}

// One writer, and what it says of the other spelling of the archive, of
// the staged source and of the unrelated file.
struct Row {
    const char* writer;
    Writer write;
    std::array<const char*, 3> onto;  // A.img, S.DFF, B.DFF; nullptr: not asked
};

const std::vector<Row>& rows() {
    using namespace core::refusals;
    constexpr const char* kRestore = BackupManager::kRestoreTargetMayBeOtherMessage;
    constexpr const char* kReport = kReportTargetMayBeOtherMessage;
    constexpr const char* kNew = kNewArchiveMayBeOtherMessage;
    static const std::vector<Row> all{
        // One entry knows no staged source: a doubt it may not replace.
        {"extract one entry",
         [](const stdfs::path& folder, const std::string& name) {
             core::ImgEntry entry;
             entry.name = name;
             entry.offset_sectors = static_cast<std::uint32_t>(item_named(name).offset_bytes / S);
             entry.streaming_size = 1;
             return said(core::ImgExtractor::extract_entry_to_file(folder / "a.img", entry, folder / name, false));
         },
         {kMayBeArchive, kMayBeOtherExtraction, kMayBeOtherExtraction}},
        {"export all", [](const stdfs::path& folder, const std::string& name) { return export_all(folder, name, false); },
         {kMayBeArchive, kMayBeStaged, kMayBeOtherExtraction}},
        // A rebuild replaces its output as asked: only its inputs are kept.
        {"rebuild output",
         [](const stdfs::path& folder, const std::string& name) {
             core::BuildEntrySpec kept;
             kept.name = "A.img";
             kept.source_offset = S;
             kept.original_streaming_size = 1;
             kept.keep_size_fields = true;
             const core::RebuildPlan plan{folder / "a.img", {kept, test::staged("S.DFF", folder / "s.dff")}};
             const fs::Result<core::BuildResult> built = core::ImgBuilder::build_to_file(plan, folder / name, {});
             return built.is_ok() ? std::string() : built.error->message;
         },
         {kMayBeRebuildInput, kMayBeRebuildInput, nullptr}},
        {"restore",
         [](const stdfs::path& folder, const std::string& name) {
             const test::ScratchDir backups;
             BackupManager manager(backups.path);
             const fs::Result<BackupRecord> record = manager.create_backup(folder / "a.img", BackupKind::Manual, "test");
             if (!record.is_ok()) return "no backup: " + record.error->message;
             return said(manager.restore_backup(*record.value, folder / name));
         },
         {kRestore, kRestore, kRestore}},
        {"validation report",
         [](const stdfs::path& folder, const std::string& name) {
             return said(export_validation_report(core::ValidationReport{}, folder / "a.img", folder / name));
         },
         {kReport, kReport, kReport}},
        {"comparison report",
         [](const stdfs::path& folder, const std::string& name) {
             core::ArchiveComparisonResult comparison;
             comparison.archive_a = comparison.archive_b = folder / "a.img";
             return said(CompareService::export_report_json(comparison, folder / name));
         },
         {kReport, kReport, kReport}},
        {"new archive",
         [](const stdfs::path& folder, const std::string& name) {
             const fs::Result<ArchiveDocument> made = ArchiveDocument::create_new(folder / name, nullptr, {});
             return made.is_ok() ? std::string() : made.error->message;
         },
         {kNew, kNew, kNew}},
    };
    return all;
}

class OtherSpellingUnderOverlay : public ::testing::TestWithParam<test::OverlayMount::Disk> {
protected:
    static void SetUpTestSuite() {
        ntfs_ = std::make_unique<test::OverlayMount>(test::OverlayMount::Disk::Ntfs);
        exfat_ = std::make_unique<test::OverlayMount>(test::OverlayMount::Disk::Exfat);
    }
    static void TearDownTestSuite() {
        ntfs_.reset();
        exfat_.reset();
    }
    void SetUp() override {
        if (!overlay().mounted()) GTEST_SKIP() << overlay().skip_reason();
        const stdfs::path folder = overlay().root();
        for (const auto& entry : stdfs::directory_iterator(folder)) stdfs::remove_all(entry.path());
        test::write_raw_img(folder / "a.img", archive_layout());
        write_bytes(folder / "s.dff", kStaged);
        write_bytes(folder / "b.dff", kOther);
    }

    static test::OverlayMount& overlay() {
        return GetParam() == test::OverlayMount::Disk::Ntfs ? *ntfs_ : *exfat_;
    }

    // After a remount, the disk holds the three files as written (b.dff as
    // `other`), and where `names` are given, those names only, in lower
    // case (lowntfs-3g with ignore_case makes new names so; exFAT may keep
    // the spelling a rename over a file gave).
    static void expect_on_disk(const Bytes& other, const std::set<std::string>& names) {
        ASSERT_TRUE(overlay().remount()) << overlay().skip_reason();
        if (!names.empty()) {
            std::set<std::string> lower;
            for (const std::string& name : test::names_in(overlay().upper())) lower.insert(fs::wide_fold(name));
            EXPECT_EQ(lower, names);
        }
        EXPECT_EQ(read_bytes(overlay().upper() / "a.img"), test::raw_img_bytes(archive_layout()));
        EXPECT_EQ(read_bytes(overlay().upper() / "s.dff"), kStaged);
        EXPECT_EQ(read_bytes(overlay().upper() / "b.dff"), other);
    }

private:
    static inline std::unique_ptr<test::OverlayMount> ntfs_;
    static inline std::unique_ptr<test::OverlayMount> exfat_;
};

// Each writer onto A.img, S.DFF and B.DFF with overwrite off: refused, the
// refusal naming the doubt; then one export onto N.DFF is written.
TEST_P(OtherSpellingUnderOverlay, EveryWriterRefusesTheOtherSpelling) {
    const stdfs::path folder = overlay().root();
    ASSERT_FALSE(stdfs::exists(folder / "A.img")) << "the overlay shows A.img: not the shape under test";
    // A tab's or a restore's question: one file or a doubt, never two.
    EXPECT_EQ(fs::same_file(folder / "A.img", folder / "a.img"), fs::Sameness::Unknown);
    const std::array<std::string, 3> targets{"A.img", "S.DFF", "B.DFF"};
    for (const Row& row : rows()) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            if (row.onto[t] == nullptr) continue;
            SCOPED_TRACE(std::string(row.writer) + " onto " + targets[t]);
            EXPECT_EQ(row.write(folder, targets[t]), row.onto[t]);
        }
    }
    EXPECT_EQ(export_all(folder, "N.DFF", false), "");
    expect_on_disk(kOther, {"a.img", "s.dff", "b.dff", "n.dff"});
}

// With overwrite on, Export all still keeps the archive and the staged
// source, and replaces the unrelated file, as the user allowed.
TEST_P(OtherSpellingUnderOverlay, OverwriteReplacesOnlyWhatItMay) {
    using namespace core::refusals;
    const stdfs::path folder = overlay().root();
    EXPECT_EQ(export_all(folder, "A.img", true), kMayBeArchive);
    EXPECT_EQ(export_all(folder, "S.DFF", true), kMayBeStaged);
    EXPECT_EQ(export_all(folder, "B.DFF", true), "");
    expect_on_disk(test::pattern_bytes(S, 3), {"a.img", "s.dff", "b.dff"});
}

INSTANTIATE_TEST_SUITE_P(, OtherSpellingUnderOverlay,
                         ::testing::Values(test::OverlayMount::Disk::Ntfs, test::OverlayMount::Disk::Exfat),
                         [](const ::testing::TestParamInfo<test::OverlayMount::Disk>& info) -> std::string {
                             return info.param == test::OverlayMount::Disk::Ntfs ? "LowntfsIgnoreCase" : "ExfatFuse";
                         });

}  // namespace
}  // namespace zedireve::app
