#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "fs/FileOutput.h"
#include "fs/Identity.h"
#include "fs/Leftovers.h"
#include "fs/LockFile.h"
#include "support/Leftovers.h"
#include "support/OtherUsers.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

// A temporary that its writer holds, as every writer holds the temporary it
// writes, is in use whatever process id its name carries (a writer in
// another pid namespace); once let go, it is a leftover like the rest.
TEST(Leftovers, ATemporaryItsWriterHoldsIsNotALeftover) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path temp = dir.path / ("b.json." + dead + ".5.json.tmp");
    test::write_file_bytes(temp, {1});
    const int writer = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    test::set_written_long_ago(temp);
    EXPECT_TRUE(find_leftover_temporaries(dir.path, {".json.tmp"}).empty());
    ::close(writer);
    EXPECT_EQ(find_leftover_temporaries(dir.path, {".json.tmp"}).size(), 1u);

    FileOutput out;
    ASSERT_TRUE(out.create(dir.path / "c.json", ".json.tmp", Creation::NewFile));
    EXPECT_TRUE(file_held_by_writer(out.temp_path()));
    ASSERT_TRUE(out.close());
    EXPECT_FALSE(file_held_by_writer(out.temp_path()));
}

// A temporary of a kept copy's form goes only where its writer's test of its
// content says it is not whole: with no test to ask, it stays.
TEST(Leftovers, AKeptCopysFormGoesOnlyWhereItsContentSaysPartial) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path rebuild = dir.path / ("a.img." + dead + ".1" + kRebuildSuffix);
    const stdfs::path restore = dir.path / ("a.img." + dead + ".2" + kRestoreSuffix);
    const stdfs::path other = dir.path / ("a.img." + dead + ".3.newtmp");
    for (const stdfs::path& file : {rebuild, restore, other}) test::write_file_bytes(file, {1});
    test::age_temporaries(dir.path);
    const std::vector<std::string> suffixes = {kRebuildSuffix, kRestoreSuffix, ".newtmp"};

    EXPECT_EQ(find_whole_copies(dir.path, suffixes, {}).size(), 2u);
    EXPECT_EQ(remove_leftover_temporaries(dir.path, "a.img", suffixes), 1u);
    EXPECT_TRUE(stdfs::exists(rebuild));
    EXPECT_TRUE(stdfs::exists(restore));
    EXPECT_FALSE(stdfs::exists(other));
    const HoldsWholeCopy rebuild_whole = [&](const stdfs::path& file) {
        return CopyLook{file == rebuild ? CopyContent::Whole : CopyContent::Cut, {}};
    };
    EXPECT_EQ(remove_leftover_temporaries(dir.path, "a.img", suffixes, rebuild_whole), 1u);
    EXPECT_TRUE(stdfs::exists(rebuild));
    EXPECT_FALSE(stdfs::exists(restore));
}

// What the tidy does with a copy by what its content tells: a whole one
// takes a lasting name, a cut one goes, and one that could not be read to
// tell stays where it is, is no leftover to any clean-up, and is told with
// the reason.
TEST(Leftovers, ACopyThatCouldNotBeReadIsKeptAndTold) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path archive = dir.path / "a.img";
    test::write_file_bytes(archive, {1});
    const stdfs::path whole = dir.path / ("a.img." + dead + ".1" + kRebuildSuffix);
    const stdfs::path cut = dir.path / ("a.img." + dead + ".2" + kRebuildSuffix);
    const stdfs::path unread = dir.path / ("a.img." + dead + ".3" + kRebuildVerifiedSuffix);
    for (const stdfs::path& file : {whole, cut, unread}) test::write_file_bytes(file, {2});
    test::age_temporaries(dir.path);
    const HoldsWholeCopy look = [&](const stdfs::path& file) {
        if (file == unread) return CopyLook{CopyContent::Unknown, "System error 5: Input/output error"};
        return CopyLook{file == whole ? CopyContent::Whole : CopyContent::Cut, {}};
    };
    const std::vector<std::string> suffixes = {kRebuildSuffix, kRebuildVerifiedSuffix};

    const std::vector<LeftoverTemporary> leftovers = find_leftover_temporaries(dir.path, suffixes, look);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].path, cut);
    const ArchiveTidy tidy = tidy_beside_archive(archive, lock_file_path(archive), suffixes, look);
    EXPECT_EQ(tidy.removed, 1u);
    EXPECT_FALSE(stdfs::exists(cut));
    ASSERT_EQ(tidy.kept.size(), 1u);
    EXPECT_EQ(tidy.kept[0].to, kept_copy_name(archive, "rebuild", 1));
    EXPECT_FALSE(tidy.kept[0].verified);
    ASSERT_EQ(tidy.unread.size(), 1u);
    EXPECT_EQ(tidy.unread[0].path, unread);
    EXPECT_TRUE(tidy.unread[0].verified);
    EXPECT_EQ(tidy.unread[0].reason, "System error 5: Input/output error");
    EXPECT_EQ(test::read_file_bytes(unread), test::Bytes{2});
    EXPECT_EQ(tidy_beside_archive(archive, lock_file_path(archive), suffixes, look).unread.size(), 1u);
    EXPECT_TRUE(stdfs::exists(unread));
}

// A claim names the copy it was made for, and only that copy takes it,
// whatever the order of the folder's listing: a copy with no claim of its
// own takes the first free name. An empty claim (an earlier release's)
// names no copy: the one copy of its tag found takes it, two leave it.
TEST(Leftovers, AClaimIsTakenByTheCopyItNames) {
    const std::string dead = std::to_string(test::ended_process_id());
    const HoldsWholeCopy all_whole = [](const stdfs::path&) { return CopyLook{CopyContent::Whole, {}}; };
    const std::vector<std::string> suffixes = {kRebuildSuffix, kRebuildVerifiedSuffix};
    enum class Claim : std::uint8_t { NamesTheNewer, NamesTheOlder, Empty };
    for (const Claim claim : {Claim::NamesTheNewer, Claim::NamesTheOlder, Claim::Empty})
        for (const bool two_copies : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(claim)) + (two_copies ? ", two copies" : ", one copy"));
            test::ScratchDir dir;
            const stdfs::path archive = dir.path / "a.img";
            // The older one a killed commit's, the newer one that of a commit whose renames failed.
            const stdfs::path older = dir.path / ("a.img." + dead + ".1" + kRebuildSuffix);
            const stdfs::path newer = dir.path / ("a.img." + dead + ".2" + kRebuildVerifiedSuffix);
            if (two_copies) test::write_file_bytes(older, {1});
            test::write_file_bytes(newer, {2});
            test::age_temporaries(dir.path);
            const stdfs::path claimed = kept_copy_name(archive, "rebuild", 1);
            const stdfs::path named = claim == Claim::NamesTheOlder ? older : newer;
            ASSERT_TRUE(FileOutput::claim_name(claimed, claim == Claim::Empty ? "" : path_to_utf8(named.filename())));

            const ArchiveTidy tidy = tidy_beside_archive(archive, lock_file_path(archive), suffixes, all_whole);
            ASSERT_EQ(tidy.kept.size(), two_copies ? 2u : 1u);
            const stdfs::path second = kept_copy_name(archive, "rebuild", 2);
            const stdfs::path third = kept_copy_name(archive, "rebuild", 3);
            const auto holds = [](std::uint8_t byte) { return test::Bytes{byte}; };
            if (claim == Claim::Empty && two_copies) {
                EXPECT_EQ(stdfs::file_size(claimed), 0u);  // neither copy takes it
                EXPECT_EQ(test::read_file_bytes(second).size() + test::read_file_bytes(third).size(), 2u);
            } else if (claim == Claim::NamesTheOlder && !two_copies) {
                // The claim of a copy that is not there stays its own.
                EXPECT_EQ(stdfs::file_size(claimed), older.filename().native().size());
                EXPECT_EQ(test::read_file_bytes(second), holds(2));
            } else {
                const bool older_claimed = claim == Claim::NamesTheOlder;
                EXPECT_EQ(test::read_file_bytes(claimed), holds(older_claimed ? 1 : 2));
                if (two_copies) {
                    EXPECT_EQ(test::read_file_bytes(second), holds(older_claimed ? 2 : 1));
                }
            }
            EXPECT_FALSE(stdfs::exists(older));
            EXPECT_FALSE(stdfs::exists(newer));
        }
}

const HoldsWholeCopy kAllWhole = [](const stdfs::path&) { return CopyLook{CopyContent::Whole, {}}; };

// Tidies beside args[0] as the user it runs as; 0 when every copy is told
// where it is, the whole ones with why they were not moved (the note on
// the error stream), else 1.
const test::Helper kTidyAsUser("tidy-beside", [](const test::HelperArgs& args) {
    const stdfs::path archive = args.at(0);
    const ArchiveTidy tidy = tidy_beside_archive(archive, lock_file_path(archive),
                                                 {kRebuildSuffix, kRebuildVerifiedSuffix}, kAllWhole);
    bool told = tidy.kept.size() == 2 && tidy.recent.size() == 1 && tidy.removed == 0;
    for (const KeptCopyMove& kept : tidy.kept)
        told = told && kept.to.empty() && kept.not_moved.find("lock could not be taken") != std::string::npos;
    if (told) return 0;
    std::cerr << tidy.kept.size() << " kept, " << tidy.recent.size() << " recent, " << tidy.removed << " removed\n";
    for (const KeptCopyMove& kept : tidy.kept) std::cerr << path_to_utf8(kept.from) << ": " << kept.not_moved << "\n";
    return 1;
});

// A folder the user may not write gives the open no lock: no writer holds
// one there either, so each whole copy is told where it stays, and nothing moves.
TEST(Leftovers, CopiesInAFolderTheOpenCannotLockAreToldWhereTheyStay) {
    const std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path archive = dir / "a.img";
    const stdfs::path killed = dir / ("a.img." + dead + ".1" + kRebuildSuffix);
    const stdfs::path proven = dir / ("a.img." + dead + ".2" + kRebuildVerifiedSuffix);
    const stdfs::path recent = dir / ("a.img." + dead + ".3" + kRebuildVerifiedSuffix);
    for (const stdfs::path& file : {archive, killed, proven}) test::write_file_bytes(file, {1});
    test::age_temporaries(dir.path);
    test::write_file_bytes(recent, {2});

    EXPECT_EQ(test::run_as_user({65534, 65534, {}}, "tidy-beside", {archive.string()}), 0);
    for (const stdfs::path& file : {killed, proven, recent}) EXPECT_TRUE(stdfs::exists(file)) << file;
    EXPECT_FALSE(stdfs::exists(kept_copy_name(archive, "rebuild", 1)));
}

// A claim goes once it names no copy in the folder and nobody has written
// it for an hour: an empty one (a writer killed while it claimed), or one
// whose copy is gone. One whose copy is there, a fresh one and a kept
// archive under a lasting name stay.
TEST(Leftovers, AClaimNamingNoCopyGoesOnceQuiet) {
    test::ScratchDir dir;
    const std::string dead = std::to_string(test::ended_process_id());
    const stdfs::path archive = dir / "a.img";
    test::write_file_bytes(archive, {1});
    const stdfs::path copy = dir / ("a.img." + dead + ".1" + kRestoreVerifiedSuffix);
    test::write_file_bytes(copy, {2});  // written now: it stays where it is
    struct Case {
        stdfs::path name;
        std::string names;  // the copy it names
        bool quiet;
        bool goes;
    };
    const Case cases[] = {
        {kept_copy_name(archive, "rebuild", 1), "", true, true},
        {kept_copy_name(archive, "rebuild", 2), "a.img." + dead + ".2" + kRebuildVerifiedSuffix, true, true},
        {kept_copy_name(archive, "restore", 1), path_to_utf8(copy.filename()), true, false},
        {kept_copy_name(archive, "rebuild", 3), "", false, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(FileOutput::claim_name(c.name, c.names));
        if (c.quiet) test::set_written_long_ago(c.name);
    }
    const stdfs::path kept = kept_copy_name(archive, "restore", 2);
    test::write_file_bytes(kept, {3});
    test::set_written_long_ago(kept);

    const ArchiveTidy tidy = tidy_beside_archive(archive, lock_file_path(archive), {kRestoreVerifiedSuffix}, kAllWhole);
    EXPECT_EQ(tidy.recent.size(), 1u);
    for (const Case& c : cases) EXPECT_EQ(stdfs::exists(c.name), !c.goes) << c.name;
    EXPECT_EQ(test::read_file_bytes(kept), test::Bytes{3});
    EXPECT_EQ(test::read_file_bytes(copy), test::Bytes{2});
}

}  // namespace
}  // namespace zedireve::fs
