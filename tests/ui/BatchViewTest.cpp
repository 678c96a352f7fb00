// The batch workspace's plain decisions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ArchiveDocument.h"
#include "support/RawImgWriter.h"
#include "ui/BatchView.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;

// Tests two decisions of the batch workspace: when the start button is enabled, and which queued
// archives are already open in a tab with unsaved changes. batch_start_enabled is checked against
// a table of the running flag, queue size, operation, export folder text and input count, and
// batch_operation_rewrites is checked for every index from -1 to 5. The second test writes real
// archives, opens three of them as tabs and stages an import into two. find_pending_tab_clash must
// then recognise those two files through a hard link, a symbolic link and a path with a "."
// segment.
TEST(BatchStart, EnabledPerOperation) {
    // One row per combination: dir is the export folder text and inputs the number of chosen input
    // files.
    struct Case { bool running; std::size_t queued; int op; stdfs::path dir; std::size_t inputs; bool enabled; };
    // The rows show that an empty queue or a running batch always disables the button, ExportAll
    // needs non-empty folder text (a single space is enough), and ImportFiles and ReplaceMatching
    // need at least one input.
    const Case cases[] = {
        {false, 1, kBatchOpValidate, "", 0, true},
        {false, 1, kBatchOpBackup, "", 0, true},
        {false, 0, kBatchOpValidate, "/out", 3, false},  // empty queue, whatever the operation
        {false, 0, kBatchOpBackup, "", 0, false},
        {false, 0, kBatchOpExportAll, "/out", 0, false},
        {false, 0, kBatchOpImportFiles, "", 2, false},
        {true, 2, kBatchOpValidate, "", 0, false},       // a batch runs
        {false, 2, kBatchOpExportAll, "", 0, false},     // no export folder text
        {false, 2, kBatchOpExportAll, " ", 0, true},
        {false, 2, kBatchOpExportAll, "/out", 0, true},
        {false, 2, kBatchOpImportFiles, "/out", 0, false},  // no input files
        {false, 2, kBatchOpImportFiles, "", 1, true},
        {false, 2, kBatchOpReplaceMatching, "", 0, false},
        {false, 2, kBatchOpReplaceMatching, "", 4, true},
        {false, 2, 9, "", 0, true},  // outside the combo: no requirement of its own
    };
    for (const Case& c : cases) {
        // Every field goes into the failure message so that a failing row can be told apart from
        // the others.
        EXPECT_EQ(batch_start_enabled(c.running, c.queued, c.op, c.dir, c.inputs), c.enabled)
            << "op " << c.op << " queued " << c.queued << " dir '" << c.dir << "' inputs " << c.inputs
            << " running " << c.running;
    }
    // Only the import and replace operations report that they rewrite archives; every other index
    // in the range must report false.
    for (int op = -1; op <= 5; ++op) {
        EXPECT_EQ(batch_operation_rewrites(op), op == kBatchOpImportFiles || op == kBatchOpReplaceMatching) << op;
    }
}

// Opens an archive with default validation options and moves it into a heap object, so the tab
// vector owns each document.
std::unique_ptr<app::ArchiveDocument> open_doc(const stdfs::path& path) {
    auto opened = app::ArchiveDocument::open(path, core::ValidationOptions{});
    EXPECT_TRUE(opened.is_ok()) << path;
    return std::make_unique<app::ArchiveDocument>(std::move(*opened.value));
}

// A minimal archive with one entry "a.dff" of 100 patterned bytes, enough to open as a tab.
void write_archive(const stdfs::path& path) {
    test::RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(100, 1));
    test::write_raw_img(path, img);
}

TEST(BatchStart, QueuedArchivesOpenWithPendingChangesAreFoundByDeviceAndInode) {
    test::ScratchDir dir;
    for (const char* name : {"a.img", "b.img", "c.img"}) write_archive(dir / name);
    // The hard link shares device and inode with a.img, so it must match a.img's tab even though
    // its name differs.
    stdfs::create_hard_link(dir / "a.img", dir / "a_link.img");
    stdfs::create_symlink(dir / "b.img", dir / "b_sym.img");
    const stdfs::path staged = dir / "new.col";
    // An empty archive file that serves as the import source staged into the tabs.
    test::write_raw_img(staged, test::RawImg{});

    std::vector<std::unique_ptr<app::ArchiveDocument>> tabs;
    for (const char* name : {"a.img", "b.img", "c.img"}) tabs.push_back(open_doc(dir / name));
    // With no staged changes, no queued path clashes, even though a.img and b.img are open.
    EXPECT_EQ(find_pending_tab_clash({dir / "a.img", dir / "b.img"}, tabs), std::nullopt) << "all tabs clean";

    // Staging an import marks tabs a and b as changed; tab c stays clean.
    ASSERT_TRUE(tabs[0]->stage_import({staged}, app::DuplicateImportPolicy::Replace).is_ok());
    ASSERT_TRUE(tabs[1]->stage_import({staged}, app::DuplicateImportPolicy::Replace).is_ok());
    ASSERT_TRUE(tabs[0]->has_pending_changes() && tabs[1]->has_pending_changes());

    // The queue mixes a path that does not exist, the clean c.img, both link forms, the direct
    // a.img and b.img reached through ".", so a and b are each named twice.
    const std::vector<stdfs::path> queue = {dir / "missing.img", dir / "c.img", dir / "a_link.img",
                                         dir / "b_sym.img", dir / "a.img", dir / "." / "b.img"};
    const auto clash = find_pending_tab_clash(queue, tabs);
    ASSERT_TRUE(clash.has_value());
    // The reported path is spelled as in the queue, not as the tab's own path.
    EXPECT_EQ(clash->archive, dir / "a_link.img");  // the first one, as queued
    // a_link.img and a.img count as one tab, b_sym.img and ./b.img as another: 1 + 1 = 2.
    EXPECT_EQ(clash->count, 2u);                   // a and b, each once

    // A clean tab plus a missing file, or an empty queue, gives no clash.
    EXPECT_EQ(find_pending_tab_clash({dir / "c.img", dir / "missing.img"}, tabs), std::nullopt);
    EXPECT_EQ(find_pending_tab_clash({}, tabs), std::nullopt);
}

}  // namespace
}  // namespace zedireve::ui
