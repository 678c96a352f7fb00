/*
 * Tests how an ArchiveDocument with staged edits becomes a rebuild plan, and how its entries are
 * exported. The plan test writes a raw archive of four records, stages a rename, a replacement, a
 * deletion and an import, and checks the one spec per surviving entry. The export tests share
 * ExportFixture, whose three-entry archive gets a staged import as entry 4 and loses entry 2. They
 * check which items are written and in what order, that staged files are exported whole, and that
 * the export is refused once the archive on disk differs from what was read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DocumentTestFiles.h"

namespace zedireve::app {
namespace {

using namespace doctest;

TEST(RebuildPlan, OneSpecPerEntryThatIsNotDeleted) {
    test::ScratchDir dir;
    test::RawImg img;
    test::RawName trailing = test::raw_name_field("clean.dff");
    // A stray byte after the name inside its raw field, so the spec must keep the raw name byte
    // for byte rather than re-encode it.
    trailing[15] = 'Q';
    img.record(trailing, 1, 1);
    img.record("ren.txd", 2, 1, 3);  // archive size kept through a rename
    img.record("rep.col", 5, 1);
    img.record("del.ifp", 6, 1);
    // Seven sectors reach the end of del.ifp, which starts at sector 6 and is one sector long.
    img.file_size = 7 * 2048;
    test::write_raw_img(dir / "a.img", img);
    write_bytes(dir / "rep.bin", test::pattern_bytes(5000, 3));
    write_bytes(dir / "add.dff", test::pattern_bytes(10, 4));

    ArchiveDocument doc = open_doc(dir / "a.img");
    ASSERT_TRUE(doc.stage_rename(2, "renamed.txd").is_ok());
    ASSERT_TRUE(doc.stage_replace(3, dir / "rep.bin").is_ok());
    ASSERT_EQ(*doc.stage_delete({4}).value, 1u);
    ASSERT_EQ(doc.stage_import({dir / "add.dff"}, DuplicateImportPolicy::Ask).value->added, 1u);

    const fs::Result<core::RebuildPlan> plan = doc.make_rebuild_plan();
    ASSERT_TRUE(plan.is_ok());
    EXPECT_EQ(plan.value->source_path, dir / "a.img");
    const std::vector<core::BuildEntrySpec>& s = plan.value->entries;
    // Four specs: clean.dff, the renamed ren.txd, rep.col with its replacement, and the imported
    // add.dff; del.ifp is gone.
    ASSERT_EQ(s.size(), 4u);

    EXPECT_EQ(s[0].name, "clean.dff");
    EXPECT_TRUE(s[0].keep_raw_name);
    EXPECT_EQ(s[0].raw_name, trailing);
    EXPECT_FALSE(s[0].from_external);
    // Offset 1 in sectors, so 1 × 2048 bytes.
    EXPECT_EQ(s[0].source_offset, 2048u);
    EXPECT_EQ(s[0].source_size, 2048u);
    EXPECT_TRUE(s[0].keep_size_fields);

    EXPECT_EQ(s[1].name, "renamed.txd");
    EXPECT_FALSE(s[1].keep_raw_name);
    EXPECT_EQ(s[1].raw_name, core::encode_raw_filename("renamed.txd"));
    EXPECT_EQ(s[1].original_streaming_size, 1u);
    EXPECT_EQ(s[1].original_archive_size, 3u);
    // The kept archive size of 3 sectors, not the streaming size of 1, sets how much is read.
    EXPECT_EQ(s[1].source_size, 3u * 2048);
    EXPECT_TRUE(s[1].keep_size_fields);

    // Replaced and imported entries come from outside files, so they have no source offset, kept
    // size fields or kept raw name.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_TRUE(s[i].from_external);
        EXPECT_FALSE(s[i].keep_size_fields);
        EXPECT_FALSE(s[i].keep_raw_name);
        EXPECT_EQ(s[i].source_offset, 0u);
        EXPECT_EQ(s[i].original_streaming_size, 0u);
    }
    EXPECT_EQ(s[2].name, "rep.col");
    EXPECT_EQ(s[2].external_path, dir / "rep.bin");
    EXPECT_EQ(s[3].external_path, dir / "add.dff");
}

struct ExportFixture {
    test::ScratchDir dir;
    ArchiveDocument doc;
    stdfs::path out;
    ExportFixture() : doc(open_doc(write_archive(dir / "a.img", {"a.dff", "b.dff", "c.dff"}))), out(dir / "out") {
        stdfs::create_directory(out);
        write_bytes(dir / "new.txd", test::pattern_bytes(3000, 9));
        doc.stage_import({dir / "new.txd"}, DuplicateImportPolicy::Ask);
        doc.stage_delete({2});
    }
    // Sorted, so the checks do not depend on the order in which the folder is listed.
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(DocumentExport, ItemsFollowTheListAndStagedFilesExportWhole) {
    ExportFixture f;
    std::vector<std::string> order;
    core::ExtractionOptions options;
    options.progress = [&](std::size_t, std::size_t, std::string_view name) { order.emplace_back(name); };
    // Items follow the document's list, not the request: the duplicate 4, the deleted 2 and the
    // out-of-range 99 drop out, leaving c.dff (3) and then new.txd (4).
    const fs::Result<core::ExtractionResult> some = f.doc.export_entries({4, 3, 2, 4, 99}, f.out, options);
    ASSERT_TRUE(some.is_ok());
    EXPECT_EQ(some.value->requested, 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"c.dff", "new.txd"}));
    EXPECT_EQ(read_bytes(f.out / "new.txd"), test::pattern_bytes(3000, 9));
    EXPECT_EQ(read_bytes(f.out / "c.dff"), test::pattern_bytes(2048, 2));

    // An empty list succeeds with nothing requested.
    const fs::Result<core::ExtractionResult> none = f.doc.export_entries({}, f.out, {});
    ASSERT_TRUE(none.is_ok());
    EXPECT_EQ(none.value->requested, 0u);

    const fs::Result<core::ExtractionResult> all = f.doc.export_all(f.out, {});
    ASSERT_TRUE(all.is_ok());
    EXPECT_EQ(all.value->requested, 3u);
    EXPECT_EQ(f.written(), (std::vector<std::string>{"a.dff", "c.dff", "new.txd"}));

    // A missing target folder fails instead of being created.
    const fs::Result<core::ExtractionResult> missing = f.doc.export_all(f.dir / "nowhere", {});
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.error->message, "Target extraction directory does not exist.");
}

TEST(DocumentExport, RefusesAnArchiveChangedOnDiskSinceItWasRead) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> change;
        const char* found;  // how the export says it changed
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size", [](const stdfs::path& a) {
             // The pause gives the rewrite a later modification time than the one recorded when
             // the archive was read.
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             write_archive(a, {"x.dff", "y.dff", "z.dff"});
         }, "written in place since it was read"},
        {"rewritten in place, same size, modification time set back", [](const stdfs::path& a) {
             const stdfs::file_time_type written = stdfs::last_write_time(a);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             write_archive(a, {"x.dff", "y.dff", "z.dff"});
             // With size and time both as read, the check has to find the rewrite by more than
             // those two.
             stdfs::last_write_time(a, written);
         }, "written in place since it was read"},
        {"replaced by another file", [](const stdfs::path& a) {
             // Written beside it and renamed over it, so the path stays the same but names another
             // file.
             write_archive(a.parent_path() / "other.img", {"a.dff", "b.dff", "c.dff"});
             stdfs::rename(a.parent_path() / "other.img", a);
         }, "replaced by another file since it was read"},
        {"grown", [](const stdfs::path& a) { stdfs::resize_file(a, stdfs::file_size(a) + 2048); },
         "written in place since it was read"},
        {"removed", [](const stdfs::path& a) { stdfs::remove(a); }, "removed or moved away since it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportFixture f;
        // The unchanged archive passes first, so the refusal below comes from the change alone.
        ASSERT_TRUE(f.doc.check_unchanged_on_disk().is_ok());
        c.change(f.dir / "a.img");
        const fs::Result<core::ExtractionResult> r = f.doc.export_entries({1, 4}, f.out, {});
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, kArchiveChangedMessage);
        EXPECT_EQ(r.error->detail, platform::to_utf8(f.dir / "a.img") + ": " + c.found);
        // A refused export writes nothing at all.
        EXPECT_TRUE(f.written().empty());
        // Staged files alone do not read the archive.
        EXPECT_TRUE(f.doc.export_entries({4}, f.out, {}).is_ok());
        // A reload takes the file as it is now.
        if (stdfs::exists(f.dir / "a.img")) {
            // Only when a file is still there to reload; the removed case has none.
            ASSERT_TRUE(f.doc.reload_from_disk({}).is_ok());
            EXPECT_TRUE(f.doc.export_all(f.out, {}).is_ok());
        }
    }
}

}  // namespace
}  // namespace zedireve::app
