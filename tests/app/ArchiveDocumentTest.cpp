#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "DocumentTestFiles.h"
#include "app/LeftoverFiles.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/Leftovers.h"
#include "support/Leftovers.h"
#include "support/Processes.h"

namespace zedireve::app {
namespace {

using namespace doctest;

TEST(ArchiveDocument, EntriesMirrorTheDirectoryRecordByRecord) {
    test::ScratchDir dir;
    test::RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(3000, 1));                  // 2 sectors, archive size 0
    img.record("b.txd", 3, 1, 2);                                         // archive size wins
    img.record("zero.col", 5, 0, 0);                                      // no payload
    img.record("far.ipl", 0xFFFFFFFFu, 1);                                // beyond 4 GiB, past the end
    img.record("A.DFF", 1, 2);                                            // duplicate name
    test::RawName odd = test::raw_name_field("odd.txd");
    odd[10] = 'X';                                                        // bytes after the NUL
    img.record(odd, 1, 1);
    img.record(test::raw_name_field("abcdefghijklmnopqrstuvwx"), 1, 1);   // no NUL at all
    img.file_size = 8 * 2048;
    test::write_raw_img(dir / "a.img", img);

    const ArchiveDocument doc = open_doc(dir / "a.img");
    ASSERT_EQ(doc.entries.size(), 7u);
    EXPECT_EQ(doc.next_entry_id, 8u);
    EXPECT_FALSE(doc.has_pending_changes());
    EXPECT_GT(doc.archive.report.error_count, 0u);  // findings never stop the open

    for (std::size_t i = 0; i < doc.entries.size(); ++i) {
        const DocumentEntry& e = doc.entries[i];
        EXPECT_EQ(e.id, i + 1);
        EXPECT_EQ(e.original_index, static_cast<std::uint32_t>(i));
        EXPECT_EQ(e.name, e.original_name);
        EXPECT_EQ(e.raw_name, doc.archive.data.entries[i].raw_name);
        EXPECT_TRUE(e.keep_raw_name);
        EXPECT_EQ(e.change_state, EntryChangeState::Clean);
    }
    EXPECT_EQ(doc.entries[0].size_bytes, 2u * 2048);
    EXPECT_EQ(doc.entries[0].extension, ".dff");
    EXPECT_EQ(doc.entries[0].category, core::FileCategory::Dff);
    EXPECT_EQ(doc.entries[1].size_bytes, 2u * 2048);
    EXPECT_EQ(doc.entries[2].size_bytes, 0u);
    EXPECT_EQ(doc.entries[3].offset_bytes, 0xFFFFFFFFull * 2048);
    EXPECT_NE(doc.entries[0].id, doc.entries[4].id);
    EXPECT_EQ(doc.entries[5].name, "odd.txd");
    EXPECT_EQ(doc.entries[5].raw_name[10], 'X');
    EXPECT_EQ(doc.entries[6].name.size(), 24u);
    EXPECT_EQ(doc.find_by_id(0), nullptr);
    EXPECT_EQ(doc.find_by_id(8), nullptr);
    EXPECT_EQ(doc.find_by_id(3)->name, "zero.col");
}

TEST(ArchiveDocument, EmptyForeignAndShortFilesOpenWithoutEntries) {
    test::ScratchDir dir;
    struct Case {
        const char* name;
        test::Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"zero.img", {'V', 'E', 'R', '2', 0, 0, 0, 0}},
        {"foreign.img", {'V', 'E', 'R', '1', 1, 0, 0, 0, 1, 2, 3}},
        {"short.img", {'V', 'E', 'R'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, c.bytes);
        fs::Result<ArchiveDocument> r = ArchiveDocument::open(dir / c.name, core::ValidationOptions{});
        ASSERT_TRUE(r.is_ok());
        EXPECT_TRUE(r.value->entries.empty());
        EXPECT_EQ(r.value->next_entry_id, 1u);
        EXPECT_FALSE(r.value->has_pending_changes());
        EXPECT_EQ(r.value->archive.data.path, dir / c.name);
    }
    fs::Result<ArchiveDocument> missing = ArchiveDocument::open(dir / "none.img", core::ValidationOptions{});
    ASSERT_FALSE(missing.is_ok());
    EXPECT_FALSE(missing.error->message.empty());
}

TEST(ArchiveDocument, CreateNewReplacesAFileAndLeavesNothingOnFailure) {
    test::ScratchDir dir;
    write_archive(dir / "a.img", {"x.dff", "y.dff"});
    fs::Result<ArchiveDocument> r = ArchiveDocument::create_new(dir / "a.img");
    ASSERT_TRUE(r.is_ok()) << r.error->message;
    EXPECT_TRUE(r.value->entries.empty());
    EXPECT_EQ(r.value->next_entry_id, 1u);
    EXPECT_EQ(stdfs::file_size(dir / "a.img"), 2048u);
    EXPECT_EQ(r.value->archive.report.error_count, 0u);

    fs::Result<ArchiveDocument> failed = ArchiveDocument::create_new(dir / "no" / "such" / "b.img");
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(failed.error->message, kArchiveLockFailedMessage);  // the lock comes first and cannot be made there
    EXPECT_FALSE(stdfs::exists(dir / "no"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 1);
}

TEST(ArchiveDocument, ReloadReplacesEverythingOrNothing) {
    test::ScratchDir dir;
    write_archive(dir / "a.img", {"a.dff", "b.dff", "c.dff"});
    write_bytes(dir / "new.txd", test::pattern_bytes(10, 9));
    ArchiveDocument doc = open_doc(dir / "a.img");
    ASSERT_TRUE(doc.stage_import({dir / "new.txd"}, DuplicateImportPolicy::Ask).is_ok());
    ASSERT_TRUE(doc.stage_rename(1, "z.dff").is_ok());
    doc.undo();

    // A failed reload leaves every part of the document as it was.
    stdfs::rename(dir / "a.img", dir / "moved.img");
    const auto entries_before = names_of(doc);
    const auto ids_before = ids_of(doc);
    const fs::Result<void> failed = doc.reload_from_disk(core::ValidationOptions{});
    ASSERT_FALSE(failed.is_ok());
    EXPECT_EQ(names_of(doc), entries_before);
    EXPECT_EQ(ids_of(doc), ids_before);
    EXPECT_EQ(doc.history.entries.size(), 2u);
    EXPECT_EQ(doc.history.cursor, 1u);
    EXPECT_EQ(doc.next_entry_id, 5u);

    // A successful one shows the new file, clean, ids from 1, no history.
    write_archive(dir / "a.img", {"p.dff", "q.dff"});
    ASSERT_TRUE(doc.reload_from_disk(core::ValidationOptions{}).is_ok());
    EXPECT_EQ(names_of(doc), (std::vector<std::string>{"p.dff", "q.dff"}));
    EXPECT_EQ(ids_of(doc), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(doc.next_entry_id, 3u);
    EXPECT_TRUE(doc.history.entries.empty());
    EXPECT_EQ(doc.history.cursor, 0u);
    EXPECT_FALSE(doc.has_pending_changes());
}

TEST(ArchiveDocument, DiscardGivesLoadedEntriesTheirIdsBack) {
    test::ScratchDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("e" + std::to_string(i) + ".dff");
    write_archive(dir / "a.img", names);
    for (const char* f : {"n1.txd", "n2.txd", "n3.txd"}) write_bytes(dir / f, {1, 2, 3});
    ArchiveDocument doc = open_doc(dir / "a.img");
    ASSERT_EQ(doc.stage_import({dir / "n1.txd", dir / "n2.txd", dir / "n3.txd"}, DuplicateImportPolicy::Ask)
                  .value->added,
              3u);
    ASSERT_EQ(*doc.stage_delete({5}).value, 1u);
    EXPECT_EQ(doc.pending_change_count(), 4u);  // three added, one deleted
    EXPECT_EQ(doc.active_entry_count(), 102u);  // added count, deleted does not
    ASSERT_NE(doc.find_by_id(5), nullptr);      // deleted entries are still found
    doc.undo();

    doc.discard_pending_changes();
    EXPECT_EQ(doc.entries.size(), 100u);
    EXPECT_EQ(doc.entries.front().id, 1u);
    EXPECT_EQ(doc.entries.back().id, 100u);
    EXPECT_EQ(doc.next_entry_id, 101u);
    EXPECT_TRUE(doc.history.entries.empty());
    EXPECT_EQ(doc.pending_change_count(), 0u);
}

// A rebuild or restore copy that holds a whole archive, left by an ended
// writer, is told by what it holds: no tidy removes it, whatever stands at
// the archive's name and whatever empty claims stand beside it, and the next
// clean-up of an open gives it a lasting name (its claim's, when one was
// made since its last write) and says so. One cut short goes, claim or none.
TEST(ArchiveDocument, AWholeCopyOutlivesEveryTidyAndTakesALastingName) {
    const std::string dead = std::to_string(test::ended_process_id());
    enum class AtTheName : std::uint8_t { TheArchive, Nothing, AnotherArchive };
    struct Kind {
        const char* suffix;
        const char* lasting;  // its first lasting name
        const char* note;     // what the open says of it
    };
    for (const Kind kind : {Kind{fs::kRebuildSuffix, "a.kept-rebuild.img", kUnverifiedCopyMovedNote},
                            Kind{fs::kRebuildVerifiedSuffix, "a.kept-rebuild.img", kKeptCopyMovedNote},
                            Kind{fs::kRestoreSuffix, "a.kept-restore.img", kUnverifiedCopyMovedNote},
                            Kind{fs::kRestoreVerifiedSuffix, "a.kept-restore.img", kKeptCopyMovedNote}})
        for (const AtTheName at_the_name : {AtTheName::TheArchive, AtTheName::Nothing, AtTheName::AnotherArchive})
            for (const char* claim : {static_cast<const char*>(nullptr), kind.lasting})
                for (const bool users_file : {false, true}) {
                    SCOPED_TRACE(std::string(kind.suffix) + " at the name: " +
                                 std::to_string(static_cast<int>(at_the_name)) + (claim ? ", claimed" : "") +
                                 (users_file ? ", the user's empty a.kept-rebuild-3.img" : ""));
                    test::ScratchDir dir;
                    const stdfs::path archive = write_archive(dir / "a.img", {"x.dff"});
                    const test::Bytes whole = read_bytes(write_archive(dir / "w.img", {"w.dff", "v.txd"}));
                    stdfs::remove(dir / "w.img");
                    const stdfs::path complete = dir / ("a.img." + dead + ".1" + kind.suffix);
                    const stdfs::path cut = dir / ("a.img." + dead + ".2" + kind.suffix);
                    write_bytes(complete, whole);
                    write_bytes(cut, test::Bytes(whole.begin(), whole.end() - 1));
                    test::age_temporaries(dir.path);
                    if (claim) write_bytes(dir / claim, {});
                    const stdfs::path users = dir / "a.kept-rebuild-3.img";
                    if (users_file) write_bytes(users, {});
                    if (at_the_name == AtTheName::Nothing) stdfs::remove(archive);
                    if (at_the_name == AtTheName::AnotherArchive) write_archive(archive, {"z.dff"});

                    EXPECT_EQ(fs::remove_leftover_temporaries(dir.path, "a.img", {kind.suffix}, holds_whole_archive), 1u);
                    EXPECT_EQ(read_bytes(complete), whole);
                    EXPECT_FALSE(stdfs::exists(cut));

                    std::string note;
                    remove_stale_rebuild_temporaries(archive, &note);
                    const bool takes_users = !claim && users_file && kind.lasting == std::string("a.kept-rebuild.img");
                    const stdfs::path lasting = takes_users ? users : dir / kind.lasting;
                    EXPECT_EQ(note, std::string(kind.note) + platform::to_utf8(lasting) + " (was " +
                                        platform::to_utf8(complete) + ")");
                    EXPECT_FALSE(stdfs::exists(complete));
                    EXPECT_EQ(read_bytes(lasting), whole);
                    if (users_file && !takes_users) {
                        EXPECT_EQ(stdfs::file_size(users), 0u);
                    }
                }
}

// The open says where it moved a whole copy, and whether its writer had
// proven it: only a copy of the verified form is called verified.
TEST(ArchiveDocument, AnOpenSaysWhereAWholeCopyWentAndWhetherItWasVerified) {
    for (const bool verified : {true, false}) {
        SCOPED_TRACE(verified ? "verified" : "not verified");
        test::ScratchDir dir;
        const stdfs::path archive = write_archive(dir / "a.img", {"x.dff"});
        const stdfs::path copy = dir / ("a.img." + std::to_string(test::ended_process_id()) + ".1" +
                                        (verified ? fs::kRebuildVerifiedSuffix : fs::kRebuildSuffix));
        write_bytes(copy, read_bytes(archive));
        test::age_temporaries(dir.path);
        EXPECT_EQ(open_doc(archive).kept_note, std::string(verified ? kKeptCopyMovedNote : kUnverifiedCopyMovedNote) +
                                                   platform::to_utf8(dir / "a.kept-rebuild.img") + " (was " +
                                                   platform::to_utf8(copy) + ")");
        EXPECT_EQ(open_doc(archive).kept_note, "");
        EXPECT_EQ(read_bytes(dir / "a.kept-rebuild.img"), read_bytes(archive));
    }
}

// A whole copy written within the hour may be a writer's that runs where
// its lock does not reach: the open names it and leaves it where it is.
TEST(ArchiveDocument, AWholeCopyWrittenWithinTheHourIsToldAndLeft) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "a.img", {"x.dff"});
    const stdfs::path copy =
        dir / ("a.img." + std::to_string(test::ended_process_id()) + ".1" + fs::kRebuildVerifiedSuffix);
    write_bytes(copy, read_bytes(archive));
    const stdfs::path cut = dir / ("a.img." + std::to_string(test::ended_process_id()) + ".2" + fs::kRebuildSuffix);
    write_bytes(cut, {1, 2});
    const std::string told = std::string(kRecentCopyNote) + platform::to_utf8(copy);
    EXPECT_EQ(open_doc(archive).kept_note, told);
    EXPECT_EQ(open_doc(archive).kept_note, told);
    EXPECT_TRUE(stdfs::exists(copy));
    EXPECT_TRUE(stdfs::exists(cut));
    EXPECT_FALSE(stdfs::exists(dir / "a.kept-rebuild.img"));
}

// This process's id in a temporary's name says it is this process's only
// while a writer of this process holds it: ids repeat (under Wine every
// fresh start has the same). One it did not make is an ended writer's: cut,
// it goes; whole, it takes a lasting name and is told. One it is writing
// stays, closed as a commit's rebuild is between its verification and its
// rename, until it is let go.
TEST(ArchiveDocument, ThisProcesssIdNamesOnlyTheTemporariesItHolds) {
    test::ScratchDir dir;
    const stdfs::path archive = write_archive(dir / "a.img", {"x.dff"});
    const test::Bytes whole = read_bytes(archive);
    const std::string own = std::to_string(test::own_process_id());
    const stdfs::path cut = dir / ("a.img." + own + ".1" + fs::kRebuildSuffix);
    const stdfs::path copy = dir / ("a.img." + own + ".2" + fs::kRebuildVerifiedSuffix);
    write_bytes(cut, {1, 2});
    write_bytes(copy, whole);
    fs::FileOutput out;
    ASSERT_TRUE(out.create(archive, fs::kRebuildVerifiedSuffix, fs::Creation::PrivateCopy));
    ASSERT_TRUE(out.write(whole.data(), whole.size()));
    ASSERT_TRUE(out.close());
    const stdfs::path writing = out.temp_path();
    test::age_temporaries(dir.path);

    EXPECT_EQ(open_doc(archive).kept_note, std::string(kKeptCopyMovedNote) +
                                               platform::to_utf8(dir / "a.kept-rebuild.img") + " (was " +
                                               platform::to_utf8(copy) + ")");
    EXPECT_FALSE(stdfs::exists(cut));
    EXPECT_EQ(read_bytes(dir / "a.kept-rebuild.img"), whole);
    EXPECT_EQ(read_bytes(writing), whole);

    ASSERT_EQ(out.release(), writing);
    EXPECT_EQ(open_doc(archive).kept_note, std::string(kKeptCopyMovedNote) +
                                               platform::to_utf8(dir / "a.kept-rebuild-2.img") + " (was " +
                                               platform::to_utf8(writing) + ")");
}

TEST(ArchiveDocument, OpenRemovesOnlyWhatEndedWritersLeftBesideTheArchive) {
    test::ScratchDir dir;
    write_archive(dir / "a.img", {"x.dff"});
    const long ended = test::ended_process_id();
    ASSERT_GT(ended, 0);
    const std::string dead = std::to_string(ended);
    const std::string live = std::to_string(test::running_process_id());
    const std::string own = std::to_string(test::own_process_id());
    const stdfs::path lock = archive_lock_path(dir / "a.img");
    const std::string lock_name = platform::to_utf8(lock.filename());
    const std::vector<std::string> removed = {
        "a.img." + dead + ".123456.rebuild.tmp",                             // a killed commit
        "a.img." + dead + ".123456.restoretmp",                              // a killed restore
        "a.img." + dead + ".123456.newtmp",                                  // a killed creation
        "a.img." + dead + ".1.rebuild.tmp." + dead + ".2.buildtmp",          // earlier versions nested them
        "a.img." + dead + ".1.restoretmp." + dead + ".2.copytmp",
        "a.img." + own + ".123456.rebuild.tmp",                              // this process's id, not its file
        lock_name,                                                           // a lock nobody holds
    };
    const std::vector<std::string> kept = {
        "a.img." + live + ".123456.rebuild.tmp",                // a commit of a running process
        "a.img." + dead + ".1.rebuild.tmp." + live + ".2.buildtmp",  // ... and nested in a dead one's name
        "a.img." + dead + ".123456.json.tmp",                   // not a form written beside archives
        "a.img." + dead + ".12x.rebuild.tmp",                   // not a tick
        "a.img.7." + dead + ".1.rebuild.tmp",                   // one part too many: another archive's name
        "b.img." + dead + ".1.rebuild.tmp",                     // another archive
        "a.img." + dead + "..rebuild.tmp",                      // no tick
        "a.img.lock",                                           // the user's own files
        "A.IMG.lock",
        "a.img",
    };
    for (const std::string& name : removed)
        if (name != lock_name) write_bytes(dir / name, {1});
    write_bytes(lock, {});
    for (const std::string& name : kept)
        if (name != "a.img") write_bytes(dir / name, {1});
    stdfs::create_directory(dir / ("a.img." + dead + ".9.rebuild.tmp"));  // not a file
    test::age_temporaries(dir.path);
    // Written just now by a writer whose lock does not reach here (another
    // mount of the folder): not yet a leftover.
    const std::string fresh = "a.img." + dead + ".55.rebuild.tmp";
    write_bytes(dir / fresh, {1});

    EXPECT_EQ(remove_stale_rebuild_temporaries(dir / "a.img"), removed.size());
    for (const std::string& name : removed) EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(stdfs::exists(dir / name)) << name;
    EXPECT_TRUE(stdfs::exists(dir / fresh));
    EXPECT_TRUE(stdfs::is_directory(dir / ("a.img." + dead + ".9.rebuild.tmp")));
    stdfs::remove(dir / fresh);

    // A lock somebody holds stays, and so does every temporary beside it
    // while it is held: a writer whose process id means nothing here
    // (another pid namespace, another machine) is at work. No lock file is
    // made where none was.
    const std::string running_elsewhere = "a.img." + dead + ".777.rebuild.tmp";
    write_bytes(dir / running_elsewhere, {1});
    test::age_temporaries(dir.path);
    fs::FileLock held = fs::FileLock::acquire(lock, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.held());
    open_doc(dir / "a.img");
    EXPECT_TRUE(stdfs::exists(lock));
    EXPECT_TRUE(stdfs::exists(dir / running_elsewhere));
    held.release();
    EXPECT_FALSE(stdfs::exists(lock));
    EXPECT_EQ(remove_stale_rebuild_temporaries(dir / "a.img"), 1u);
    EXPECT_FALSE(stdfs::exists(dir / running_elsewhere));
    EXPECT_FALSE(stdfs::exists(lock));
    open_doc(dir / "a.img");
    EXPECT_FALSE(stdfs::exists(lock));

    // A file with bytes at the lock's own name is nobody's lock: it stays,
    // and a commit refuses to take it, naming it.
    write_bytes(lock, {7});
    open_doc(dir / "a.img");
    EXPECT_EQ(read_bytes(lock), test::Bytes{7});
    const fs::Result<fs::FileLock> refused = lock_archive_for_writing(dir / "a.img");
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error->message, kArchiveLockFailedMessage);
    EXPECT_NE(refused.error->detail.find(lock_name), std::string::npos) << refused.error->detail;
    EXPECT_EQ(read_bytes(lock), test::Bytes{7});
}

#ifndef _WIN32
// A lister removes only what it holds. A temporary found unheld, whose writer
// (in another pid namespace) has locked it since, stays when the removal
// comes; a stale probe of an earlier release goes with the next extraction
// into its folder.
TEST(LeftoverFiles, ARemovalAfterTheLookLeavesWhatAWriterHoldsSince) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path temp = dir / ("b.img." + dead + ".5.copytmp");
    write_bytes(temp, {1});
    // Unheld, of an ended process, but written a moment ago: not yet a leftover.
    EXPECT_TRUE(fs::find_leftover_temporaries(dir.path, {".copytmp"}).empty());
    test::set_written_long_ago(temp);
    const std::vector<fs::LeftoverTemporary> found = fs::find_leftover_temporaries(dir.path, {".copytmp"});
    ASSERT_EQ(found.size(), 1u);
    const int writer = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(fs::remove_unheld_file(found[0].path));
    EXPECT_EQ(fs::remove_leftover_temporaries(dir.path, "b.img", {".copytmp"}), 0u);
    EXPECT_TRUE(stdfs::exists(temp));
    ::close(writer);
    EXPECT_TRUE(fs::remove_unheld_file(found[0].path));
    EXPECT_FALSE(stdfs::exists(temp));

    const stdfs::path probe = dir / ("case." + dead + ".77.casetmp");
    const stdfs::path live_probe = dir / ("case." + std::to_string(test::running_process_id()) + ".78.casetmp");
    write_bytes(probe, {});
    write_bytes(live_probe, {});
    test::age_temporaries(dir.path);
    write_archive(dir / "a.img", {"x.dff"});
    const ArchiveDocument doc = open_doc(dir / "a.img");
    core::ExtractionOptions options;
    ASSERT_TRUE(doc.export_all(dir.path, options).is_ok());
    EXPECT_FALSE(stdfs::exists(probe));
    EXPECT_TRUE(stdfs::exists(live_probe));
    EXPECT_TRUE(stdfs::exists(dir / "x.dff"));
}
#endif

}  // namespace
}  // namespace zedireve::app
