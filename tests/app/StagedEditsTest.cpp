/*
 * Tests staged edits of an opened archive: import, replace, rename and delete change the
 * document's entry list without writing the archive, and each change that alters the list adds one
 * history step that undo and redo replay. A Fixture writes a small archive of the given names into
 * a scratch folder and opens it, then makes sized input files beside it for the edits to stage.
 * Loaded entries get ids from 1 in archive order; added entries take the next ids. Sizes are
 * counted in 2048-byte sectors, rounded up, and 65,535 sectors (134,215,680 bytes) is the most an
 * entry may hold.
 */
#include <gtest/gtest.h>

#include "DocumentTestFiles.h"
#include "support/ProcFile.h"

namespace zedireve::app {
namespace {

using namespace doctest;

// An opened archive plus a folder for input files; `dir` must stay declared before `doc`, because
// the constructor writes the archive into `dir` while building `doc`.
struct Fixture {
    test::ScratchDir dir;
    ArchiveDocument doc;
    explicit Fixture(const std::vector<std::string>& names)
        : doc(open_doc(write_archive(dir / "a.img", names))) {}
    // Makes a file of `size` bytes at `relative` under the scratch folder, creating its parent
    // folders first, and returns its path.
    stdfs::path file(const std::string& relative, std::uint64_t size = 100) {
        const stdfs::path p = dir / relative;
        stdfs::create_directories(p.parent_path());
        return sized_file(p, size);
    }
};

// The five refusals below come back in the order the files were given, while the two acceptable
// files (empty and max) are still staged.
TEST(StagedEdits, ImportChecksEachFileAndStagesTheRest) {
    Fixture f({"x.dff"});
    stdfs::create_directory(f.dir / "folder.txd");
    // max.txd is exactly 65,535 × 2048 bytes and over.txd one byte more; the last name is 25
    // bytes, above the 23 a VER2 name may hold.
    const std::vector<stdfs::path> files = {
        f.file("empty.txd", 0),
        f.file("max.txd", 134215680),
        f.file("over.txd", 134215681),
        f.dir / "missing.txd",
        f.dir / "folder.txd",
        f.file("trailing.", 5),
        f.file("abcdefghijklmnopqrstu.dff", 5),  // 25 bytes
    };
    const fs::Result<ImportReport> r = f.doc.stage_import(files, DuplicateImportPolicy::Ask);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->added, 2u);
    const std::vector<std::pair<stdfs::path, std::string>> expected = {
        {files[2], "File exceeds VER2 entry maximum (65,535 sectors / 134,215,680 bytes)."},
        {files[3], "File does not exist or is not a regular file."},
        {files[4], "File does not exist or is not a regular file."},
        {files[5], "Filename cannot start/end with whitespace or end with a dot."},
        {files[6], "Filename exceeds 23-byte VER2 null-terminated limit."},
    };
    ASSERT_EQ(r.value->rejected.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.value->rejected[i].path, expected[i].first);
        EXPECT_EQ(r.value->rejected[i].reason, expected[i].second);
    }

    // The archive holds one entry with id 1, so the first added entry sits at index 1 and takes id
    // 2.
    const DocumentEntry& empty = f.doc.entries[1];
    EXPECT_EQ(empty.id, 2u);
    EXPECT_EQ(empty.name, "empty.txd");
    EXPECT_EQ(empty.original_name, "empty.txd");
    EXPECT_FALSE(empty.original_index.has_value());
    EXPECT_EQ(empty.category, core::FileCategory::Txd);
    EXPECT_EQ(empty.streaming_size, 0u);
    EXPECT_EQ(empty.change_state, EntryChangeState::Added);
    EXPECT_TRUE(empty.has_staged_file);
    EXPECT_FALSE(empty.keep_raw_name);
    EXPECT_EQ(empty.raw_name, core::encode_raw_filename("empty.txd"));
    // 134,215,680 / 2048 is exactly 65,535 sectors; an added entry has no place or size in the
    // archive yet, so both read 0.
    const DocumentEntry& max = f.doc.entries[2];
    EXPECT_EQ(max.streaming_size, 65535u);
    EXPECT_EQ(max.staged_size, 134215680u);
    EXPECT_EQ(max.archive_size, 0u);
    EXPECT_EQ(max.offset_bytes, 0u);

    // One import call is one step, however many entries it adds.
    ASSERT_EQ(f.doc.history.entries.size(), 1u);
    EXPECT_EQ(f.doc.history.entries[0].kind, OperationKind::Import);
    EXPECT_EQ(f.doc.history.entries[0].label, "Imported/updated 2 entry(s)");
    // The step holds the two new entries, nothing of the list before.
    const StepChanges& changes = f.doc.history.entries[0].changes;
    EXPECT_EQ(changes.size_before, 1u);
    EXPECT_TRUE(changes.edited.empty());
    EXPECT_TRUE(changes.removed.empty());
    ASSERT_EQ(changes.appended.size(), 2u);
    EXPECT_EQ(changes.appended[1], f.doc.entries[2]);

    // Nothing staged: no step.
    EXPECT_TRUE(f.doc.stage_import({}, DuplicateImportPolicy::Ask).is_ok());
    // A call that stages nothing, whether it is given no files or only refused ones, adds no step.
    f.doc.stage_import({f.dir / "missing.txd"}, DuplicateImportPolicy::Ask);
    EXPECT_EQ(f.doc.history.entries.size(), 1u);
}

// The archive's abc.dff is matched case-insensitively by ABC.DFF; Ask reports a conflict and
// changes nothing, Skip counts it as skipped, and neither adds a step.
TEST(StagedEdits, DuplicatePoliciesAgainstAnActiveEntry) {
    struct Case {
        DuplicateImportPolicy policy;
        std::uint64_t added, replaced, renamed, skipped, conflicts;
        std::vector<std::string> names;
        EntryChangeState first_state;
        std::size_t steps;
    };
    // Replace stages the file over the first entry; AutoRename keeps that entry Clean and appends
    // the import under the incoming file's case with a _1 suffix.
    const std::vector<Case> cases = {
        {DuplicateImportPolicy::Ask, 0, 0, 0, 0, 1, {"abc.dff", "b.txd"}, EntryChangeState::Clean, 0},
        {DuplicateImportPolicy::Skip, 0, 0, 0, 1, 0, {"abc.dff", "b.txd"}, EntryChangeState::Clean, 0},
        {DuplicateImportPolicy::Replace, 0, 1, 0, 0, 0, {"abc.dff", "b.txd"}, EntryChangeState::Replaced, 1},
        {DuplicateImportPolicy::AutoRename, 0, 0, 1, 0, 0, {"abc.dff", "b.txd", "ABC_1.DFF"},
         EntryChangeState::Clean, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        Fixture f({"abc.dff", "b.txd"});
        const fs::Result<ImportReport> r = f.doc.stage_import({f.file("in/ABC.DFF")}, c.policy);
        ASSERT_TRUE(r.is_ok());
        EXPECT_EQ(r.value->added, c.added);
        EXPECT_EQ(r.value->replaced, c.replaced);
        EXPECT_EQ(r.value->renamed, c.renamed);
        EXPECT_EQ(r.value->skipped, c.skipped);
        EXPECT_EQ(r.value->conflicts.size(), c.conflicts);
        EXPECT_EQ(names_of(f.doc), c.names);
        EXPECT_EQ(f.doc.entries[0].change_state, c.first_state);
        EXPECT_EQ(f.doc.history.entries.size(), c.steps);
    }
}

// M.TXD matches m.txd, added earlier in the same call, so Replace puts its file on that entry
// instead of adding a second one.
TEST(StagedEdits, ImportMatchesEntriesAddedEarlierInTheSameCall) {
    Fixture f({"x.dff"});
    const stdfs::path first = f.file("one/m.txd", 10);
    const stdfs::path second = f.file("two/M.TXD", 5000);
    const fs::Result<ImportReport> r = f.doc.stage_import({first, second}, DuplicateImportPolicy::Replace);
    // The report counts one add and one replace, and the label counts both.
    EXPECT_EQ(r.value->added, 1u);
    EXPECT_EQ(r.value->replaced, 1u);
    ASSERT_EQ(f.doc.entries.size(), 2u);
    EXPECT_EQ(f.doc.entries[1].name, "m.txd");
    // The entry keeps the first file's name and stays Added, now staging the second file: 5000
    // bytes round up to 3 sectors.
    EXPECT_EQ(f.doc.entries[1].change_state, EntryChangeState::Added);
    EXPECT_EQ(f.doc.entries[1].staged_file, second);
    EXPECT_EQ(f.doc.entries[1].streaming_size, 3u);
    EXPECT_EQ(f.doc.history.entries.back().label, "Imported/updated 2 entry(s)");
}

// A name held only by an entry marked Deleted is free for an import, which then adds x.dff as a
// new entry (id 3).
TEST(StagedEdits, DeletedEntriesNeverBlockAName) {
    Fixture f({"x.dff", "y.dff"});
    ASSERT_EQ(*f.doc.stage_delete({1}).value, 1u);
    const fs::Result<ImportReport> r = f.doc.stage_import({f.file("in/x.dff")}, DuplicateImportPolicy::Ask);
    EXPECT_EQ(r.value->added, 1u);
    EXPECT_EQ(f.doc.entries.back().change_state, EntryChangeState::Added);
    // y.dff is still active, so a suffixed name is offered for it.
    EXPECT_EQ(f.doc.make_unique_auto_name("y.dff"), "y_1.dff");
    // The deleted x.dff does not block a rename, the added one does.
    const fs::Result<void> clash = f.doc.stage_rename(2, "X.DFF");
    ASSERT_FALSE(clash.is_ok());
    EXPECT_EQ(clash.error->message, "Another active entry already has that name (case-insensitive).");
    EXPECT_EQ(clash.error->detail, "x.dff");
    // Deleting an added entry takes it out of the list, so only the marked x.dff is left and the
    // rename goes through.
    ASSERT_EQ(*f.doc.stage_delete({3}).value, 1u);
    EXPECT_TRUE(f.doc.stage_rename(2, "X.DFF").is_ok());
}

// Each case gives the active names, the wanted name and the expected suffixed name; an empty
// expectation means no name of at most 23 bytes could be made.
TEST(StagedEdits, AutomaticNamesStayWithin23Bytes) {
    struct Case {
        std::vector<std::string> active;
        std::string name;
        std::string expected;
    };
    // 19-byte stem plus ".dff" is 23 bytes, so "_1" fits only by cutting the stem to 17; "_10"
    // needs one more byte, cutting it to 16.
    const std::string stem17 = "abcdefghijklmnopq";
    std::vector<std::string> nine = {"abcdefghijklmnopqrs.dff"};
    for (int n = 1; n <= 9; ++n) nine.push_back(stem17 + "_" + std::to_string(n) + ".dff");
    // "s" plus this extension is 21 bytes and "s_1" plus it is 23; once _1 to _9 are taken, "s_10"
    // would be 24 bytes.
    const std::string ext20 = ".abcdefghijklmnopqrs";  // 20 bytes with its dot
    std::vector<std::string> ext20_taken = {"s" + ext20};
    for (int n = 1; n <= 9; ++n) ext20_taken.push_back("s_" + std::to_string(n) + ext20);
    // The last case has no active names, yet "s_1" with a 21-byte extension would be 24 bytes, so
    // the result is empty.
    const std::vector<Case> cases = {
        {{"a.dff", "a_1.dff"}, "a.dff", "a_2.dff"},
        {{"a.dff"}, "A.DFF", "A_1.DFF"},
        {{"abcdefghijklmnopqrs.dff"}, "abcdefghijklmnopqrs.dff", "abcdefghijklmnopq_1.dff"},
        {nine, "abcdefghijklmnopqrs.dff", "abcdefghijklmnop_10.dff"},
        {{"noext"}, "noext", "noext_1"},
        {{".hidden"}, ".hidden", ".hidden_1"},
        {{"s" + ext20}, "s" + ext20, "s_1" + ext20},
        {ext20_taken, "s" + ext20, ""},
        {{}, "s.abcdefghijklmnopqrst", ""},  // 21-byte extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.active);
        const std::string got = f.doc.make_unique_auto_name(c.name);
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(got.size(), 23u);
    }

    // AutoRename on import builds its name from the incoming file's case.
    Fixture f({"s.abcdefghijklmnopqrs"});
    const fs::Result<ImportReport> r =
        f.doc.stage_import({f.file("in/S.ABCDEFGHIJKLMNOPQRS")}, DuplicateImportPolicy::AutoRename);
    EXPECT_EQ(r.value->renamed, 1u);
    EXPECT_EQ(f.doc.entries.back().name, "S_1.ABCDEFGHIJKLMNOPQRS");
    // With no 23-byte name possible the file is rejected with a reason, and since nothing was
    // staged no step is added.
    Fixture g({"s.abcdefghijklmnopqrst"});
    const fs::Result<ImportReport> refused =
        g.doc.stage_import({g.file("in/s.abcdefghijklmnopqrst")}, DuplicateImportPolicy::AutoRename);
    ASSERT_EQ(refused.value->rejected.size(), 1u);
    EXPECT_EQ(refused.value->rejected[0].reason, "Unable to generate a unique <=23-byte name.");
    EXPECT_TRUE(g.doc.history.entries.empty());
}

TEST(StagedEdits, RenameStatesAndRefusals) {
    Fixture f({"abc.dff", "other.txd"});
    // Same bytes: success, no step.
    ASSERT_TRUE(f.doc.stage_rename(1, "abc.dff").is_ok());
    EXPECT_TRUE(f.doc.history.entries.empty());
    // Case only: a real rename.
    ASSERT_TRUE(f.doc.stage_rename(1, "ABC.dff").is_ok());
    const DocumentEntry& e = f.doc.entries[0];
    EXPECT_EQ(e.change_state, EntryChangeState::Renamed);
    EXPECT_FALSE(e.keep_raw_name);
    EXPECT_EQ(e.raw_name, core::encode_raw_filename("ABC.dff"));
    EXPECT_EQ(f.doc.history.entries.back().label, "Renamed abc.dff -> ABC.dff");
    // A new extension changes the kind.
    ASSERT_TRUE(f.doc.stage_rename(1, "abc.TXD").is_ok());
    EXPECT_EQ(e.extension, ".txd");
    EXPECT_EQ(e.category, core::FileCategory::Txd);
    // Back with another case: still Renamed; back exactly: Clean with the encoded field.
    ASSERT_TRUE(f.doc.stage_rename(1, "Abc.dff").is_ok());
    EXPECT_EQ(e.change_state, EntryChangeState::Renamed);
    ASSERT_TRUE(f.doc.stage_rename(1, "abc.dff").is_ok());
    EXPECT_EQ(e.change_state, EntryChangeState::Clean);
    EXPECT_TRUE(e.keep_raw_name);
    // Four steps: ABC.dff, abc.TXD, Abc.dff and abc.dff; the same-bytes rename added none.
    EXPECT_EQ(f.doc.history.entries.size(), 4u);

    struct Refusal {
        std::uint64_t id;
        std::string name;
        std::string message;
        std::string detail;
    };
    // The third refusal pairs an unknown id with an empty name and gets the name error, so names
    // are checked before the target is looked up.
    const std::vector<Refusal> refusals = {
        {1, "bad/name.dff", "Invalid filename.", "Filename contains path or Windows-forbidden characters."},
        {99, "fine.dff", "Target entry is missing or deleted.", ""},
        {99, "", "Invalid filename.", "Filename cannot be empty."},  // name rules come first
        {1, "OTHER.TXD", "Another active entry already has that name (case-insensitive).", "other.txd"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const fs::Result<void> got = f.doc.stage_rename(r.id, r.name);
        ASSERT_FALSE(got.is_ok());
        EXPECT_EQ(got.error->message, r.message);
        EXPECT_EQ(got.error->detail, r.detail);
    }
    // None of the refusals added a step.
    EXPECT_EQ(f.doc.history.entries.size(), 4u);
}

TEST(StagedEdits, RenameWithinDuplicateNamesOfTheArchive) {
    // Two loaded entries share a name: renaming either away frees it for the other.
    Fixture f({"dup.dff", "DUP.dff", "z.dff"});
    EXPECT_FALSE(f.doc.stage_rename(3, "dup.dff").is_ok());
    ASSERT_TRUE(f.doc.stage_rename(1, "one.dff").is_ok());
    EXPECT_FALSE(f.doc.stage_rename(3, "Dup.dff").is_ok());
    ASSERT_TRUE(f.doc.stage_rename(2, "Dup.dff").is_ok());  // its own name, other case
    ASSERT_TRUE(f.doc.stage_rename(2, "two.dff").is_ok());
    EXPECT_TRUE(f.doc.stage_rename(3, "dup.dff").is_ok());
}

// Replace keeps the entry's name and place; 4097 bytes round up to 3 sectors, and the entry's
// archive size reads 0 while a file is staged.
TEST(StagedEdits, ReplaceStagesTheFileAndKeepsNameAndPlace) {
    Fixture f({"a.dff", "b.dff"});
    const stdfs::path file = f.file("in/new.bin", 4097);
    ASSERT_TRUE(f.doc.stage_replace(2, file).is_ok());
    const DocumentEntry& e = f.doc.entries[1];
    EXPECT_EQ(e.name, "b.dff");
    EXPECT_EQ(e.change_state, EntryChangeState::Replaced);
    EXPECT_EQ(e.staged_size, 4097u);
    EXPECT_EQ(e.streaming_size, 3u);
    EXPECT_EQ(e.archive_size, 0u);
    EXPECT_FALSE(e.keep_raw_name);
    EXPECT_EQ(e.offset_bytes, f.doc.archive.data.entries[1].offset_sectors * 2048ull);  // never edited
    EXPECT_EQ(f.doc.history.entries.back().kind, OperationKind::Replace);
    EXPECT_EQ(f.doc.history.entries.back().label, "Replaced b.dff with new.bin");

    // After this delete, id 1 is marked Deleted and counts as missing, as does the unknown id 42.
    ASSERT_EQ(*f.doc.stage_delete({1}).value, 1u);
    struct Refusal {
        std::uint64_t id;
        stdfs::path file;
        std::string message;
        std::string detail;
    };
    // A folder counts as not existing, and the detail carries the file's path; the last file is
    // one byte over 65,535 sectors.
    const std::vector<Refusal> refusals = {
        {1, file, "Target entry is missing or deleted.", ""},
        {42, file, "Target entry is missing or deleted.", ""},
        {2, f.dir / "missing.bin", "Replacement file does not exist.", platform::to_utf8(f.dir / "missing.bin")},
        {2, f.dir / "in", "Replacement file does not exist.", platform::to_utf8(f.dir / "in")},
        {2, f.file("big.bin", 134215681), "Replacement file exceeds VER2 entry maximum (65,535 sectors).", ""},
    };
    for (const Refusal& r : refusals) {
        const fs::Result<void> got = f.doc.stage_replace(r.id, r.file);
        ASSERT_FALSE(got.is_ok());
        EXPECT_EQ(got.error->message, r.message);
        EXPECT_EQ(got.error->detail, r.detail);
    }
    // Two steps, the replace and the delete; the refusals added none.
    EXPECT_EQ(f.doc.history.entries.size(), 2u);
}

// A file that gives its size as 0 but holds bytes (/proc) would be stored
// empty by a rebuild that copies as many bytes as the size says: an import
// and a replacement refuse it, and an empty file still stages.
TEST(StagedEdits, AFileWhoseSizeReadsZeroButHoldsBytesIsRefused) {
    // Skipped where the system offers no file whose size reads 0 while it holds bytes.
    const std::optional<test::SizedZeroFile> proc = test::sized_zero_file_with_bytes();
    if (!proc) GTEST_SKIP() << test::kNoSizedZeroFileReason;
    Fixture f({"a.dff"});
    const stdfs::path link = f.dir / "version.txt";  // an entry name the import takes
    stdfs::create_symlink(proc->path, link);
    const std::string refusal =
        "File gives its size as 0 bytes but holds data (a system file such as those in /proc); copy it to an "
        "ordinary file to store it.";

    // The empty file is staged while the link is refused, so a true empty file is told apart from
    // one whose size only reads 0.
    const fs::Result<ImportReport> imported =
        f.doc.stage_import({link, f.file("empty.txd", 0)}, DuplicateImportPolicy::Ask);
    ASSERT_TRUE(imported.is_ok());
    EXPECT_EQ(imported.value->added, 1u);
    ASSERT_EQ(imported.value->rejected.size(), 1u);
    EXPECT_EQ(imported.value->rejected[0].path, link);
    EXPECT_EQ(imported.value->rejected[0].reason, refusal);

    const fs::Result<void> replaced = f.doc.stage_replace(1, link);
    ASSERT_FALSE(replaced.is_ok());
    EXPECT_EQ(replaced.error->message, refusal);
    EXPECT_EQ(replaced.error->detail, platform::to_utf8(link));
    EXPECT_EQ(f.doc.entries[0].change_state, EntryChangeState::Clean);
    // The one step is the import of the empty file; the refused replacement leaves the entry Clean
    // and adds none.
    EXPECT_EQ(f.doc.history.entries.size(), 1u);
}

// A commit reads each staged file as it is when it builds: the entries are
// sized again to that, without a step, and keep their sizes where the commit
// will refuse the file.
TEST(StagedEdits, RefreshSizesStagedFilesAsACommitWouldStoreThemNow) {
    Fixture f({"a.dff", "b.dff"});
    struct Case {
        std::string name;
        std::uint64_t staged;               // bytes when staged
        std::optional<std::uint64_t> now;   // bytes now; none: removed
        std::uint64_t size;                 // entry's sizes after the refresh
        std::uint16_t sectors;
    };
    // Sectors round up: 318 × 2048 − 7 is still 318 sectors and 10 bytes is 1. A removed file and
    // one now over 65,535 sectors keep the sizes they were staged with.
    const std::vector<Case> cases = {
        {"grown.txd", 133 * 2048, 318 * 2048 - 7, 318 * 2048 - 7, 318},
        {"shrunk.txd", 5000, 10, 10, 1},
        {"emptied.txd", 700, 0, 0, 0},
        {"unchanged.txd", 4096, 4096, 4096, 2},
        {"removed.txd", 3000, std::nullopt, 3000, 2},
        {"too_big.txd", 2048, 134215681, 2048, 1},
    };
    std::vector<stdfs::path> files;
    for (const Case& c : cases) files.push_back(f.file("in/" + c.name, c.staged));
    ASSERT_EQ(f.doc.stage_import(files, DuplicateImportPolicy::Ask).value->added, cases.size());
    // A loaded entry replaced by a file that grows too.
    const stdfs::path replacement = f.file("in/replacement.bin", 100);
    ASSERT_TRUE(f.doc.stage_replace(2, replacement).is_ok());
    const std::vector<DocumentEntry> staged = f.doc.entries;
    const std::size_t steps = f.doc.history.entries.size();
    // Without any change on disk, the refresh reports false and leaves every entry as it was.
    EXPECT_FALSE(f.doc.refresh_staged_sizes());  // nothing changed on disk
    EXPECT_EQ(f.doc.entries, staged);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].now)
            sized_file(files[i], *cases[i].now);
        else
            stdfs::remove(files[i]);
    }
    // The replaced loaded entry grows from 100 to 2049 bytes, which is 2 sectors.
    sized_file(replacement, 2049);
    EXPECT_TRUE(f.doc.refresh_staged_sizes());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Imported entries follow the two loaded ones, hence index 2 + i.
        const DocumentEntry& e = f.doc.entries[2 + i];
        EXPECT_EQ(e.staged_size, cases[i].size);
        EXPECT_EQ(e.streaming_size, cases[i].sectors);
        // Only the two size fields may differ from the staged copy; the rest of the entry must be
        // equal.
        DocumentEntry others = e;  // nothing else moves
        others.staged_size = staged[2 + i].staged_size;
        others.streaming_size = staged[2 + i].streaming_size;
        EXPECT_EQ(others, staged[2 + i]);
    }
    EXPECT_EQ(f.doc.entries[1].staged_size, 2049u);
    EXPECT_EQ(f.doc.entries[1].streaming_size, 2u);
    EXPECT_EQ(f.doc.entries[1].change_state, EntryChangeState::Replaced);
    EXPECT_EQ(f.doc.entries[0], staged[0]);
    // The refresh adds no step and moves no cursor, and a second refresh finds nothing new.
    EXPECT_EQ(f.doc.history.entries.size(), steps);
    EXPECT_EQ(f.doc.history.cursor, steps);
    EXPECT_FALSE(f.doc.refresh_staged_sizes());
    // The steps still apply to the list.
    EXPECT_TRUE(f.doc.undo());
    EXPECT_FALSE(f.doc.entries[1].has_staged_file);
    EXPECT_EQ(f.doc.entries[1].change_state, EntryChangeState::Clean);
}

TEST(StagedEdits, DeleteMarksLoadedAndRemovesAddedEntries) {
    Fixture f({"a.dff", "b.dff"});
    f.doc.stage_import({f.file("in/c.txd"), f.file("in/d.txd")}, DuplicateImportPolicy::Ask);
    // Id 1 is loaded and gets marked, id 3 is the added c.txd and is removed; the repeated 3 and
    // unknown 777 are ignored, so the count is 2.
    const fs::Result<std::uint64_t> r = f.doc.stage_delete({1, 3, 3, 777});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r.value, 2u);
    EXPECT_EQ(names_of(f.doc), (std::vector<std::string>{"a.dff", "b.dff", "d.txd"}));
    EXPECT_EQ(f.doc.entries[0].change_state, EntryChangeState::Deleted);
    EXPECT_EQ(f.doc.history.entries.back().label, "Marked 2 entries for deletion");
    // Already deleted or unknown: 0, no step.
    EXPECT_EQ(*f.doc.stage_delete({1, 3}).value, 0u);
    EXPECT_EQ(*f.doc.stage_delete({}).value, 0u);
    // The import and the first delete are the only steps.
    EXPECT_EQ(f.doc.history.entries.size(), 2u);
    // The removed name is free again, the marked one too.
    EXPECT_EQ(f.doc.stage_import({f.file("again/c.txd"), f.file("again/a.dff")}, DuplicateImportPolicy::Ask)
                  .value->added,
              2u);
    // One entry: the singular, as the delete dialog words it.
    ASSERT_EQ(*f.doc.stage_delete({2}).value, 1u);
    EXPECT_EQ(f.doc.history.entries.back().label, "Marked 1 entry for deletion");
}

// Undo and redo swap whole entry lists back and forth, while next_entry_id only grows, so an id is
// never handed out twice.
TEST(OperationHistory, UndoRedoRestoreTheListsAndKeepIds) {
    Fixture f({"a.dff", "b.dff"});
    EXPECT_FALSE(f.doc.undo());
    EXPECT_FALSE(f.doc.redo());

    f.doc.stage_import({f.file("in/c.txd"), f.file("in/d.txd")}, DuplicateImportPolicy::Ask);
    ASSERT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    ASSERT_TRUE(f.doc.undo());
    EXPECT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2}));
    // Undo of the import does not take back ids 3 and 4.
    EXPECT_EQ(f.doc.next_entry_id, 5u);
    ASSERT_TRUE(f.doc.redo());
    EXPECT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.doc.entries[3].staged_file, f.dir / "in/d.txd");
    EXPECT_EQ(f.doc.next_entry_id, 5u);

    // Undo of a delete brings back a removed added entry and a marked one.
    f.doc.stage_delete({1, 3});
    ASSERT_TRUE(f.doc.undo());
    EXPECT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.doc.entries[0].change_state, EntryChangeState::Clean);

    // An import after an undone import gets fresh ids.
    ASSERT_TRUE(f.doc.undo());
    f.doc.stage_import({f.file("in/e.txd")}, DuplicateImportPolicy::Ask);
    EXPECT_EQ(ids_of(f.doc), (std::vector<std::uint64_t>{1, 2, 5}));
    EXPECT_FALSE(f.doc.redo());

    // The name index follows undo and redo.
    EXPECT_EQ(f.doc.make_unique_auto_name("e.txd"), "e_1.txd");
    f.doc.undo();
    EXPECT_EQ(f.doc.make_unique_auto_name("e.txd"), "e_1.txd");
    EXPECT_TRUE(f.doc.stage_rename(1, "e.txd").is_ok());
}

TEST(OperationHistory, NewStepDropsTheRedoTail) {
    Fixture f({"a.dff"});
    // Five renames give five steps; two undos put the cursor at 3 with the third name in place.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(f.doc.stage_rename(1, "n" + std::to_string(i) + ".dff").is_ok());
    f.doc.undo();
    f.doc.undo();
    EXPECT_EQ(f.doc.history.cursor, 3u);
    EXPECT_EQ(f.doc.entries[0].name, "n3.dff");
    // A new step after an undo drops the two undone steps, so the history ends at four with
    // nothing to redo.
    ASSERT_TRUE(f.doc.stage_rename(1, "x.dff").is_ok());
    EXPECT_EQ(f.doc.history.entries.size(), 4u);
    EXPECT_EQ(f.doc.history.cursor, 4u);
    EXPECT_FALSE(f.doc.redo());
    EXPECT_EQ(f.doc.history.entries.back().label, "Renamed n3.dff -> x.dff");

    f.doc.undo();
    // Discarding pending changes clears the whole history, undone steps included.
    f.doc.discard_pending_changes();
    EXPECT_TRUE(f.doc.history.entries.empty());
    EXPECT_EQ(f.doc.history.cursor, 0u);
    EXPECT_FALSE(f.doc.undo());
}

TEST(OperationHistory, Labels) {
    // Values outside the named enumerators are labelled "Unknown".
    const std::vector<std::pair<OperationKind, std::string>> kinds = {
        {OperationKind::Import, "Import"}, {OperationKind::Replace, "Replace"},
        {OperationKind::Delete, "Delete"}, {OperationKind::Rename, "Rename"},
        {static_cast<OperationKind>(4), "Unknown"}};
    for (const auto& [k, label] : kinds) EXPECT_EQ(operation_kind_label(k), label);
    const std::vector<std::pair<EntryChangeState, std::string>> states = {
        {EntryChangeState::Clean, "Clean"},       {EntryChangeState::Added, "Added"},
        {EntryChangeState::Replaced, "Replaced"}, {EntryChangeState::Renamed, "Renamed"},
        {EntryChangeState::Deleted, "Deleted"},   {static_cast<EntryChangeState>(5), "Unknown"}};
    for (const auto& [s, label] : states) EXPECT_EQ(change_state_label(s), label);
}

}  // namespace
}  // namespace zedireve::app
