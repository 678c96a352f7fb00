#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "fs/FileOutput.h"
#include "support/FileText.h"
#include "support/NamedPipe.h"
#include "support/RawImgWriter.h"

namespace zedireve::fs {
namespace {
namespace stdfs = std::filesystem;

// The suffix of link_as's mark, as its caller chooses it.
constexpr std::string_view kMarkSuffix = ".linkmark";

using test::read_all;
using test::names_in;

TEST(FileOutput, SystemErrorTexts) {
    EXPECT_EQ(fs::system_error_text(28), "System error 28: No space left on device");
    EXPECT_EQ(fs::system_error_text(27), "System error 27: File too large");
    EXPECT_EQ(fs::system_error_text(ENOENT), "System error 2: No such file or directory");
    EXPECT_EQ(fs::system_error_text(EACCES).rfind("System error 13: ", 0), 0u);
#ifndef _WIN32
    EXPECT_EQ(fs::system_error_text(0), "System error 0: Success");
#endif
    // Numbers the system has no message for are named by the number alone.
    EXPECT_EQ(fs::system_error_text(99999), "System error 99999");
    EXPECT_EQ(fs::system_error_text(9999), "System error 9999");
    EXPECT_EQ(fs::system_error_text(-3), "System error -3");
}

// Every way the file can end: committed with and without replacing, refused by
// an existing target, dropped unfinished. Only the committed name remains.
TEST(FileOutput, CommitReplaceRefuseAndDiscard) {
    test::ScratchDir dir;
    const stdfs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "victim";
    struct Case {
        const char* what;
        const char* existing;  // "" none, "file" or "link" (to victim) at the target
        bool replace;
        bool commit;           // false: the writer is dropped before committing
        bool ok;
        std::string target_text;  // what the target reads afterwards
    };
    const Case cases[] = {
        {"fresh name, no replacing", "", false, true, true, "new"},
        {"fresh name, replacing", "", true, true, true, "new"},
        {"existing file kept", "file", false, true, false, "old"},
        {"existing file replaced", "file", true, true, true, "new"},
        {"link kept without replacing", "link", false, true, false, "victim"},
        {"link replaced, not followed", "link", true, true, true, "new"},
        {"dropped unfinished", "file", true, false, false, "old"},
    };
    for (const Case& c : cases) {
        const stdfs::path target = dir / "target.bin";
        stdfs::remove(target);
        if (std::string(c.existing) == "file") std::ofstream(target) << "old";
        if (std::string(c.existing) == "link") stdfs::create_symlink(victim, target);
        {
            fs::FileOutput out;
            ASSERT_TRUE(out.create(target, ".tmp", fs::Creation::NewFile)) << c.what;
            EXPECT_EQ(out.temp_path().parent_path(), target.parent_path());
            ASSERT_TRUE(out.write("new", 3)) << c.what;
            ASSERT_TRUE(out.sync()) << c.what;
            EXPECT_EQ(read_all(out.descriptor_path()), "new") << c.what;
            if (c.commit) {
                EXPECT_EQ(out.commit(c.replace), c.ok) << c.what;
                if (!c.ok) {
                    EXPECT_EQ(out.error_number(), EEXIST) << c.what;
                }
            }
        }
        EXPECT_EQ(read_all(target), c.target_text) << c.what;
        EXPECT_EQ(read_all(victim), "victim") << c.what;
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"target.bin", "victim.txt"})) << c.what;
    }
}

TEST(FileOutput, CreateFailureKeepsTheCause) {
    test::ScratchDir dir;
    fs::FileOutput out;
    EXPECT_FALSE(out.create(dir / "missing" / "x.bin", ".tmp", fs::Creation::NewFile));
    EXPECT_EQ(out.error_number(), ENOENT);
    EXPECT_EQ(out.error_text(), "System error 2: No such file or directory");
}

// target + "." + pid + "." + clock ticks + suffix, as every temporary file of
// the program is named, and a later name each time.
TEST(FileOutput, TemporaryNamesAreTargetPidTicksAndSuffix) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "settings.json";
#ifdef _WIN32
    const std::string pid = std::to_string(_getpid());
#else
    const std::string pid = std::to_string(::getpid());
#endif
    std::set<std::string> ticks;
    for (int i = 0; i < 2; ++i) {
        fs::FileOutput out;
        ASSERT_TRUE(out.create(target, ".json.tmp", fs::Creation::NewFile));
        EXPECT_EQ(out.temp_path(), out.attempted_path());
        const std::string name = out.temp_path().filename().string();
        const std::string head = "settings.json." + pid + ".";
        ASSERT_EQ(name.rfind(head, 0), 0u) << name;
        ASSERT_TRUE(name.ends_with(".json.tmp")) << name;
        const std::string tick = name.substr(head.size(), name.size() - head.size() - 9);
        ASSERT_FALSE(tick.empty()) << name;
        EXPECT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << name;
        ticks.insert(tick);
    }
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_EQ(fs::unique_temp_path(target, ".x").parent_path(), target.parent_path());
}

// The inverse of unique_temp_path: read from the end, so target names with
// dots and digits of their own stay whole; anything else is no temporary name.
TEST(FileOutput, TemporaryNamesReadBackToTargetAndOwner) {
    const stdfs::path made = fs::unique_temp_path("gta3.img", ".rebuild.tmp").filename();
    const std::optional<fs::TempNameParts> own = fs::parse_unique_temp_name(made, ".rebuild.tmp");
    ASSERT_TRUE(own.has_value()) << made;
#ifdef _WIN32
    EXPECT_EQ(own->owner_pid, _getpid());
#else
    EXPECT_EQ(own->owner_pid, ::getpid());
#endif
    EXPECT_EQ(own->target_name, stdfs::path("gta3.img"));

    const struct Case {
        const char* name;
        const char* suffix;
        const char* target;  // nullptr: not a temporary name for the suffix
        long long pid;
    } cases[] = {
        {"a.img.12.345.rebuild.tmp", ".rebuild.tmp", "a.img", 12},
        {"a.img.7.12.345.rebuild.tmp", ".rebuild.tmp", "a.img.7", 12},
        {"a.img.12.-345.restoretmp", ".restoretmp", "a.img", 12},
        {"a.img.1.2.rebuild.tmp.3.4.buildtmp", ".buildtmp", "a.img.1.2.rebuild.tmp", 3},
        {"x.12.345.json.tmp", ".json.tmp", "x", 12},
        {"a.img.12.345.rebuild.tmp", ".restoretmp", nullptr, 0},
        {"a.img.12.34x.rebuild.tmp", ".rebuild.tmp", nullptr, 0},
        {"a.img..345.rebuild.tmp", ".rebuild.tmp", nullptr, 0},
        {"a.img.12..rebuild.tmp", ".rebuild.tmp", nullptr, 0},
        {"12.345.rebuild.tmp", ".rebuild.tmp", nullptr, 0},
        {".12.345.rebuild.tmp", ".rebuild.tmp", nullptr, 0},
        {".rebuild.tmp", ".rebuild.tmp", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<fs::TempNameParts> parts = fs::parse_unique_temp_name(c.name, c.suffix);
        ASSERT_EQ(parts.has_value(), c.target != nullptr);
        if (!parts) continue;
        EXPECT_EQ(parts->target_name, stdfs::path(c.target));
        EXPECT_EQ(parts->owner_pid, c.pid);
    }
}

// A name too long to carry the rest whole is cut, never inside a character,
// so that any name a disk takes can be written through a temporary; the cut
// still reads back as made for that name, and for no other.
TEST(FileOutput, TemporaryNamesOfLongNamesAreCutToFit) {
    const std::string long_ascii = std::string(251, 'a') + ".img";
    std::string hangul;
    for (int i = 0; i < 84; ++i) hangul += "\xEA\xB0\x80";  // 가, 3 bytes (1 unit on Windows)
    for (const std::string& text : {long_ascii, hangul + ".img", std::string("gta3.img")}) {
        const stdfs::path name = stdfs::u8path(text);
        const stdfs::path made = fs::unique_temp_path(stdfs::path("dir") / name, ".rebuild.tmp");
        SCOPED_TRACE(text.size());
        EXPECT_EQ(made.parent_path(), stdfs::path("dir"));
        EXPECT_LE(made.filename().native().size(), fs::kLongestFileName);
        const std::optional<fs::TempNameParts> parts = fs::parse_unique_temp_name(made.filename(), ".rebuild.tmp");
        ASSERT_TRUE(parts.has_value());
        // Cut only where the whole would not fit (84 Hangul syllables fit in UTF-16 units).
        const std::size_t tail = made.filename().native().size() - parts->target_name.native().size();
        EXPECT_EQ(parts->target_name == name, name.native().size() + tail <= fs::kLongestFileName);
        EXPECT_EQ(parts->target_name == name, text.size() < 200 || name.native().size() < 200);
        EXPECT_TRUE(stdfs::u8path(text).native().starts_with(parts->target_name.native()));
        EXPECT_NO_THROW((void)parts->target_name.u8string());
        EXPECT_TRUE(fs::temp_name_made_for(made.filename(), parts->target_name, name));
        EXPECT_FALSE(fs::temp_name_made_for(made.filename(), parts->target_name, stdfs::path("b") / name));
        EXPECT_FALSE(fs::temp_name_made_for(made.filename(), parts->target_name, stdfs::u8path("b" + text)));
    }
}

// A finished temporary given another suffix keeps its target, process id
// and clock reading, its target's part cut again where the longer suffix
// would not fit, and is committed as before. This process holds it by its
// new name only, and by none once committed.
TEST(FileOutput, ARenamedSuffixKeepsTheTemporarysParts) {
    test::ScratchDir dir;
    const std::string from = ".rebuild.tmp";
    const std::string to = ".rebuild.verified.tmp";
    for (const std::string& text : {std::string(236, 'a') + ".img", std::string("gta3.img")}) {
        SCOPED_TRACE(text.size());
        const stdfs::path target = dir.path / stdfs::u8path(text);
        fs::FileOutput out;
        ASSERT_TRUE(out.create(target, from, fs::Creation::PrivateCopy));
        ASSERT_TRUE(out.write("copy", 4));
        const stdfs::path before = out.temp_path();
        EXPECT_TRUE(fs::temporary_held_here(before));
        ASSERT_TRUE(out.rename_suffix(to)) << out.error_text();
        const stdfs::path after = out.temp_path();
        EXPECT_FALSE(stdfs::exists(before));
        EXPECT_FALSE(fs::temporary_held_here(before));
        EXPECT_TRUE(fs::temporary_held_here(after));
        EXPECT_EQ(after.parent_path(), dir.path);
        EXPECT_LE(after.filename().native().size(), fs::kLongestFileName);
        const std::optional<fs::TempNameParts> was = fs::parse_unique_temp_name(before.filename(), from);
        const std::optional<fs::TempNameParts> now = fs::parse_unique_temp_name(after.filename(), to);
        ASSERT_TRUE(was && now);
        EXPECT_EQ(now->owner_pid, was->owner_pid);
        EXPECT_TRUE(fs::temp_name_made_for(after.filename(), now->target_name, target.filename()));
        const auto middle = [](const stdfs::path& name, const fs::TempNameParts& parts, std::size_t suffix) {
            const std::string text = name.filename().string();
            const std::size_t start = parts.target_name.string().size();
            return text.substr(start, text.size() - start - suffix);
        };
        EXPECT_EQ(middle(after, *now, to.size()), middle(before, *was, from.size()));
        EXPECT_EQ(now->target_name == was->target_name, text.size() < 200);
        ASSERT_TRUE(out.commit(true));
        EXPECT_EQ(read_all(target), "copy");
        EXPECT_FALSE(fs::temporary_held_here(after));
    }
}

// A second name for the finished file, which must be free; the temporary
// name stays until discarded, and a taken name leaves it for another try.
TEST(FileOutput, LinkAsGivesAFreeNameAndKeepsTheTemporaryForAnotherTry) {
    test::ScratchDir dir;
    std::ofstream(dir / "taken.img", std::ios::binary) << "stranger";
    fs::FileOutput out;
    ASSERT_TRUE(out.create(dir / "taken.img", ".copytmp", fs::Creation::PrivateCopy));
    ASSERT_TRUE(out.write("copy", 4));
    const stdfs::path temp = out.temp_path();
    EXPECT_FALSE(out.link_as(dir / "taken.img", kMarkSuffix));
    EXPECT_EQ(out.error_number(), EEXIST);
    EXPECT_EQ(read_all(dir / "taken.img"), "stranger");
    EXPECT_EQ(read_all(temp), "copy");

    ASSERT_TRUE(out.link_as(dir / "free.img", kMarkSuffix)) << out.error_text();
    EXPECT_EQ(read_all(dir / "free.img"), "copy");
    out.discard();
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"free.img", "taken.img"}));
    EXPECT_EQ(read_all(dir / "free.img"), "copy");
}

// Disks with hard links and a rename that refuses to replace, with one of
// them, or with neither (FUSE exFAT: link fails with EPERM, RENAME_NOREPLACE
// with EINVAL): a free name is taken and a taken one is never replaced, by
// link_as and by a commit without replacing alike.
TEST(FileOutput, FreeNamesAreTakenWithoutHardLinksOrNoReplaceRenames) {
    const struct Disk {
        const char* what;
        bool links;
        bool no_replace_rename;
    } disks[] = {{"both", true, true}, {"no hard links", false, true}, {"no RENAME_NOREPLACE", true, false},
                 {"neither", false, false}};
    for (const Disk& disk : disks) {
        for (const bool linking : {true, false}) {
            for (const bool taken : {false, true}) {
                SCOPED_TRACE(std::string(disk.what) + (linking ? ", link_as" : ", commit") + (taken ? ", taken" : ""));
                test::ScratchDir dir;
                const stdfs::path target = dir / "x.img";
                if (taken) std::ofstream(target, std::ios::binary) << "stranger";
                std::optional<fs::FileOutputFault> no_links;
                std::optional<fs::FileOutputFault> no_flag;
                if (!disk.links) no_links.emplace(fs::FileOutputStep::Link, EPERM);
                if (!disk.no_replace_rename) no_flag.emplace(fs::FileOutputStep::RenameNoReplace, EINVAL);
                fs::FileOutput out;
                ASSERT_TRUE(out.create(target, ".copytmp", fs::Creation::PrivateCopy));
                ASSERT_TRUE(out.write("copy", 4));
                const stdfs::path temp = out.temp_path();
                EXPECT_EQ(linking ? out.link_as(target, kMarkSuffix) : out.commit(false), !taken);
                if (taken) {
                    EXPECT_EQ(out.error_number(), EEXIST);
                }
                EXPECT_EQ(read_all(target), taken ? "stranger" : "copy");
                // Only a hard link leaves the temporary name beside the new one; a refusal keeps it for link_as.
                const bool temp_stays = linking && (taken || disk.links);
                EXPECT_EQ(stdfs::exists(temp), temp_stays);
                // Where the file moved instead, link_as's mark of the new name stands until discard().
                std::set<std::string> expected = {"x.img"};
                if (temp_stays) expected.insert(temp.filename().string());
                std::string mark;
                for (const std::string& name : names_in(dir.path))
                    if (fs::parse_unique_temp_name(name, kMarkSuffix)) mark = name;
                if (linking && !taken && !disk.links) {
                    EXPECT_EQ(fs::parse_unique_temp_name(mark, kMarkSuffix)->target_name, "x.img");
                    expected.insert(mark);
                }
                EXPECT_EQ(names_in(dir.path), expected);
                out.discard();
                EXPECT_EQ(names_in(dir.path), std::set<std::string>{"x.img"});
                EXPECT_EQ(read_all(target), taken ? "stranger" : "copy");
            }
        }
    }
}

#ifndef _WIN32
// A file a FileOutput is writing is held from its creation on: a clean-up
// that found it unheld before cannot remove it once it is locked, and one
// that removes it first (holding it meanwhile) only makes the writer take
// another name. When every name goes so, create() says so.
TEST(FileOutput, ACleanUpRemovesOnlyWhatNoWriterHolds) {
    test::ScratchDir dir;
    {
        fs::FileOutput out;
        ASSERT_TRUE(out.create(dir / "a.img", ".copytmp", fs::Creation::PrivateCopy));
        EXPECT_FALSE(fs::remove_unheld_file(out.temp_path()));
        ASSERT_TRUE(out.keep_held());
        ASSERT_TRUE(out.close());
        EXPECT_FALSE(fs::remove_unheld_file(out.temp_path()));
        EXPECT_TRUE(stdfs::exists(out.temp_path()));
    }
    EXPECT_TRUE(names_in(dir.path).empty());

    // Removed between its creation and its lock, once, then every time.
    for (const int removals : {1, 100}) {
        SCOPED_TRACE(removals);
        std::vector<stdfs::path> removed;
        fs::FileOutput out;
        const fs::FileOutputFault lister(fs::FileOutputStep::Lock, [&] {
            if (static_cast<int>(removed.size()) >= removals) return;
            for (const std::string& name : names_in(dir.path))
                if (name.ends_with(".copytmp") && fs::remove_unheld_file(dir.path / name)) removed.push_back(dir.path / name);
        });
        const bool created = out.create(dir / "b.img", ".copytmp", fs::Creation::PrivateCopy);
        if (removals == 1) {
            ASSERT_TRUE(created) << out.error_text();
            EXPECT_EQ(removed.size(), 1u);
            EXPECT_NE(out.temp_path(), removed.front());
            ASSERT_TRUE(out.write("x", 1) && out.close() && out.commit(false));
            EXPECT_EQ(read_all(dir / "b.img"), "x");
        } else {
            EXPECT_FALSE(created);
            EXPECT_EQ(out.error_text(), fs::kNamesRanOutText);
            EXPECT_EQ(removed.size(), 16u);
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"b.img"});
        }
    }
    EXPECT_FALSE(fs::remove_unheld_file(dir / "missing"));
    stdfs::create_directory(dir / "folder");
    EXPECT_FALSE(fs::remove_unheld_file(dir / "folder"));
    EXPECT_TRUE(stdfs::is_directory(dir / "folder"));
}
#endif

// A delayed step waits, then runs; a failing one inside it still decides.
TEST(FileOutput, DelayedStepsWaitThenRun) {
    test::ScratchDir dir;
    fs::FileOutputFault slow(fs::FileOutputStep::Sync, std::chrono::milliseconds(120));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(fs::write_file_atomically(dir / "a.json", "x", ".json.tmp", {"C.", "W."}).is_ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    fs::FileOutputFault failing(fs::FileOutputStep::Sync, EIO);
    EXPECT_FALSE(fs::write_file_atomically(dir / "a.json", "y", ".json.tmp", {"C.", "W."}).is_ok());
    EXPECT_EQ(read_all(dir / "a.json"), "x");
}

// Whatever step fails, the old target stays whole and no temporary file is
// left; the failure names the step in the writer's own words, with errno.
TEST(WriteFileAtomically, AFailedStepLeavesTheOldTargetAndNoTemporary) {
    const fs::AtomicWriteMessages messages{"Create failed.", "Write failed."};
    const struct Case {
        fs::FileOutputStep step;
        int error;
        bool existing;  // "old" stands at the target
        const char* message;
    } cases[] = {
        {fs::FileOutputStep::Create, EACCES, true, "Create failed."},
        {fs::FileOutputStep::Write, ENOSPC, true, "Write failed."},
        {fs::FileOutputStep::Sync, EIO, true, "Write failed."},
        {fs::FileOutputStep::Close, EIO, true, "Write failed."},
        {fs::FileOutputStep::Commit, EXDEV, true, fs::kReplaceTargetFailedMessage},
        {fs::FileOutputStep::Commit, EXDEV, false, fs::kMoveToTargetFailedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + (c.existing ? " over a file" : " onto a new name"));
        test::ScratchDir dir;
        const stdfs::path target = dir / "out.json";
        if (c.existing) std::ofstream(target, std::ios::binary) << "old";
        fs::Result<void> r;
        {
            fs::FileOutputFault fault(c.step, c.error);
            r = fs::write_file_atomically(target, "new content\n", ".json.tmp", messages);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        // The replacement names its target: another program may hold it.
        const std::string reason = fs::system_error_text(c.error);
        EXPECT_EQ(r.error->detail,
                  c.step == fs::FileOutputStep::Commit ? fs::named_reason(fs::path_to_utf8(target), reason) : reason);
        EXPECT_EQ(names_in(dir.path), c.existing ? std::set<std::string>{"out.json"} : std::set<std::string>{});
        if (c.existing) {
            EXPECT_EQ(read_all(target), "old");
        }
        // The fault is gone with its scope.
        ASSERT_TRUE(fs::write_file_atomically(target, "new content\n", ".json.tmp", messages).is_ok());
        EXPECT_EQ(read_all(target), "new content\n");
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"out.json"});
    }

    // The create failure may name the temporary file instead.
    test::ScratchDir dir;
    fs::AtomicWriteMessages naming = messages;
    naming.create_failed_names_temp = true;
    const fs::Result<void> r = fs::write_file_atomically(dir / "missing" / "out.json", "x", ".json.tmp", naming);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Create failed.");
    EXPECT_EQ(r.error->detail.rfind(fs::path_to_utf8(dir / "missing" / "out.json") + ".", 0), 0u) << r.error->detail;
    EXPECT_TRUE(r.error->detail.ends_with(".json.tmp")) << r.error->detail;
}

// Only a regular file is replaced. A pipe, which a careless open would wait
// on, is refused before anything is written; so is a folder on Windows, where
// the move would put it aside. On Linux the rename over a folder is tried and
// fails with the system's reason. Either way the target stays and no
// temporary file is left.
TEST(WriteFileAtomically, RefusesTargetsThatAreNotRegularFiles) {
    test::ScratchDir dir;
    stdfs::create_directories(dir / "folder" / "inner");
#ifdef _WIN32
    const std::string folder_refusal = "Not a regular file: " + fs::path_to_utf8(dir / "folder");
#else
    const std::string folder_refusal = fs::named_reason(fs::path_to_utf8(dir / "folder"), fs::system_error_text(EISDIR));
#endif
    std::vector<std::pair<stdfs::path, std::string>> targets = {{dir / "folder", folder_refusal}};
    if (test::kNamedPipesAvailable) {
        ASSERT_TRUE(test::make_named_pipe(dir / "pipe"));
        targets.emplace_back(dir / "pipe", "Not a regular file: " + fs::path_to_utf8(dir / "pipe"));
    }
    for (const auto& [target, detail] : targets) {
        fs::Result<void> r;
        EXPECT_TRUE(test::ends_within(test::kBlockedLimit, target, [&] {
            r = fs::write_file_atomically(target, "x", ".json.tmp", {"Create failed.", "Write failed."});
        }));
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, fs::kReplaceTargetFailedMessage);
        EXPECT_EQ(r.error->detail, detail);
    }
    EXPECT_TRUE(stdfs::is_directory(dir / "folder" / "inner"));
    EXPECT_EQ(names_in(dir.path).size(), targets.size());
}

#ifndef _WIN32
// A replaced file keeps its permission bits; a new one gets the usual ones.
TEST(WriteFileAtomically, KeepsThePermissionsOfTheFileItReplaces) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "settings.json";
    std::ofstream(target) << "old";
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    ASSERT_TRUE(fs::write_file_atomically(target, "new", ".json.tmp", {"c", "w"}).is_ok());
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
}

// Whether another open of the file finds it locked, as a clean-up looking
// for a writer in another pid namespace asks.
bool held_elsewhere(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A clean-up that looks at a new temporary just as it is created (taking its
// lock for a moment) does not leave it unheld for its whole life: the
// writer tries the lock again once the look is over.
TEST(FileOutput, ANewTemporaryIsHeldThoughACheckerLookedFirst) {
    test::ScratchDir dir;
    int tries = 0;
    int checker = -1;
    fs::FileOutputFault look(fs::FileOutputStep::Lock, [&] {
        if (++tries == 1) {
            ASSERT_EQ(names_in(dir.path).size(), 1u);
            checker = ::open((dir / *names_in(dir.path).begin()).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(checker, LOCK_EX | LOCK_NB), 0);
        } else if (checker >= 0) {
            ::close(checker);
            checker = -1;
        }
    });
    fs::FileOutput out;
    ASSERT_TRUE(out.create(dir / "a.json", ".json.tmp", fs::Creation::NewFile)) << out.error_text();
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(checker, -1);
    EXPECT_TRUE(held_elsewhere(out.temp_path()));
}

// A clean-up that found a new file unheld just before its lock, and removed
// it, costs nothing: once locked, the writer sees that its name is gone and
// takes a new one, held from the start. Staged for the temporary and, on a
// disk without hard links, for the mark that claims the copy's name.
TEST(FileOutput, ANewFileRemovedBeforeItsLockIsMadeAgain) {
    for (const std::string& suffix : {std::string(".copytmp"), std::string(kMarkSuffix)}) {
        SCOPED_TRACE(suffix);
        test::ScratchDir dir;
        const fs::FileOutputFault no_links(fs::FileOutputStep::Link, EPERM);
        const fs::FileOutputFault no_flag(fs::FileOutputStep::RenameNoReplace, EINVAL);
        std::set<std::string> removed;
        const fs::FileOutputFault look(fs::FileOutputStep::Lock, [&] {
            if (!removed.empty()) return;
            for (const std::string& name : names_in(dir.path)) {
                if (!name.ends_with(suffix)) continue;
                std::error_code ec;
                if (stdfs::remove(dir / name, ec)) removed.insert(name);
            }
        });
        fs::FileOutput out;
        ASSERT_TRUE(out.create(dir / "x.img", ".copytmp", fs::Creation::PrivateCopy)) << out.error_text();
        ASSERT_TRUE(out.keep_held()) << out.error_text();
        ASSERT_TRUE(out.write("copy", 4));
        ASSERT_TRUE(out.close());
        EXPECT_TRUE(held_elsewhere(out.temp_path()));
        ASSERT_TRUE(out.link_as(dir / "x.img", kMarkSuffix)) << out.error_text();
        ASSERT_EQ(removed.size(), 1u);
        const std::set<std::string> names = names_in(dir.path);
        EXPECT_EQ(names.size(), 2u) << "the copy and its mark";
        EXPECT_FALSE(names.contains(*removed.begin()));
        for (const std::string& name : names) EXPECT_TRUE(held_elsewhere(dir / name)) << name;
        out.discard();
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"x.img"});
        EXPECT_EQ(read_all(dir / "x.img"), "copy");
    }
}

// A clean-up that holds a new file through every try of its writer's lock
// (a writer stalled past its tries) does not leave the writer unlocked: the
// writer gives that name up and takes another, held from the start.
TEST(FileOutput, ANameWhoseLockCannotBeHadIsGivenUp) {
    test::ScratchDir dir;
    int checker = -1;
    std::string looked_at;
    const fs::FileOutputFault look(fs::FileOutputStep::Lock, [&] {
        if (checker >= 0 || !looked_at.empty()) return;
        looked_at = *names_in(dir.path).begin();
        checker = ::open((dir / looked_at).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(checker, LOCK_EX | LOCK_NB), 0);
    });
    fs::FileOutput out;
    ASSERT_TRUE(out.create(dir / "a.img", ".copytmp", fs::Creation::PrivateCopy)) << out.error_text();
    ASSERT_FALSE(looked_at.empty());
    EXPECT_NE(out.temp_path().filename().string(), looked_at);
    EXPECT_TRUE(held_elsewhere(out.temp_path()));
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{out.temp_path().filename().string()});
    ::close(checker);
}

// keep_held: the file stays held past the close of its data, through a hard
// link and, on a disk without them, through the move, whose mark is held as
// well, until discard(); a commit lets go of it.
TEST(FileOutput, AKeptHoldLastsUntilDiscardOrCommit) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links, no RENAME_NOREPLACE");
        test::ScratchDir dir;
        std::optional<fs::FileOutputFault> no_links;
        std::optional<fs::FileOutputFault> no_flag;
        if (!links) {
            no_links.emplace(fs::FileOutputStep::Link, EPERM);
            no_flag.emplace(fs::FileOutputStep::RenameNoReplace, EINVAL);
        }
        fs::FileOutput out;
        ASSERT_TRUE(out.create(dir / "x.img", ".copytmp", fs::Creation::PrivateCopy));
        ASSERT_TRUE(out.keep_held()) << out.error_text();
        const stdfs::path temp = out.temp_path();
        ASSERT_TRUE(out.write("copy", 4));
        ASSERT_TRUE(out.close());
        EXPECT_TRUE(held_elsewhere(temp));
        ASSERT_TRUE(out.link_as(dir / "x.img", kMarkSuffix)) << out.error_text();
        EXPECT_TRUE(held_elsewhere(dir / "x.img"));
        for (const std::string& name : names_in(dir.path)) EXPECT_TRUE(held_elsewhere(dir / name)) << name;
        EXPECT_EQ(names_in(dir.path).size(), 2u) << "the copy, and its temporary name or its mark";
        out.discard();
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"x.img"});
        EXPECT_FALSE(held_elsewhere(dir / "x.img"));

        ASSERT_TRUE(out.create(dir / "y.img", ".tmp", fs::Creation::NewFile));
        ASSERT_TRUE(out.keep_held());
        ASSERT_TRUE(out.commit(false)) << out.error_text();
        EXPECT_FALSE(held_elsewhere(dir / "y.img"));
    }
}
#endif

}  // namespace
}  // namespace zedireve::fs
