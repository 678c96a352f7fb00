#include <gtest/gtest.h>

#include "DocumentTestFiles.h"

// Steps keep only what they changed; these check that undo and redo still
// give back every list exactly, with the name index and the counts in step.
//
// The name index is reached through make_unique_auto_name, which asks it for
// each candidate: make_unique_auto_name("x.dff") is "x_1.dff" exactly when no
// active entry is named x_1.dff. So every name here ends in "_1".

namespace zedireve::app {
namespace {

using namespace doctest;

// A directory-only archive of `count` entries "e<i>_1.dff", one sector each.
stdfs::path write_named_archive(const stdfs::path& p, std::size_t count) {
    test::RawImg img;
    const auto first = static_cast<std::uint32_t>((8 + 32 * count + test::kRawSector - 1) / test::kRawSector);
    for (std::size_t i = 0; i < count; ++i) img.record("e" + std::to_string(i) + "_1.dff", first + i, 1);
    img.file_size = (first + count) * test::kRawSector;
    test::write_raw_img(p, img);
    return p;
}

bool index_holds(const ArchiveDocument& doc, const std::string& name) {
    const std::size_t cut = name.rfind("_1");
    const std::string base = name.substr(0, cut) + name.substr(cut + 2);
    return core::to_ascii_lower(doc.make_unique_auto_name(base)) != core::to_ascii_lower(name);
}

bool same_folded(const std::string& a, const std::string& b) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool list_holds(const ArchiveDocument& doc, const std::string& name) {
    for (const DocumentEntry& e : doc.entries)
        if (e.change_state != EntryChangeState::Deleted && same_folded(e.name, name)) return true;
    return false;
}

// The index agrees with the list on each name, both ways.
void expect_index_matches(const ArchiveDocument& doc, const std::vector<std::string>& names) {
    for (const std::string& name : names) EXPECT_EQ(index_holds(doc, name), list_holds(doc, name)) << name;
}

struct Counts {
    std::uint64_t pending = 0;
    std::uint64_t active = 0;
    bool operator==(const Counts&) const = default;
};

// Counted by hand from the list, the document's counts taken apart.
Counts counted(const std::vector<DocumentEntry>& list) {
    Counts c;
    for (const DocumentEntry& e : list) {
        if (e.change_state != EntryChangeState::Clean) ++c.pending;
        if (e.change_state != EntryChangeState::Deleted) ++c.active;
    }
    return c;
}

Counts reported(const ArchiveDocument& doc) {
    EXPECT_EQ(doc.has_pending_changes(), doc.pending_change_count() > 0);
    return Counts{doc.pending_change_count(), doc.active_entry_count()};
}

TEST(OperationHistory, AThousandSingleEntryStepsUndoneGiveBackTheExactList) {
    test::ScratchDir dir;
    constexpr std::size_t kEntries = 2000;
    constexpr std::size_t kSteps = 1000;
    ArchiveDocument doc = open_doc(write_named_archive(dir / "a.img", kEntries));
    const std::vector<stdfs::path> files = {sized_file(dir / "r0.bin", 10), sized_file(dir / "r1.bin", 5000),
                                         sized_file(dir / "r2.bin", 70000)};
    const std::vector<DocumentEntry> original = doc.entries;

    struct Step {
        std::string old_name;  // of the entry, before the step
        std::string new_name;  // the same for a replace
        Counts counts_before;
    };
    std::vector<Step> steps;
    for (std::size_t k = 0; k < kSteps; ++k) {
        const std::uint64_t id = 1 + (k * 7919) % kEntries;  // entries come round again
        Step s{doc.find_by_id(id)->name, "", reported(doc)};
        if (k % 2 == 0) {
            s.new_name = "r" + std::to_string(k) + "_1.dff";
            ASSERT_TRUE(doc.stage_rename(id, s.new_name).is_ok());
        } else {
            s.new_name = s.old_name;
            ASSERT_TRUE(doc.stage_replace(id, files[k % files.size()]).is_ok());
        }
        const StepChanges& changes = doc.history.entries.back().changes;
        ASSERT_EQ(changes.edited.size(), 1u);  // the one entry, nothing of the rest
        EXPECT_TRUE(changes.removed.empty());
        EXPECT_TRUE(changes.appended.empty());
        steps.push_back(s);
    }
    const std::vector<DocumentEntry> done = doc.entries;
    const Counts counts_done = counted(done);
    ASSERT_EQ(doc.history.entries.size(), kSteps);

    for (std::size_t k = kSteps; k-- > 0;) {
        ASSERT_TRUE(doc.undo());
        EXPECT_EQ(reported(doc), steps[k].counts_before) << k;
        expect_index_matches(doc, {steps[k].old_name, steps[k].new_name});
    }
    EXPECT_FALSE(doc.undo());
    EXPECT_EQ(doc.history.cursor, 0u);
    ASSERT_EQ(doc.entries.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        ASSERT_EQ(doc.entries[i], original[i]) << i;
        ASSERT_EQ(doc.entries[i].staged_file.native(), original[i].staged_file.native()) << i;
    }

    for (std::size_t k = 0; k < kSteps; ++k) {
        ASSERT_TRUE(doc.redo());
        const Counts expected = k + 1 < kSteps ? steps[k + 1].counts_before : counts_done;
        EXPECT_EQ(reported(doc), expected) << k;
        expect_index_matches(doc, {steps[k].old_name, steps[k].new_name});
    }
    EXPECT_FALSE(doc.redo());
    EXPECT_EQ(doc.entries, done);
}

// Import (with a replace of a loaded entry and more new entries than the
// index follows one by one), rename, replace of an added entry, deletes of
// many loaded and of added entries, a small import: each undo and redo gives
// back the list of its position; a new step after two undos drops them for good.
TEST(OperationHistory, MixedStepsRoundTripAndANewStepDropsTheRedoTail) {
    test::ScratchDir dir;
    ArchiveDocument doc = open_doc(write_named_archive(dir / "a.img", 150));
    stdfs::create_directories(dir / "in");
    std::vector<stdfs::path> many = {sized_file(dir / "in" / "E3_1.DFF", 3000)};
    for (int i = 0; i < 70; ++i) many.push_back(sized_file(dir / "in" / ("n" + std::to_string(i) + "_1.txd"), 100));
    std::vector<std::string> names;  // every name the steps give or take
    for (int i = 0; i < 150; ++i) names.push_back("e" + std::to_string(i) + "_1.dff");
    for (int i = 0; i < 70; ++i) names.push_back("n" + std::to_string(i) + "_1.txd");
    names.push_back("z_1.col");
    names.push_back("late_1.ipl");

    std::vector<std::vector<DocumentEntry>> lists = {doc.entries};  // the list at each position
    const auto record = [&] { lists.push_back(doc.entries); };

    const fs::Result<ImportReport> imported = doc.stage_import(many, DuplicateImportPolicy::Replace);
    ASSERT_EQ(imported.value->added, 70u);
    ASSERT_EQ(imported.value->replaced, 1u);
    record();
    ASSERT_TRUE(doc.stage_rename(10, "z_1.col").is_ok());
    record();
    const std::uint64_t added_id = doc.entries[151].id;
    ASSERT_TRUE(doc.stage_replace(added_id, many[0]).is_ok());
    record();
    std::vector<std::uint64_t> loaded;  // more than the index follows one by one, the list keeps its size
    for (std::uint64_t id = 1; id <= 150; id += 2) loaded.push_back(id);
    ASSERT_EQ(*doc.stage_delete(loaded).value, loaded.size());
    record();
    std::vector<std::uint64_t> added;  // taken out of the list
    for (std::size_t i = 150; i < 220; i += 3) added.push_back(doc.entries[i].id);
    ASSERT_EQ(*doc.stage_delete(added).value, added.size());
    record();
    ASSERT_EQ(doc.stage_import({sized_file(dir / "late_1.ipl", 1)}, DuplicateImportPolicy::Ask).value->added, 1u);
    record();
    ASSERT_EQ(doc.history.entries.size(), 6u);

    for (std::size_t pos = lists.size() - 1; pos-- > 0;) {
        ASSERT_TRUE(doc.undo());
        EXPECT_EQ(doc.entries, lists[pos]) << pos;
        EXPECT_EQ(reported(doc), counted(lists[pos])) << pos;
        expect_index_matches(doc, names);
    }
    EXPECT_FALSE(doc.undo());
    for (std::size_t pos = 1; pos < lists.size(); ++pos) {
        ASSERT_TRUE(doc.redo());
        EXPECT_EQ(doc.entries, lists[pos]) << pos;
        EXPECT_EQ(reported(doc), counted(lists[pos])) << pos;
        expect_index_matches(doc, names);
    }

    ASSERT_TRUE(doc.undo());
    ASSERT_TRUE(doc.undo());  // back before the delete of added entries
    ASSERT_TRUE(doc.stage_rename(12, "late_1.ipl").is_ok());
    EXPECT_EQ(doc.history.entries.size(), 5u);
    EXPECT_EQ(doc.history.cursor, 5u);
    EXPECT_FALSE(doc.redo());
    EXPECT_EQ(doc.history.entries.back().label, "Renamed e11_1.dff -> late_1.ipl");
    expect_index_matches(doc, names);
    while (doc.undo()) expect_index_matches(doc, names);
    EXPECT_EQ(doc.entries, lists[0]);
    EXPECT_EQ(doc.next_entry_id, 222u);  // ids of undone imports are never given again
}

DocumentEntry entry(std::uint64_t id, const std::string& name,
                    EntryChangeState state = EntryChangeState::Clean) {
    DocumentEntry e;
    e.id = id;
    e.name = name;
    e.change_state = state;
    return e;
}

// The changes between two lists made elsewhere (the list form of push), and
// a list that no longer matches a step.
TEST(OperationHistory, ChangesBetweenAnyTwoListsTurnOneIntoTheOther) {
    const DocumentEntry a = entry(1, "a"), b = entry(2, "b"), c = entry(3, "c"), d = entry(4, "d");
    const DocumentEntry b_renamed = entry(2, "bb", EntryChangeState::Renamed);
    const DocumentEntry c_deleted = entry(3, "c", EntryChangeState::Deleted);
    struct Case {
        const char* what;
        std::vector<DocumentEntry> before, after;
        std::size_t edited, removed, appended;
    };
    const std::vector<Case> cases = {
        {"nothing", {a, b}, {a, b}, 0, 0, 0},
        {"empty to empty", {}, {}, 0, 0, 0},
        {"edits", {a, b, c}, {a, b_renamed, c_deleted}, 2, 0, 0},
        {"first and last out", {a, b, c, d}, {b, c}, 0, 2, 0},
        {"out, edited and appended", {a, b, c}, {b_renamed, d}, 1, 2, 1},
        {"all out, new in", {a, b}, {c, d}, 0, 2, 2},
        {"from empty", {}, {a, b}, 0, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const StepChanges changes = StepChanges::between(k.before, k.after);
        EXPECT_EQ(changes.edited.size(), k.edited);
        EXPECT_EQ(changes.removed.size(), k.removed);
        EXPECT_EQ(changes.appended.size(), k.appended);
        std::vector<DocumentEntry> list = k.before;
        ASSERT_TRUE(changes.apply(list));
        EXPECT_EQ(list, k.after);
        ASSERT_TRUE(changes.revert(list));
        EXPECT_EQ(list, k.before);
        std::vector<DocumentEntry> other = k.before;  // neither list of the step
        other.push_back(entry(99, "z"));
        EXPECT_FALSE(changes.apply(other));
        EXPECT_FALSE(changes.revert(other));
        EXPECT_EQ(other.size(), k.before.size() + 1);
    }

    // A list changed behind the document's back: undo and redo refuse and change nothing.
    test::ScratchDir dir;
    ArchiveDocument doc = open_doc(write_named_archive(dir / "a.img", 3));
    ASSERT_TRUE(doc.stage_rename(2, "x_1.dff").is_ok());
    doc.entries.pop_back();
    const std::vector<DocumentEntry> shortened = doc.entries;
    EXPECT_FALSE(doc.undo());
    EXPECT_EQ(doc.history.cursor, 1u);
    EXPECT_EQ(doc.entries, shortened);
}

}  // namespace
}  // namespace zedireve::app
