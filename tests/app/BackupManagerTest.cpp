#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "core/BinaryIO.h"
#include "fs/FileLock.h"
#include "fs/FileOutput.h"
#include "fs/GuardedReplace.h"
#include "fs/LockFile.h"
#include "fs/SameFile.h"
#include "fs/Sha256.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FileSizeLimit.h"
#include "support/Leftovers.h"
#include "support/NamedPipe.h"
#include "support/PathSpellings.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using test::folder_names;
using test::kBackupTime;
using test::read_text_file;
using test::write_text_file;

BackupRecord make_record(const std::string& id, const stdfs::path& backup, const stdfs::path& original) {
    BackupRecord r;
    r.id = id;
    r.backup_file_path = backup;
    r.original_archive_path = original;
    r.timestamp_utc = "2026-01-02T03:04:05Z";
    r.size_bytes = 4096;
    r.sha256_hex = std::string(64, 'a');
    r.reason = "why";
    return r;
}

std::vector<std::string> ids_of(const std::vector<BackupRecord>& records) {
    std::vector<std::string> ids;
    for (const BackupRecord& r : records) ids.push_back(r.id);
    return ids;
}

std::string error_message(const fs::Result<void>& r) { return r.error ? r.error->message : ""; }
template <typename T>
std::string error_message(const fs::Result<T>& r) {
    return r.error ? r.error->message : "";
}

// A small sound VER2 archive: one entry, no findings of severity Error.
test::Bytes valid_archive_bytes(std::uint8_t seed) {
    return test::raw_img_bytes(test::RawImg().entry("a.dff", 1, test::pattern_bytes(3000, seed)));
}

void write_bytes(const stdfs::path& path, const test::Bytes& bytes) {
    write_text_file(path, std::string(bytes.begin(), bytes.end()));
}

#ifndef _WIN32
// A helper whose files may not grow past args[0] bytes while `body` runs
// with the arguments after it; its code is body's (0 when every check held),
// 100 when the limit cannot be set.
test::HelperBody with_file_size_limit(std::function<int(const test::HelperArgs&)> body) {
    return [body](const test::HelperArgs& args) {
        const test::FileSizeLimit limit(std::stoull(args.at(0)));
        if (!limit.ok()) return 100;
        return body(test::HelperArgs(args.begin() + 1, args.end()));
    };
}

// Runs the helper `name` as another program (such as with_file_size_limit
// makes) with `limit` and `args`; gives its exit code. Linux only: Windows
// has neither this way to start one nor a file-size limit.
int run_with_file_size_limit(rlim_t limit, const std::string& name, const test::HelperArgs& args) {
    test::HelperArgs all = {std::to_string(limit)};
    all.insert(all.end(), args.begin(), args.end());
    std::string why;
    const std::optional<int> code = test::run_child_program(name, all, why);
    EXPECT_TRUE(code.has_value()) << why;
    return code.value_or(101);
}
#endif

// ---------------------------------------------------------------- index

TEST(BackupIndex, SaveWritesSortedKeysTwoSpaceIndentAndRepairsInvalidUtf8) {
    test::ScratchDir dir;
    BackupManager manager(dir / "backups");
    std::error_code ec;
    EXPECT_TRUE(manager.save_index({}).is_ok());
    EXPECT_EQ(read_text_file(manager.index_path()), "[]\n");

    BackupRecord first = make_record("a_1.img", "/b/a_1.img", "/games/gta3.img");
    first.kind = BackupKind::Manual;
    first.reason = "note \"q\" \\ \xC3\xA9";
    BackupRecord second = make_record("b.img", "/b/b.img", "/games/x.img");
    second.reason = "bad \xFF";
    second.size_bytes = 0;
    second.sha256_hex.clear();
    ASSERT_TRUE(manager.save_index({first, second}).is_ok());

    const std::string expected =
        "[\n"
        "  {\n"
        "    \"backup_file_path\": \"/b/a_1.img\",\n"
        "    \"id\": \"a_1.img\",\n"
        "    \"kind\": 1,\n"
        "    \"original_archive_path\": \"/games/gta3.img\",\n"
        "    \"reason\": \"note \\\"q\\\" \\\\ \xC3\xA9\",\n"
        "    \"sha256_hex\": \"" + std::string(64, 'a') + "\",\n"
        "    \"size_bytes\": 4096,\n"
        "    \"timestamp_utc\": \"2026-01-02T03:04:05Z\"\n"
        "  },\n"
        "  {\n"
        "    \"backup_file_path\": \"/b/b.img\",\n"
        "    \"id\": \"b.img\",\n"
        "    \"kind\": 0,\n"
        "    \"original_archive_path\": \"/games/x.img\",\n"
        "    \"reason\": \"bad \xEF\xBF\xBD\",\n"
        "    \"sha256_hex\": \"\",\n"
        "    \"size_bytes\": 0,\n"
        "    \"timestamp_utc\": \"2026-01-02T03:04:05Z\"\n"
        "  }\n"
        "]\n";
    EXPECT_EQ(read_text_file(manager.index_path()), expected);
    EXPECT_TRUE(folder_names(dir / "backups") == std::set<std::string>{"backups_index.json"});

    const BackupIndexContent back = manager.load_index();
    ASSERT_FALSE(back.unreadable);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].reason, first.reason);
    EXPECT_EQ(back.records[0].kind, BackupKind::Manual);
    EXPECT_EQ(back.records[0].size_bytes, 4096u);
    EXPECT_EQ(back.records[0].original_archive_path, stdfs::path("/games/gta3.img"));
    EXPECT_FALSE(back.records[0].file_exists);
}

TEST(BackupIndex, ReadingFollowsTheFileRules) {
    struct Case {
        const char* name;
        std::string text;
        bool unreadable;
        std::vector<std::string> ids;
    };
    const std::string a = R"({"id":"a","backup_file_path":"/x/a"})";
    const std::string b = R"({"id":"b","backup_file_path":"/x/b"})";
    const std::vector<Case> cases = {
        {"empty array", "[]", false, {}},
        {"byte-order mark", "\xEF\xBB\xBF[" + a + "]", false, {"a"}},
        {"white space after the value", "[" + a + "] \r\n\t\n", false, {"a"}},
        // Anything else after it: the next save would drop it, a second list of records with it.
        {"text after the value", "[" + a + "] trailing {", true, {}},
        {"a second array after the first", "[" + a + "]\n[" + b + "]", true, {}},
        {"a NUL byte, then a second array", "[" + a + "]" + std::string(1, '\0') + "[" + b + "]", true, {}},
        {"comment", "/* c */ [" + a + "]", true, {}},
        {"not JSON", "[{\"id\":", true, {}},
        {"empty file", "", true, {}},
        // Valid JSON, but not an index: kept as it is, never replaced by a list.
        {"top level object", R"({"id":"a","backup_file_path":"/x/a"})", true, {}},
        {"top level null", "null", true, {}},
        {"top level number", "7", true, {}},
        {"non-objects skipped", "[1, \"s\", " + a + ", null, " + b + "]", false, {"a", "b"}},
        {"missing or empty id dropped",
         "[" + a + R"(, {"backup_file_path":"/x/c"}, {"id":"","backup_file_path":"/x/d"}, )" + b + "]",
         false,
         {"a", "b"}},
        {"empty backup path dropped", "[" + a + R"(, {"id":"e","backup_file_path":""}])", false, {"a"}},
        {"unknown keys ignored", R"([{"id":"a","backup_file_path":"/x/a","extra":[1,2]}])", false, {"a"}},
        {"size as text", "[" + a + R"(, {"id":"c","backup_file_path":"/x/c","size_bytes":"12"}])", true, {}},
        {"size as boolean", R"([{"id":"c","backup_file_path":"/x/c","size_bytes":true}])", true, {}},
        {"reason null", R"([{"id":"c","backup_file_path":"/x/c","reason":null}])", true, {}},
        {"id as number", R"([{"id":7,"backup_file_path":"/x/c"}])", true, {}},
        {"kind as text", R"([{"id":"c","backup_file_path":"/x/c","kind":"1"}])", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        BackupManager manager(dir.path);
        write_text_file(manager.index_path(), c.text);
        const BackupIndexContent content = manager.load_index();
        EXPECT_EQ(content.unreadable, c.unreadable);
        EXPECT_EQ(ids_of(content.records), c.ids);
        EXPECT_EQ(ids_of(manager.list_backups({})), c.ids);
    }
}

TEST(BackupIndex, KindAndSizeValues) {
    struct Case {
        const char* fields;  // JSON members after id and path
        BackupKind kind;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"", BackupKind::Automatic, 0},
        {R"("kind":true)", BackupKind::Manual, 0},
        {R"("kind":1)", BackupKind::Manual, 0},
        {R"("kind":1.9)", BackupKind::Manual, 0},
        {R"("kind":4294967297)", BackupKind::Manual, 0},
        {R"("kind":false)", BackupKind::Automatic, 0},
        {R"("kind":0)", BackupKind::Automatic, 0},
        {R"("kind":2)", BackupKind::Automatic, 0},
        {R"("kind":-1)", BackupKind::Automatic, 0},
        {R"("kind":1e300)", BackupKind::Automatic, 0},
        {R"("size_bytes":18446744073709551615)", BackupKind::Automatic, UINT64_MAX},
        {R"("size_bytes":3.9)", BackupKind::Automatic, 3},
        {R"("size_bytes":-0.5)", BackupKind::Automatic, 0},
        {R"("size_bytes":1e300)", BackupKind::Automatic, UINT64_MAX},
    };
    test::ScratchDir dir;
    BackupManager manager(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        std::string object = R"({"id":"a","backup_file_path":"/x/a")";
        if (*c.fields) object += std::string(",") + c.fields;
        write_text_file(manager.index_path(), "[" + object + "}]");
        const BackupIndexContent content = manager.load_index();
        ASSERT_FALSE(content.unreadable);
        ASSERT_EQ(content.records.size(), 1u);
        EXPECT_EQ(content.records[0].kind, c.kind);
        EXPECT_EQ(content.records[0].size_bytes, c.size);
    }
}

// One file under any spelling is one archive; names that differ in letter
// case only where the system makes them one file (Windows, not Linux).
TEST(BackupIndex, ListsTheBackupsOfTheSameFile) {
    test::ScratchDir dir;
    stdfs::create_directory(dir / "sub");
    const stdfs::path a = stdfs::weakly_canonical(dir / "a.img");
    const stdfs::path b = stdfs::weakly_canonical(dir / "b.img");
    write_text_file(dir / "copy", "x");
    write_text_file(a, "archive");
    BackupManager manager(dir / "backups");
    ASSERT_TRUE(manager
                    .save_index({make_record("3", dir / "copy", a), make_record("2", dir / "gone", b),
                                 make_record("1", dir / "gone", a)})
                    .is_ok());

    const std::vector<BackupRecord> all = manager.list_backups({});
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_TRUE(all[0].file_exists);
    EXPECT_FALSE(all[1].file_exists);
    EXPECT_EQ(ids_of(manager.list_backups(dir / "sub" / ".." / "a.img")), (std::vector<std::string>{"3", "1"}));
    EXPECT_TRUE(manager.list_backups(dir / "none.img").empty());
    std::string upper = platform::to_utf8(a);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#ifdef _WIN32
    EXPECT_EQ(ids_of(manager.list_backups(platform::from_utf8(upper))), (std::vector<std::string>{"3", "1"}));
#else
    EXPECT_TRUE(manager.list_backups(platform::from_utf8(upper)).empty());
    EXPECT_TRUE(manager.list_backups(dir / "A.IMG").empty());
    stdfs::create_symlink(a, dir / "link.img");
    EXPECT_EQ(ids_of(manager.list_backups(dir / "link.img")), (std::vector<std::string>{"3", "1"}));
#endif

    // Another folder has its own index.
    manager.set_backup_directory(dir / "other");
    EXPECT_TRUE(manager.list_backups({}).empty());
}

TEST(BackupIndex, DeleteRemovesRecordAndOnlyFilesInTheBackupFolder) {
    test::ScratchDir dir;
    const stdfs::path folder = dir / "backups";
    BackupManager manager(folder);
    stdfs::create_directories(folder);
    write_text_file(folder / "inside.img", "1");
    write_text_file(dir / "outside.img", "2");
    write_text_file(dir / "dotdot.img", "3");
    ASSERT_TRUE(manager
                    .save_index({make_record("inside", folder / "inside.img", "/a.img"),
                                 make_record("gone", folder / "gone.img", "/a.img"),
                                 make_record("outside", dir / "outside.img", "/a.img"),
                                 make_record("dotdot", folder / ".." / "dotdot.img", "/a.img"),
                                 make_record("folder", folder, "/a.img")})
                    .is_ok());

    const std::string before = read_text_file(manager.index_path());
    const fs::Result<void> missing = manager.delete_backup("nope");
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->message, "Backup record not found.");
    EXPECT_EQ(missing.error->detail, "nope");
    EXPECT_EQ(read_text_file(manager.index_path()), before);

    for (const char* id : {"inside", "gone", "outside", "dotdot", "folder"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(manager.delete_backup(id).is_ok());
    }
    EXPECT_TRUE(manager.list_backups({}).empty());
    EXPECT_FALSE(stdfs::exists(folder / "inside.img"));
    // Records may name any path; files outside the folder are not ours to remove.
    EXPECT_TRUE(stdfs::exists(dir / "outside.img"));
    EXPECT_TRUE(stdfs::exists(dir / "dotdot.img"));
    EXPECT_TRUE(stdfs::is_directory(folder));
}

TEST(BackupIndex, UnreadableIndexFindsNothingToDelete) {
    test::ScratchDir dir;
    BackupManager manager(dir.path);
    const std::string text = R"([{"id":"a","backup_file_path":"/x/a","reason":null}])";
    write_text_file(manager.index_path(), text);
    EXPECT_EQ(error_message(manager.delete_backup("a")), "Backup record not found.");
    EXPECT_EQ(read_text_file(manager.index_path()), text);
}

// ---------------------------------------------------------------- creation

TEST(BackupCreate, FileNameFromStemStampKindAndCounter) {
    struct Case {
        std::string source;
        BackupKind kind;
        std::uint64_t counter;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // A name near the longest a disk takes: the stem is cut, so the copy's name fits.
        {"/g/" + std::string(251, 'a') + ".img", BackupKind::Automatic, 99,
         std::string(160, 'a') + "_20260102_030405_auto_99.img"},
        {"/g/gta3.img", BackupKind::Manual, 0, "gta3_20260102_030405_manual.img"},
        {"/g/gta3.img", BackupKind::Automatic, 0, "gta3_20260102_030405_auto.img"},
        {"/g/gta3.img", BackupKind::Automatic, 12, "gta3_20260102_030405_auto_12.img"},
        {"/g/my map.old.img", BackupKind::Manual, 0, "my_map_old_20260102_030405_manual.img"},
        {"/g/\xC3\xA9t\xC3\xA9.img", BackupKind::Manual, 0, "__t___20260102_030405_manual.img"},
        {"/g/.img", BackupKind::Manual, 0, "_img_20260102_030405_manual.img"},
        {"/g/noext", BackupKind::Manual, 0, "noext_20260102_030405_manual.img"},
        {"/g/x-y_Z.IMG", BackupKind::Manual, 1, "x-y_Z_20260102_030405_manual_1.img"},
        {"/g/.", BackupKind::Manual, 0, "__20260102_030405_manual.img"},
        {"/g/\xFF.img", BackupKind::Manual, 0, "____20260102_030405_manual.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(detail::backup_file_name(platform::from_utf8(c.source), "20260102_030405", c.kind, c.counter), c.expected);
    }
}

TEST(BackupCreate, ManualAndAutomaticBackupsAreVerifiedAndRecordedNewestFirst) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    write_bytes(source, valid_archive_bytes(1));
    BackupManager manager(dir / "data" / "backups");
    EXPECT_TRUE(manager.list_backups(source).empty());

    const fs::Result<BackupRecord> manual = manager.create_backup(source, BackupKind::Manual, "");
    ASSERT_TRUE(manual.is_ok()) << manual.error->message << manual.error->detail;
    const BackupRecord& m = *manual.value;
    EXPECT_EQ(m.reason, "Manual backup");
    EXPECT_EQ(m.kind, BackupKind::Manual);
    EXPECT_EQ(m.backup_file_path, manager.backup_dir / m.id);
    EXPECT_EQ(m.original_archive_path, stdfs::weakly_canonical(source));
    EXPECT_EQ(m.size_bytes, stdfs::file_size(source));
    EXPECT_EQ(m.sha256_hex, BackupManager::compute_file_sha256(source));
    EXPECT_EQ(read_text_file(m.backup_file_path), read_text_file(source));
    EXPECT_TRUE(m.file_exists);

    // gta3_YYYYMMDD_HHMMSS_manual.img, the same second as the timestamp.
    ASSERT_EQ(m.id.size(), std::string("gta3_20260102_030405_manual.img").size());
    EXPECT_EQ(m.id.substr(0, 5), "gta3_");
    EXPECT_EQ(m.id.substr(20), "_manual.img");
    const std::string& t = m.timestamp_utc;
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(m.id.substr(5, 15), t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "_" + t.substr(11, 2) +
                                      t.substr(14, 2) + t.substr(17, 2));
    EXPECT_EQ(t[19], 'Z');

    const fs::Result<BackupRecord> automatic = manager.create_backup(source, BackupKind::Automatic, "");
    ASSERT_TRUE(automatic.is_ok());
    EXPECT_EQ(automatic.value->reason, "Pre-commit automatic backup");
    EXPECT_NE(automatic.value->id.find("_auto"), std::string::npos);
    const fs::Result<BackupRecord> noted = manager.create_backup(source, BackupKind::Manual, "before edit");
    ASSERT_TRUE(noted.is_ok());
    EXPECT_EQ(noted.value->reason, "before edit");

    const std::vector<BackupRecord> listed = manager.list_backups(source);
    EXPECT_EQ(ids_of(listed), (std::vector<std::string>{noted.value->id, automatic.value->id, m.id}));
    EXPECT_EQ(listed[2].timestamp_utc, m.timestamp_utc);
    EXPECT_EQ(listed[2].sha256_hex, m.sha256_hex);
    EXPECT_EQ(folder_names(manager.backup_dir).size(), 4u);  // three copies and the index
}

// Also on a disk without hard links or a rename that refuses to replace
// (FUSE exFAT), where each name is claimed and the copy renamed over it; a
// restore's backup of the target goes the same way.
TEST(BackupCreate, SameSecondBackupsCountUpAndNeverReplaceATakenName) {
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "no hard links, no RENAME_NOREPLACE");
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        write_bytes(source, valid_archive_bytes(1));
        std::optional<fs::FileOutputFault> no_links;
        std::optional<fs::FileOutputFault> no_flag;
        if (!links) {
            no_links.emplace(fs::FileOutputStep::Link, EPERM);
            no_flag.emplace(fs::FileOutputStep::RenameNoReplace, EINVAL);
        }
        // Every backup is made at one second, as a busy machine may not.
        detail::BackupStepHooks one_second;
        one_second.clock = [] { return kBackupTime; };
        BackupManager manager(dir / "backups");
        std::vector<BackupRecord> made;
        for (int i = 0; i < 3; ++i) {
            const fs::Result<BackupRecord> r =
                detail::create_backup_with(manager, source, BackupKind::Manual, "", one_second);
            ASSERT_TRUE(r.is_ok()) << r.error->message << " " << r.error->detail;
            made.push_back(*r.value);
        }
        EXPECT_EQ(made[0].id, "gta3_20261215_090000_manual.img");
        EXPECT_EQ(made[1].id, "gta3_20261215_090000_manual_1.img");
        EXPECT_EQ(made[2].id, "gta3_20261215_090000_manual_2.img");
        for (const BackupRecord& r : made) EXPECT_EQ(r.timestamp_utc, "2026-12-15T09:00:00Z");

        write_bytes(source, valid_archive_bytes(2));
        const std::string edited = read_text_file(source);
        ASSERT_TRUE(detail::restore_backup_with(manager, made[0], {}, one_second).is_ok());
        EXPECT_EQ(read_text_file(source), read_text_file(made[0].backup_file_path));
        const std::vector<BackupRecord> listed = manager.list_backups(source);
        ASSERT_EQ(listed.size(), 4u);
        EXPECT_EQ(listed[0].id, "gta3_20261215_090000_auto.img");
        EXPECT_EQ(read_text_file(listed[0].backup_file_path), edited);
        std::set<std::string> names = {"backups_index.json"};
        for (const BackupRecord& r : listed) names.insert(r.id);
        EXPECT_EQ(folder_names(manager.backup_dir), names);
        for (const std::string& name : folder_names(dir.path))
            EXPECT_TRUE(name == "gta3.img" || name == "backups") << name;
    }
}

TEST(BackupCreate, SomethingAlreadyAtTheNameIsSkippedNotOverwritten) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    write_text_file(source, "archive bytes");
    const stdfs::path folder = dir / "backups";
    stdfs::create_directories(folder);
    // The backup's names are taken by a stranger's file and a dangling link;
    // it must take the next counter and leave them alone.
    const std::vector<stdfs::path> planted = {folder / "gta3_20261215_090000_manual.img",
                                           folder / "gta3_20261215_090000_manual_1.img"};
    for (std::size_t i = 0; i < planted.size(); ++i) {
        if (i % 2 == 0) {
            write_text_file(planted[i], "stranger");
        } else {
#ifdef _WIN32  // the Windows build's std::filesystem cannot make links
            write_text_file(planted[i], "stranger");
#else
            stdfs::create_symlink(dir / "nowhere", planted[i]);
#endif
        }
    }
    detail::BackupStepHooks hooks;
    hooks.clock = [] { return kBackupTime; };
    const fs::Result<BackupRecord> r =
        detail::create_backup_with(BackupManager(folder), source, BackupKind::Manual, "", hooks);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->id, "gta3_20261215_090000_manual_2.img");
    EXPECT_EQ(read_text_file(r.value->backup_file_path), "archive bytes");
    for (std::size_t i = 0; i < planted.size(); i += 2) EXPECT_EQ(read_text_file(planted[i]), "stranger");
    EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
}

// Only a name that leads nowhere is a missing archive (a folder is none
// either); a path the system cannot follow says so, with its reason. Nothing
// is created.
TEST(BackupCreate, SourceThatIsNoFileCreatesNothing) {
    test::ScratchDir dir;
    stdfs::create_directory(dir / "folder.img");
    write_text_file(dir / "file", "bytes");
    const char* missing = "Source archive does not exist for backup.";
    struct Case {
        stdfs::path source;
        const char* message;
        std::string reason;  // after the path and ": "
    };
    std::vector<Case> cases = {
        {dir / "missing.img", missing, fs::system_error_text(ENOENT)},
        {dir / "no_folder" / "a.img", missing, fs::system_error_text(ENOENT)},
        {dir / "folder.img", missing, fs::system_error_text(EISDIR)},
    };
#ifndef _WIN32  // links (the Windows build cannot make them) and these reasons are Linux's
    cases.push_back({dir / "file" / "a.img", missing, "System error 20: Not a directory"});
    stdfs::create_symlink(dir / "loop_b", dir / "loop_a");
    stdfs::create_symlink(dir / "loop_a", dir / "loop_b");
    const char* no_access = "Failed to access source archive for backup.";
    cases.push_back({dir / "loop_a", no_access, "System error 40: Too many levels of symbolic links"});
    cases.push_back({dir / std::string(300, 'n'), no_access, "System error 36: File name too long"});
#endif
    BackupManager manager(dir / "backups");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        const fs::Result<BackupRecord> r = manager.create_backup(c.source, BackupKind::Manual, "");
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, c.source.string() + ": " + c.reason);
    }
    EXPECT_FALSE(stdfs::exists(dir / "backups"));
}

// A record holds its paths as UTF-8 text: in a folder whose name has none
// the copy could never be found again, so nothing is copied at all.
TEST(BackupCreate, FolderWhoseNameIsNotTextIsRefusedBeforeCopying) {
    test::ScratchDir dir;
    write_text_file(dir / "gta3.img", "archive bytes");
#ifdef _WIN32
    const stdfs::path folder = dir.path / stdfs::path(std::wstring(L"backups \xD800"));  // an unpaired surrogate
#else
    const stdfs::path folder = dir.path / stdfs::path("backups \xFF");
#endif
    const fs::Result<BackupRecord> r =
        BackupManager(folder).create_backup(dir / "gta3.img", BackupKind::Manual, "");
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, BackupManager::kFolderNameNotTextMessage);
    EXPECT_EQ(r.error->detail, platform::to_utf8(dir / "backups ") + "\xEF\xBF\xBD");  // U+FFFD
    EXPECT_EQ(folder_names(dir.path), std::set<std::string>{"gta3.img"});
}

// The same for an archive whose path has no text form (its own name, a
// folder on the way, or the file a link leads to): its record could never
// lead back to it, so nothing is copied, and the user is told to rename it.
TEST(BackupCreate, ArchiveWhoseNameIsNotTextIsRefusedBeforeCopying) {
    test::ScratchDir dir;
#ifdef _WIN32
    const stdfs::path lossy_name = stdfs::path(std::wstring(L"ar\xD800.img"));  // an unpaired surrogate
    const stdfs::path lossy_folder = stdfs::path(std::wstring(L"d\xD800"));
#else
    const stdfs::path lossy_name = stdfs::path("ar\xE9.img");  // Latin-1, as an old archive tool named it
    const stdfs::path lossy_folder = stdfs::path("d\xFF");
#endif
    std::error_code ec;
    stdfs::create_directory(dir.path / lossy_folder, ec);
    write_text_file(dir.path / lossy_name, "archive bytes");
    write_text_file(dir.path / lossy_folder / "gta3.img", "archive bytes");
    if (!stdfs::exists(dir.path / lossy_name) || !stdfs::exists(dir.path / lossy_folder / "gta3.img"))
        GTEST_SKIP() << "this system cannot name a file without a text form";
    std::vector<stdfs::path> sources = {dir.path / lossy_name, dir.path / lossy_folder / "gta3.img"};
#ifndef _WIN32  // the Windows build's std::filesystem cannot make links
    stdfs::create_symlink(dir.path / lossy_name, dir / "link.img");
    sources.push_back(dir / "link.img");
#endif
    BackupManager manager(dir / "backups");
    for (const stdfs::path& source : sources) {
        SCOPED_TRACE(platform::to_utf8(source));
        const fs::Result<BackupRecord> r = manager.create_backup(source, BackupKind::Manual, "");
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, BackupManager::kArchiveNameNotTextMessage);
        EXPECT_EQ(r.error->detail, platform::to_utf8(stdfs::weakly_canonical(source)));
        EXPECT_NE(r.error->detail.find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD where the name had no text
    }
    EXPECT_FALSE(stdfs::exists(manager.backup_dir));
    EXPECT_EQ(read_text_file(dir.path / lossy_name), "archive bytes");
}

// A verification that cannot read the copy back, or the source again, says
// which and why, in the system's own words (on Windows its own code, not the
// C library's); nothing is kept or recorded.
TEST(BackupCreate, VerificationThatCannotReadNamesWhatAndWhy) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    BackupManager manager(dir / "backups");
    write_text_file(source, "first content");
    ASSERT_TRUE(manager.create_backup(source, BackupKind::Manual, "kept").is_ok());
    const std::string index_before = read_text_file(manager.index_path());
    const std::set<std::string> names_before = folder_names(manager.backup_dir);

    // The source gone from its name once copied.
    detail::BackupStepHooks hooks;
    hooks.after_copy = [&] { stdfs::rename(source, dir / "moved.img"); };
    fs::Result<BackupRecord> r = detail::create_backup_with(manager, source, BackupKind::Automatic, "", hooks);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Backup SHA-256 verification failed after copy.");
#ifdef _WIN32
    const std::string gone = fs::system_error_text(std::error_code(2, std::system_category()));  // file not found
#else
    const std::string gone = fs::system_error_text(ENOENT);
#endif
    EXPECT_EQ(r.error->detail, "Reading the source again failed: " + source.string() + ": " + gone);
    EXPECT_EQ(read_text_file(manager.index_path()), index_before);
    EXPECT_EQ(folder_names(manager.backup_dir), names_before);

#ifndef _WIN32  // Windows refuses to rename a file open for writing
    // The copy gone from its name before it is read back.
    stdfs::rename(dir / "moved.img", source);
    stdfs::path temp;
    hooks = {};
    hooks.before_read_back = [&] {
        for (const auto& entry : stdfs::directory_iterator(manager.backup_dir))
            if (entry.path().extension() == ".copytmp") temp = entry.path();
        stdfs::rename(temp, dir / "moved");
    };
    r = detail::create_backup_with(manager, source, BackupKind::Automatic, "", hooks);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Backup SHA-256 verification failed after copy.");
    EXPECT_EQ(r.error->detail,
              "Reading the copy back failed: " + temp.string() + ": " + fs::system_error_text(ENOENT));
    EXPECT_EQ(read_text_file(dir / "moved"), "first content");
    EXPECT_EQ(read_text_file(manager.index_path()), index_before);
    EXPECT_EQ(folder_names(manager.backup_dir), names_before);
#endif
}

TEST(BackupCreate, SourceChangedBeforeHashingRemovesTheCopyAndRecordsNothing) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    write_text_file(source, "first content");
    BackupManager manager(dir / "backups");
    ASSERT_TRUE(manager.create_backup(source, BackupKind::Manual, "kept").is_ok());
    const std::string index_before = read_text_file(manager.index_path());

    detail::BackupStepHooks hooks;
    hooks.after_copy = [&] { write_text_file(source, "changed content"); };
    const fs::Result<BackupRecord> r =
        detail::create_backup_with(manager, source, BackupKind::Automatic, "", hooks);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, "Backup SHA-256 verification failed after copy.");
    EXPECT_EQ(r.error->detail, platform::to_utf8(source) +
                                   ": the archive changed while it was copied; the copy was removed and nothing "
                                   "was recorded");
    EXPECT_EQ(read_text_file(manager.index_path()), index_before);
    EXPECT_EQ(folder_names(manager.backup_dir).size(), 2u);  // the first copy and the index
}

// Writes `bytes` over the start of `file`, its size kept.
void overwrite_start(const stdfs::path& file, const std::string& bytes) {
    std::fstream in_place(file, std::ios::binary | std::ios::in | std::ios::out);
    in_place << bytes;
    ASSERT_TRUE(in_place.flush()) << file.string();
}

// The archive's last write a day back: a write to it then moves its stamp,
// however coarse the disk's clock (a write within one of its time steps of
// the last change would leave the stamp as it was).
void set_back_a_day(const stdfs::path& file) {
    stdfs::last_write_time(file, stdfs::last_write_time(file) - std::chrono::hours(24));
}

// A proof that fails blames what changed: the archive, whose stamp moved as
// another program wrote to it while it was copied; the copy, which read back
// differently while the archive stood still (its disk gave back other bytes
// than it was given); or the archive's end, met early as it shrank during its
// second read. The first two differ only in the file written, at the same
// step. Nothing is kept or recorded, and a still archive keeps its bytes.
TEST(BackupCreate, AFailedProofBlamesWhatChanged) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    const std::string content = "first content of the archive";
    BackupManager manager(dir / "backups");
    write_text_file(source, content);
    ASSERT_TRUE(manager.create_backup(source, BackupKind::Manual, "kept").is_ok());
    const std::string index_before = read_text_file(manager.index_path());
    const std::set<std::string> names_before = folder_names(manager.backup_dir);
    const auto temporary = [&] {
        for (const auto& entry : stdfs::directory_iterator(manager.backup_dir))
            if (entry.path().extension() == ".copytmp") return entry.path();
        return stdfs::path();
    };

    const std::string removed = "; the copy was removed and nothing was recorded";
    struct Case {
        const char* what;
        bool copy_written;   // at the copy's growth: the copy written, else the archive
        bool shrunk;         // the archive cut short once sized for its second read
        bool archive_still;  // the archive keeps its bytes
    };
    const Case cases[] = {
        {"copy read back differently", true, false, true},
        {"archive written while copied", false, false, false},
        {"archive shrunk while read again", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(source, content);
        set_back_a_day(source);
        stdfs::path copy;
        detail::BackupStepHooks hooks;
        if (c.shrunk) {
            hooks.source_sized = [&] { stdfs::resize_file(source, 5); };
        } else {
            hooks.copy_grew = [&](std::uint64_t) {
                copy = temporary();
                overwrite_start(c.copy_written ? copy : source, "FIRST");
            };
        }
        const fs::Result<BackupRecord> r =
            detail::create_backup_with(manager, source, BackupKind::Manual, "", hooks);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Backup SHA-256 verification failed after copy.");
        std::string detail;
        if (c.shrunk) {
            detail = "Reading the source again failed: " + platform::to_utf8(source) + ": it ended early";
        } else if (c.copy_written) {
            detail = platform::to_utf8(copy) + ": the copy read back differently from the archive, which did not " +
                     "change" + removed;
        } else {
            detail = platform::to_utf8(source) + ": the archive changed while it was copied" + removed;
        }
        EXPECT_EQ(r.error->detail, detail);
        if (c.archive_still) {
            EXPECT_EQ(read_text_file(source), content);
        }
        EXPECT_EQ(read_text_file(manager.index_path()), index_before);
        EXPECT_EQ(folder_names(manager.backup_dir), names_before);
    }
}

// Another program changes the archive while it is copied: it writes into
// bytes already copied, and the failure says that the archive changed
// meanwhile; or it cuts the archive short, and the copy says that its source
// ended early and where. Nothing is recorded, and the archive is as the other
// program left it.
TEST(BackupCreate, SourceChangedDuringTheCopyNamesTheCauseAndRecordsNothing) {
    // More than one step of the copy (16 MiB): the copy tells of its growth before it ends.
    const std::uint64_t size = (16u << 20) + 4096;
    struct Case {
        const char* what;
        bool cut_short;  // truncated to 1,000,000 bytes, else "FIRST" written over the copied "first"
        std::vector<std::uint64_t> grown;
        const char* message;
        std::string detail_after_path;  // the detail, after the archive's path where it names it
    };
    const Case cases[] = {
        {"written in place", false, {16u << 20, size}, "Backup SHA-256 verification failed after copy.",
         ": the archive changed while it was copied; the copy was removed and nothing was recorded"},
        {"cut short", true, {16u << 20}, "Failed to copy archive to backup location.",
         "Failed to copy file. (the source ended early, after " + std::to_string(16u << 20) + " of its " +
             std::to_string(size) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        write_text_file(source, "first content");
        stdfs::resize_file(source, size);
        BackupManager manager(dir / "backups");
        ASSERT_TRUE(manager.create_backup(source, BackupKind::Manual, "kept").is_ok());
        const std::string index_before = read_text_file(manager.index_path());
        const std::set<std::string> names_before = folder_names(manager.backup_dir);
        set_back_a_day(source);

        detail::BackupStepHooks hooks;
        std::vector<std::uint64_t> grown;
        hooks.copy_grew = [&](std::uint64_t bytes) {
            grown.push_back(bytes);
            if (grown.size() != 1) return;
            if (c.cut_short) {
                stdfs::resize_file(source, 1000000);
                return;
            }
            std::fstream in_place(source, std::ios::binary | std::ios::in | std::ios::out);
            in_place << "FIRST";  // over the copied "first"
        };
        const fs::Result<BackupRecord> r =
            detail::create_backup_with(manager, source, BackupKind::Manual, "", hooks);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(grown, c.grown);
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(r.error->detail, c.cut_short ? c.detail_after_path : platform::to_utf8(source) + c.detail_after_path);
        EXPECT_EQ(read_text_file(manager.index_path()), index_before);
        EXPECT_EQ(folder_names(manager.backup_dir), names_before);
        EXPECT_EQ(stdfs::file_size(source), c.cut_short ? 1000000u : size);
    }
}

// Cancel ends a backup at the copy's next step, and the wait for another
// task of this program writing the index: no copy stays, nothing is
// recorded, and the failure says it was canceled.
TEST(BackupCreate, CancelEndsTheCopyAndTheWaitForTheIndex) {
    const std::uint64_t size = (32u << 20) + 4096;  // three steps of the copy
    for (const bool at_the_index : {false, true}) {
        SCOPED_TRACE(at_the_index ? "waiting for the index" : "copying");
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        write_text_file(source, "content");
        stdfs::resize_file(source, size);
        BackupManager manager(dir / "backups");
        ASSERT_TRUE(manager.create_backup(source, BackupKind::Manual, "kept").is_ok());
        const std::string index_before = read_text_file(manager.index_path());
        const std::set<std::string> names_before = folder_names(manager.backup_dir);

        std::atomic<bool> cancel{false};
        detail::BackupStepHooks hooks;
        std::vector<std::uint64_t> grown;
        hooks.copy_grew = [&](std::uint64_t bytes) {
            grown.push_back(bytes);
            if (!at_the_index) cancel = true;
        };
        std::optional<fs::FileLock> writing;  // another task's hold on the index, from this thread
        if (at_the_index) {
            writing = fs::FileLock::acquire(fs::lock_file_path(manager.index_path()), {});
            ASSERT_TRUE(writing->held());
        }
        std::optional<fs::Result<BackupRecord>> r;
        std::thread backup([&] { r = detail::create_backup_with(manager, source, BackupKind::Manual, "", hooks, &cancel); });
        if (at_the_index) {
            EXPECT_TRUE(test::wait_until([] { return fs::FileLock::takers_waiting_here() != 0; }))
                << "the backup never waited for the index";
            cancel = true;
        }
        backup.join();
        writing.reset();
        ASSERT_FALSE(r->is_ok());
        EXPECT_TRUE(r->error->canceled);
        EXPECT_EQ(r->error->message, BackupManager::kBackupCanceledMessage);
        EXPECT_EQ(grown.size(), at_the_index ? 3u : 1u);
        EXPECT_EQ(read_text_file(manager.index_path()), index_before);
        EXPECT_EQ(folder_names(manager.backup_dir), names_before);
    }
}

// An index that cannot be read (or whose lock cannot be taken) is never
// waited on nor written over, and the verified copy stays under a backup name
// of its own: the failure names the index or lock file, why, and the copy,
// which the folder's later tidy leaves alone.
TEST(BackupCreate, IndexThatCannotBeUpdatedKeepsTheVerifiedCopy) {
    const std::string valid_index = "[{\"id\":\"a\",\"backup_file_path\":\"/x/a\"}]\n";
    const std::string one_array = R"([{"id":"one","backup_file_path":"/x/1"}])";
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& index, const stdfs::path& lock)> plant;
        bool at_lock;         // the failure names the lock file, else the index
        std::string reason;   // after "<file>: "
        bool reason_is_start; // the reason is the start of the parser's text
    };
    std::vector<Case> cases = {
        {"bad JSON", [](const stdfs::path& index, const stdfs::path&) { write_text_file(index, "[{\"id\":"); }, false,
         "JSON parse error at line 1, column 8", true},
        {"key of another type",
         [](const stdfs::path& index, const stdfs::path&) {
             write_text_file(index, R"([{"id":"a","backup_file_path":"/x/a"}, {"id":"b","size_bytes":"12"}])");
         },
         false, "Record 2: \"size_bytes\" has the wrong type (string)", false},
        {"object at the top",
         [](const stdfs::path& index, const stdfs::path&) { write_text_file(index, R"({"records": []})"); }, false,
         "The top-level value is not an array (object)", false},
        {"null at the top", [](const stdfs::path& index, const stdfs::path&) { write_text_file(index, "null\n"); }, false,
         "The top-level value is not an array (null)", false},
        {"a second array after the first",
         [](const stdfs::path& index, const stdfs::path&) {
             write_text_file(index, R"([{"id":"one","backup_file_path":"/x/1"}])"
                                    "\n"
                                    R"([{"id":"two","backup_file_path":"/x/2"}])");
         },
         false, "JSON parse error at line 2, column 1", true},
        // The JSON library alone would take the NUL for the end of the file, and the next save would drop "two".
        {"a NUL byte between two arrays",
         [&](const stdfs::path& index, const stdfs::path&) {
             write_text_file(index, one_array + std::string(1, '\0') + R"([{"id":"two","backup_file_path":"/x/2"}])");
         },
         false,
         "JSON parse error at line 1, column " + std::to_string(one_array.size() + 1) +
             ": syntax error while parsing value - unexpected NUL byte; expected end of input",
         false},
        {"folder at the index", [](const stdfs::path& index, const stdfs::path&) { stdfs::create_directories(index / "in"); },
         false, fs::system_error_text(EISDIR), false},
        {"folder at the lock",
         [&](const stdfs::path& index, const stdfs::path& lock) {
             write_text_file(index, valid_index);
             stdfs::create_directories(lock / "in");
         },
         true, fs::system_error_text(EISDIR), false},
    };
    if (test::kNamedPipesAvailable) {
        cases.push_back({"pipe at the index",
                         [](const stdfs::path& index, const stdfs::path&) { ASSERT_TRUE(test::make_named_pipe(index)); },
                         false, "Not a regular file", false});
        cases.push_back({"pipe at the lock",
                         [&](const stdfs::path& index, const stdfs::path& lock) {
                             write_text_file(index, valid_index);
                             ASSERT_TRUE(test::make_named_pipe(lock));
                         },
                         true, fs::system_error_text(EINVAL), false});
    }
#ifndef _WIN32  // the Windows build's std::filesystem cannot make links
    cases.push_back({"link at the lock",
                     [&](const stdfs::path& index, const stdfs::path& lock) {
                         write_text_file(index, valid_index);
                         stdfs::create_symlink(index, lock);
                     },
                     true, fs::system_error_text(ELOOP), false});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        write_text_file(source, "archive bytes");
        BackupManager manager(dir / "backups");
        stdfs::create_directories(manager.backup_dir);
        const stdfs::path lock = fs::lock_file_path(manager.index_path());
        c.plant(manager.index_path(), lock);
        // Bytes of an index file; the kind of anything else (a pipe is never read here).
        const auto index_now = [&] {
            const stdfs::file_status status = stdfs::symlink_status(manager.index_path());
            return stdfs::is_regular_file(status) ? read_text_file(manager.index_path())
                                               : std::to_string(static_cast<int>(status.type()));
        };
        const std::string index_before = index_now();
        const std::set<std::string> names_before = folder_names(manager.backup_dir);

        fs::Result<BackupRecord> made;
        EXPECT_TRUE(test::ends_within(test::kBlockedLimit, c.at_lock ? lock : manager.index_path(), [&] {
            if (!c.at_lock) {
                EXPECT_TRUE(manager.list_backups({}).empty());
            }
            made = manager.create_backup(source, BackupKind::Manual, "");
        }));
        ASSERT_FALSE(made.is_ok());
        EXPECT_EQ(made.error->message, "Backup file was created, but updating backup index failed.");
        const std::string& detail = made.error->detail;
        const std::string where =
            (c.at_lock ? fs::lock_file_text(lock) : platform::to_utf8(manager.index_path())) + ": ";
        EXPECT_EQ(detail.rfind(where + c.reason, 0), 0u) << detail;
        const std::string kept_note = "; the backup file is kept, not in the index: ";
        const std::size_t note = detail.find(kept_note);
        ASSERT_NE(note, std::string::npos) << detail;
        if (!c.reason_is_start) {
            EXPECT_EQ(detail.substr(0, note), where + c.reason);
        }
        const stdfs::path kept = platform::from_utf8(detail.substr(note + kept_note.size()));
        EXPECT_EQ(kept.parent_path(), manager.backup_dir);
        EXPECT_EQ(kept.filename().string().rfind("gta3_", 0), 0u) << kept;
        EXPECT_EQ(read_text_file(kept), "archive bytes");

        // The index as it was; the folder holds the copy besides, and nothing else.
        EXPECT_EQ(index_now(), index_before);
        std::set<std::string> names = names_before;
        names.insert(kept.filename().string());
        EXPECT_EQ(folder_names(manager.backup_dir), names);
        // Once the index can be updated again, the folder's tidy takes a killed
        // backup's temporary for the same name, and leaves the copy.
        std::error_code ec;
        stdfs::remove_all(manager.index_path(), ec);
        stdfs::remove_all(lock, ec);
        const stdfs::path dead_temp =
            kept.string() + "." + std::to_string(test::ended_process_id()) + ".1.copytmp";
        write_text_file(dead_temp, "half");
        test::set_written_long_ago(dead_temp);
        EXPECT_TRUE(manager.list_backups({}).empty());
        EXPECT_FALSE(stdfs::exists(dead_temp));
        EXPECT_EQ(read_text_file(kept), "archive bytes");
    }
}

#ifndef _WIN32
// args: the archive and the backup folder; a copy too large for the limit.
const test::Helper kBackUpTooLarge("back-up-too-large", with_file_size_limit([](const test::HelperArgs& args) {
    const stdfs::path big = args.at(0);
    const stdfs::path folder = args.at(1);
    const fs::Result<BackupRecord> r = BackupManager(folder).create_backup(big, BackupKind::Manual, "");
    if (error_message(r) != "Failed to copy archive to backup location.") return 1;
    if (r.error->detail.rfind("Failed to copy file. (System error", 0) != 0) return 2;
    return folder_names(folder).empty() ? 0 : 3;
}));

// args: the archive and the backup folder; a copy that fits and an index that does not.
const test::Helper kBackUpIndexTooLarge("back-up-index-too-large", with_file_size_limit([](const test::HelperArgs& args) {
    const stdfs::path small = args.at(0);
    const stdfs::path folder = args.at(1);
    BackupManager manager(folder);
    const fs::Result<BackupRecord> r = manager.create_backup(small, BackupKind::Manual, std::string(100, 'r'));
    if (error_message(r) != "Backup file was created, but updating backup index failed.") return 1;
    const std::string start = manager.index_path().string() +
                              ": Failed to flush backup index. (System error 27: File too large); the backup "
                              "file is kept, not in the index: ";
    if (r.error->detail.rfind(start, 0) != 0) return 2;
    const stdfs::path kept = r.error->detail.substr(start.size());
    if (read_text_file(kept) != "s") return 3;
    return folder_names(folder) == std::set<std::string>{kept.filename().string()} ? 0 : 4;
}));
#endif

TEST(BackupCreate, FailedWritesLeaveNoTemporaryFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and a file-size limit, which Windows lacks";
#else
    test::ScratchDir dir;
    const stdfs::path big = dir / "big.img";
    const stdfs::path small = dir / "small.img";
    write_text_file(big, std::string(64 * 1024, 'b'));
    write_text_file(small, "s");
    const stdfs::path folder = dir / "backups";

    // The copy cannot grow past 16 KiB: nothing remains in the folder.
    const int copy_code = run_with_file_size_limit(16 * 1024, "back-up-too-large", {big.string(), folder.string()});
    EXPECT_EQ(copy_code, 0);

    // The copy fits, the index does not: the failure names the index, why
    // and the copy, which stays; the temporary index does not.
    const int index_code = run_with_file_size_limit(64, "back-up-index-too-large", {small.string(), folder.string()});
    EXPECT_EQ(index_code, 0);
#endif
}

// A full disk, a read-only folder, a file-size limit, a failed flush: the
// failure says what the system said, and the folder keeps nothing of it but,
// when only the index could not be written, the verified copy.
TEST(BackupCreate, EveryFailureCarriesTheSystemsReason) {
    struct Case {
        const char* what;
        std::optional<fs::FileOutputStep> step;  // a fault of this step, or
        std::uint64_t size_limit;                  // a file-size limit (0: none)
        std::string reason;                        // long reasons make a large index
        const char* message;
        std::string detail_part;
    };
    const std::string too_large = fs::system_error_text(EFBIG);
    const std::vector<Case> cases = {
        {"read-only folder", fs::FileOutputStep::Create, 0, "", "Failed to copy archive to backup location.",
         "Failed to create backup file. (" + fs::system_error_text(EROFS) + ")"},
        {"full disk", fs::FileOutputStep::Write, 0, "", "Failed to copy archive to backup location.",
         "Failed to copy file. (" + fs::system_error_text(ENOSPC) + ")"},
        {"flush refused", fs::FileOutputStep::Sync, 0, "", "Failed to copy archive to backup location.",
         "Failed to copy file. (" + fs::system_error_text(EIO) + ")"},
        {"copy past the file-size limit", std::nullopt, 16 * 1024, "", "Failed to copy archive to backup location.",
         "Failed to copy file. (" + too_large + ")"},
        {"index past the file-size limit", std::nullopt, 1024, std::string(2000, 'r'),
         "Backup file was created, but updating backup index failed.",
         ": Failed to flush backup index. (" + too_large + ")"},
    };
    const std::map<fs::FileOutputStep, int> errors = {{fs::FileOutputStep::Create, EROFS},
                                                        {fs::FileOutputStep::Write, ENOSPC},
                                                        {fs::FileOutputStep::Sync, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.size_limit != 0 && !test::FileSizeLimit::kAvailable) continue;
        test::ScratchDir dir;
        const stdfs::path source = dir / "gta3.img";
        write_text_file(source, std::string(c.reason.empty() ? 64 * 1024 : 100, 'a'));
        BackupManager manager(dir / "backups");
        fs::Result<BackupRecord> r;
        {
            std::optional<fs::FileOutputFault> fault;
            if (c.step) fault.emplace(*c.step, errors.at(*c.step));
            std::optional<test::FileSizeLimit> limit;
            if (c.size_limit != 0) {
                limit.emplace(c.size_limit);
                ASSERT_TRUE(limit->ok());
            }
            r = manager.create_backup(source, BackupKind::Manual, c.reason);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_NE(r.error->detail.find(c.detail_part), std::string::npos) << r.error->detail;
        std::set<std::string> kept;
        if (c.reason.size() > 0) {
            EXPECT_EQ(r.error->detail.rfind(manager.index_path().string(), 0), 0u) << r.error->detail;
            const std::string note = "; the backup file is kept, not in the index: ";
            const std::size_t at = r.error->detail.find(note);
            ASSERT_NE(at, std::string::npos) << r.error->detail;
            kept.insert(stdfs::path(r.error->detail.substr(at + note.size())).filename().string());
        }
        EXPECT_EQ(folder_names(manager.backup_dir), kept);
        EXPECT_TRUE(manager.create_backup(source, BackupKind::Manual, c.reason).is_ok());  // the fault was all
    }

    // A backup folder that cannot be made says why as well.
    test::ScratchDir dir;
    write_text_file(dir / "gta3.img", "archive");
    write_text_file(dir / "file", "in the way");
    const fs::Result<BackupRecord> r =
        BackupManager(dir / "file" / "backups").create_backup(dir / "gta3.img", BackupKind::Manual, "");
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Failed to create backup directory.");
#ifndef _WIN32
    EXPECT_EQ(r.error->detail, fs::system_error_text(ENOTDIR));
#endif
}

// The first look at a folder removes what backups killed on their way left:
// a copy's temporary (with the copy it had named but not recorded, or the
// empty claim of its name or a counter form of it, made by earlier versions
// and on disks without hard links), on such disks the mark of a copy moved to
// its name and not recorded, an index temporary, a lock nobody holds.
// Recorded copies, copies kept unrecorded, running processes' files, files
// written a moment ago and strangers stay.
TEST(BackupCreate, FirstLookAtAFolderRemovesWhatKilledBackupsLeft) {
    test::ScratchDir dir;
    BackupManager manager(dir / "backups");
    const stdfs::path& folder = manager.backup_dir;
    stdfs::create_directories(folder);
    const long ended = test::ended_process_id();
    ASSERT_GT(ended, 0);
    const std::string dead = "." + std::to_string(ended) + ".";
    const std::string live = "." + std::to_string(test::running_process_id()) + ".";

    // Killed after its record was saved: the copy stays, its temporary name goes.
    write_text_file(folder / "r_auto.img", "recorded");
    stdfs::create_hard_link(folder / "r_auto.img", folder / ("r_auto.img" + dead + "1.copytmp"));
    // The same, its record naming the folder by another path.
    write_text_file(folder / "s_auto.img", "recorded");
    stdfs::create_hard_link(folder / "s_auto.img", folder / ("s_auto.img" + dead + "12.copytmp"));
    // Killed between naming the copy and saving its record: both go.
    write_text_file(folder / "u_auto.img", "unrecorded");
    stdfs::create_hard_link(folder / "u_auto.img", folder / ("u_auto.img" + dead + "2.copytmp"));
    // An earlier version's empty claim and its copy's temporary.
    write_text_file(folder / "l_manual.img", "");
    write_text_file(folder / ("l_manual.img" + dead + "3.copytmp"), "half a co");
    // Killed between claiming a counter name and renaming the copy over it
    // (no hard links); a copy kept unrecorded at the next name stays.
    write_text_file(folder / ("c_auto.img" + dead + "8.copytmp"), "whole copy");
    write_text_file(folder / "c_auto_1.img", "");
    write_text_file(folder / "c_auto_2.img", "kept copy");
    // No hard links: killed after the copy moved to its name, before its
    // record (both go), and after its record (the mark goes).
    write_text_file(folder / "m_auto_1.img", "unrecorded copy");
    write_text_file(folder / ("m_auto_1.img" + dead + "9.linkmark"), "");
    write_text_file(folder / ("r_auto.img" + dead + "10.linkmark"), "");
    // Killed while copying, and while writing the index.
    write_text_file(folder / ("x_auto.img" + dead + "4.copytmp"), "half");
    write_text_file(folder / ("backups_index.json" + dead + "5.json.tmp"), "[");
    write_text_file(fs::lock_file_path(manager.index_path()), "");
    const std::set<std::string> kept = {
        "backups_index.json", "r_auto.img", "s_auto.img",
        "backups_index.json.lock",                  // the user's own
        "z_auto.img" + dead + "13.copytmp",         // written a moment ago (its writer's lock may not reach here)
        "y_auto.img" + live + "6.copytmp",          // a backup running now
        "n_auto.img", "n_auto.img" + live + "11.linkmark",
        "stranger_manual.img", "empty_auto.img",    // no temporary says whose they are
        "c_auto_2.img", "c_auto_1x.img",            // not empty; not a counter form
        "other.json" + dead + "7.json.tmp",         // not the index's
    };
    for (const char* name : {"stranger_manual.img", "empty_auto.img", "c_auto_1x.img"}) write_text_file(folder / name, "");
    write_text_file(folder / ("y_auto.img" + live + "6.copytmp"), "running");
    write_text_file(folder / "n_auto.img", "running, moved");
    write_text_file(folder / ("n_auto.img" + live + "11.linkmark"), "");
    write_text_file(folder / ("other.json" + dead + "7.json.tmp"), "{");
    write_text_file(folder / "backups_index.json.lock", "");
    test::age_temporaries(folder);
    write_text_file(folder / ("z_auto.img" + dead + "13.copytmp"), "being written");
    ASSERT_TRUE(manager
                    .save_index({make_record("r_auto.img", folder / "r_auto.img", dir / "r.img"),
                                 make_record("s_auto.img", dir / "other" / ".." / "backups" / "s_auto.img",
                                             dir / "s.img")})
                    .is_ok());
    stdfs::create_directory(dir / "other");

    EXPECT_EQ(manager.list_backups({}).size(), 2u);
    EXPECT_EQ(folder_names(folder), kept);
    EXPECT_EQ(read_text_file(folder / "r_auto.img"), "recorded");
}

#ifndef _WIN32
// A program in another pid namespace lists the backups while one is made:
// the copy's temporary names a process it cannot find, but its writer holds
// it from creation to record, so it is left alone and the backup succeeds.
// Manual backups, those before commits and those before restores share it.
TEST(BackupCreate, ACopyListedFromAnotherPidNamespaceIsKept) {
    test::ScratchDir dir;
    const stdfs::path source = dir / "gta3.img";
    write_bytes(source, valid_archive_bytes(1));
    const BackupManager manager(dir / "backups");
    const test::BackupListedElsewhere run = test::back_up_while_listed_from_another_pid_namespace(manager, source);
    if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
    EXPECT_EQ(run.lister, 0);
    ASSERT_TRUE(run.backup.is_ok()) << run.backup.error->message << " " << run.backup.error->detail;
    EXPECT_EQ(read_text_file(run.backup.value->backup_file_path), read_text_file(source));
    EXPECT_EQ(ids_of(manager.list_backups(source)), std::vector<std::string>{run.backup.value->id});
    EXPECT_EQ(folder_names(manager.backup_dir), (std::set<std::string>{"backups_index.json", run.backup.value->id}));
}
#endif

// ---------------------------------------------------------------- hashing and text

TEST(BackupHash, DigestsOfFilesAndEmptyTextForUnreadableOnes) {
    test::ScratchDir dir;
    std::string large(200000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + 7);
    write_text_file(dir / "empty", "");
    write_text_file(dir / "abc", "abc");
    write_text_file(dir / "large", large);
    EXPECT_EQ(BackupManager::compute_file_sha256(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(BackupManager::compute_file_sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(BackupManager::compute_file_sha256(dir / "large"),
              fs::Sha256::hash_bytes_hex({reinterpret_cast<const std::uint8_t*>(large.data()), large.size()}));
    EXPECT_EQ(BackupManager::compute_file_sha256(dir / "missing"), "");
    // A folder opens but every read fails: no digest of the bytes read so far.
    EXPECT_EQ(BackupManager::compute_file_sha256(dir.path), "");
}

TEST(BackupHash, RecoveryInstructionsText) {
    BackupRecord r = make_record("id", "/b/gta3_x_manual.img", "/games/gta3.img");
    EXPECT_EQ(BackupManager::recovery_instructions(r),
              "Manual Recovery Instructions:\n"
              "1. Close GTA San Andreas or any modding tool using the target IMG.\n"
              "2. Locate backup file:\n"
              "   /b/gta3_x_manual.img\n"
              "3. Copy it over the original archive:\n"
              "   /games/gta3.img\n"
              "4. Verify SHA-256 if needed: " + std::string(64, 'a'));
    r.sha256_hex.clear();
    const std::string text = BackupManager::recovery_instructions(r);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "4. Verify SHA-256 if needed: ");
}

// ---------------------------------------------------------------- restore

struct RestoreFixture {
    test::ScratchDir dir;
    stdfs::path archive = dir / "games" / "gta3.img";
    BackupManager manager{dir / "backups"};
    BackupRecord record;

    RestoreFixture() {
        stdfs::create_directories(archive.parent_path());
        write_bytes(archive, valid_archive_bytes(1));
        record = *manager.create_backup(archive, BackupKind::Manual, "").value;
        write_bytes(archive, valid_archive_bytes(2));
    }
    // Names in the archive's folder, to find left-over temporaries.
    std::set<std::string> archive_folder() const { return folder_names(archive.parent_path()); }
};

TEST(BackupRestore, RestoresOverTheOriginalAfterBackingItUp) {
    RestoreFixture f;
    const std::string edited = read_text_file(f.archive);
    ASSERT_TRUE(f.manager.restore_backup(f.record, {}).is_ok());
    EXPECT_EQ(read_text_file(f.archive), read_text_file(f.record.backup_file_path));
    EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});

    // What the restore replaced was backed up first.
    const std::vector<BackupRecord> listed = f.manager.list_backups(f.archive);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].reason, "Automatic backup before restore");
    EXPECT_EQ(listed[0].kind, BackupKind::Automatic);
    EXPECT_EQ(read_text_file(listed[0].backup_file_path), edited);

    // A target of its own: nothing there to back up. Its folder is never created.
    const stdfs::path elsewhere = f.dir / "new" / "copy.img";
    const fs::Result<void> no_folder = f.manager.restore_backup(f.record, elsewhere);
    ASSERT_FALSE(no_folder.is_ok());
    EXPECT_EQ(no_folder.error->message, BackupManager::kRestoreFolderMissingMessage);
    EXPECT_EQ(no_folder.error->detail, platform::to_utf8(f.dir / "new"));
    EXPECT_FALSE(stdfs::exists(f.dir / "new"));
    stdfs::create_directory(f.dir / "new");
    ASSERT_TRUE(f.manager.restore_backup(f.record, elsewhere).is_ok());
    EXPECT_EQ(read_text_file(elsewhere), read_text_file(f.record.backup_file_path));
    EXPECT_EQ(f.manager.list_backups({}).size(), 2u);
}

// A backup made through any spelling of the archive's path records the path
// as the disk names the file (Windows: its final path, as a drive path, so
// never a \\?\ form): listed under every spelling, and restored to the file.
// A record that an earlier release wrote in \\?\ form still restores.
TEST(BackupRestore, ARecordNamesTheArchiveAsTheDiskDoes) {
    RestoreFixture f;
    const stdfs::path named = fs::final_path(f.archive);
    EXPECT_EQ(f.record.original_archive_path, named);
    const test::PathSpellings other(f.archive);
    for (const test::PathSpelling& spelling : other.spellings()) {
        SCOPED_TRACE(spelling.what);
        const fs::Result<BackupRecord> made = f.manager.create_backup(spelling.path, BackupKind::Manual, "");
        ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
        EXPECT_EQ(made.value->original_archive_path, named);
        EXPECT_TRUE(platform::is_absolute_path(made.value->original_archive_path));
        EXPECT_EQ(ids_of(f.manager.list_backups(spelling.path)).front(), made.value->id);
        EXPECT_EQ(ids_of(f.manager.list_backups(f.archive)).front(), made.value->id);
        write_bytes(f.archive, valid_archive_bytes(3));
        const fs::Result<void> restored = f.manager.restore_backup(*made.value, {});
        ASSERT_TRUE(restored.is_ok()) << restored.error->message << " " << restored.error->detail;
        EXPECT_EQ(read_text_file(f.archive), read_text_file(made.value->backup_file_path));
        EXPECT_EQ(f.archive_folder(), std::set<std::string>{"gta3.img"});
    }
#ifdef _WIN32
    BackupRecord long_form = f.record;
    long_form.original_archive_path = L"\\\\?\\" + stdfs::absolute(f.archive).native();
    EXPECT_TRUE(platform::is_absolute_path(long_form.original_archive_path));
    EXPECT_EQ(ids_of(f.manager.list_backups(f.archive)).back(), f.record.id);
    write_bytes(f.archive, valid_archive_bytes(3));
    const fs::Result<void> restored = f.manager.restore_backup(long_form, {});
    ASSERT_TRUE(restored.is_ok()) << restored.error->message << " " << restored.error->detail;
    EXPECT_EQ(read_text_file(f.archive), read_text_file(f.record.backup_file_path));
#endif
    if (!other.not_staged().empty()) GTEST_SKIP() << "not staged here: " << other.not_staged().front();
}

#ifdef _WIN32
// A drive letter mapped to the archive's folder (subst) is gone after a
// logoff: a backup made through it names the file by its final path, so it
// is still listed with the archive's backups, and restores.
TEST(BackupRestore, ABackupThroughADriveThatIsGoneIsListedAndRestores) {
    RestoreFixture f;
    const stdfs::path folder = stdfs::absolute(f.archive.parent_path());
    wchar_t drive[] = L"?:";
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'Q'; letter <= L'Y' && drive[0] == L'?'; ++letter)
        if ((used & (1u << (letter - L'A'))) == 0) drive[0] = letter;
    if (drive[0] == L'?') GTEST_SKIP() << "no free drive letter";
    ASSERT_TRUE(DefineDosDeviceW(0, drive, folder.c_str()));
    const stdfs::path through_drive = stdfs::path(std::wstring(drive) + L"\\gta3.img");
    const bool opens = GetFileAttributesW(through_drive.c_str()) != INVALID_FILE_ATTRIBUTES;
    fs::Result<BackupRecord> made;
    if (opens) made = f.manager.create_backup(through_drive, BackupKind::Manual, "");
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, folder.c_str());
    if (!opens) {
        GTEST_SKIP() << "files do not open through a drive defined with DefineDosDeviceW here (Wine; a drive "
                        "Wine's own mount manager defines is a volume of its own to Wine, whose final path keeps "
                        "that letter)";
    }
    ASSERT_TRUE(made.is_ok()) << made.error->message << " " << made.error->detail;
    EXPECT_EQ(made.value->original_archive_path, fs::final_path(f.archive));
    EXPECT_EQ(ids_of(f.manager.list_backups(f.archive)).front(), made.value->id);
    write_bytes(f.archive, valid_archive_bytes(3));
    const fs::Result<void> restored = f.manager.restore_backup(*made.value, {});
    ASSERT_TRUE(restored.is_ok()) << restored.error->message << " " << restored.error->detail;
    EXPECT_EQ(read_text_file(f.archive), read_text_file(made.value->backup_file_path));
}
#endif

TEST(BackupRestore, ChecksRunInOrderAndLeaveTheTargetUntouched) {
    RestoreFixture f;
    const std::string target_before = read_text_file(f.archive);
    const stdfs::path broken = f.dir / "broken.img";
    write_text_file(broken, "not an archive");
    const stdfs::path lossy_folder = f.dir.path / platform::from_utf8("games\xEF\xBF\xBD");  // "games" + U+FFFD

    struct Case {
        const char* name;
        std::function<void(BackupRecord&)> change;
        stdfs::path target;
        const char* message;
        bool detail_is_backup_path;
    };
    const std::vector<Case> cases = {
        {"missing file", [&](BackupRecord& r) { r.backup_file_path = f.dir / "gone.img"; }, {},
         "Backup file is missing on disk.", true},
        {"hash differs", [](BackupRecord& r) { r.sha256_hex[0] = r.sha256_hex[0] == '0' ? '1' : '0'; }, {},
         "Backup SHA-256 checksum does not match recorded hash; restore aborted.", true},
        {"uppercase hash",
         [](BackupRecord& r) {
             for (char& c : r.sha256_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         {}, "Backup SHA-256 checksum does not match recorded hash; restore aborted.", true},
        {"not VER2, no hash recorded",
         [&](BackupRecord& r) {
             r.backup_file_path = broken;
             r.sha256_hex.clear();
         },
         {}, "Backup archive failed structural VER2 validation; restore aborted.", true},
        {"not VER2 checked before the target",
         [&](BackupRecord& r) {
             r.backup_file_path = broken;
             r.sha256_hex.clear();
             r.original_archive_path.clear();
         },
         {}, "Backup archive failed structural VER2 validation; restore aborted.", true},
        {"no target", [](BackupRecord& r) { r.original_archive_path.clear(); }, {},
         "No target path specified for backup restore.", false},
        {"target is a folder", [](BackupRecord&) {}, f.dir / "games", "Restore target is not a regular file.",
         false},
        {"recorded folder gone", [&](BackupRecord& r) { r.original_archive_path = f.dir / "gone" / "gta3.img"; },
         {}, BackupManager::kRestoreFolderMissingMessage, false},
        // A relative path would lead into the program's current folder.
        {"recorded path relative", [](BackupRecord& r) { r.original_archive_path = "gta3.img"; }, {},
         BackupManager::kRecordedPathMismatchMessage, false},
        // The text of a name that had no UTF-8 form: it names another folder,
        // even one that exists.
        {"recorded path written lossily",
         [&](BackupRecord& r) { r.original_archive_path = lossy_folder / "gta3.img"; },
         {}, BackupManager::kRecordedPathMismatchMessage, false},
    };
    stdfs::create_directory(lossy_folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupRecord record = f.record;
        c.change(record);
        const fs::Result<void> r = f.manager.restore_backup(record, c.target);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->message, c.message);
        if (c.detail_is_backup_path) {
            EXPECT_EQ(r.error->detail, record.backup_file_path.string());
        }
    }
    EXPECT_EQ(read_text_file(f.archive), target_before);
    EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
    EXPECT_TRUE(stdfs::is_empty(lossy_folder));
    EXPECT_FALSE(stdfs::exists(f.dir / "gone"));
    EXPECT_EQ(f.manager.list_backups({}).size(), 1u);  // no backup before a refused restore
}

// A named pipe where the backup was: the restore ends with a failure
// instead of waiting for a writer, and the archive keeps its bytes.
TEST(BackupRestore, ABackupThatIsANamedPipeIsRefusedAtOnce) {
    if (!test::kNamedPipesAvailable) GTEST_SKIP() << test::kNoNamedPipesReason;
    RestoreFixture f;
    const std::string target_before = read_text_file(f.archive);
    stdfs::remove(f.record.backup_file_path);
    ASSERT_TRUE(test::make_named_pipe(f.record.backup_file_path));
    for (const bool hashed : {true, false}) {
        SCOPED_TRACE(hashed ? "hash recorded" : "no hash recorded");
        BackupRecord record = f.record;
        if (!hashed) record.sha256_hex.clear();
        fs::Result<void> r;
        ASSERT_TRUE(test::ends_within(test::kBlockedLimit, record.backup_file_path,
                                      [&] { r = f.manager.restore_backup(record, {}); }));
        EXPECT_EQ(error_message(r), "Backup file is not a regular file; restore aborted.");
        EXPECT_EQ(read_text_file(f.archive), target_before);
    }
    EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
}

TEST(BackupRestore, NoHashAndWarningsOnlyStillRestore) {
    RestoreFixture f;
    // A zero-sized entry is a warning, not an error.
    const stdfs::path warned = f.dir / "warned.img";
    write_bytes(warned, test::raw_img_bytes(test::RawImg().entry("a.dff", 1, test::pattern_bytes(100, 3))
                                                .record("empty.dff", 2, 0)));
    BackupRecord record = f.record;
    record.backup_file_path = warned;
    record.sha256_hex.clear();
    ASSERT_TRUE(f.manager.restore_backup(record, {}).is_ok());
    EXPECT_EQ(read_text_file(f.archive), read_text_file(warned));
}

TEST(BackupRestore, FailedBackupOfTheTargetAbortsTheRestore) {
    RestoreFixture f;
    const std::string target_before = read_text_file(f.archive);
    write_text_file(f.manager.index_path(), "not json");
    const fs::Result<void> r = f.manager.restore_backup(f.record, {});
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message, "Failed to back up the current archive before restore; restore aborted.");
    const std::string& detail = r.error->detail;
    EXPECT_EQ(detail.rfind("Backup file was created, but updating backup index failed. (" +
                               f.manager.index_path().string() + ": JSON parse error at line 1, column 2",
                           0),
              0u)
        << detail;
    EXPECT_NE(detail.find("; the backup file is kept, not in the index: " +
                          (f.manager.backup_dir / "gta3_").string()),
              std::string::npos)
        << detail;
    EXPECT_EQ(read_text_file(f.archive), target_before);
    EXPECT_EQ(read_text_file(f.manager.index_path()), "not json");
}

// The backup, or the copy made of it, changes between the check and the
// replacement: the copy read back is not the backup that was checked, so
// nothing is replaced, and the failure says which of the two changed.
TEST(BackupRestore, ACopyThatIsNotTheCheckedBackupReplacesNothing) {
    struct Case {
        const char* what;
        bool backup_changes;  // else the copy changes once written
        std::string detail;
    };
    const std::string removed = "; the copy was removed and the archive is as it was";
    const std::vector<Case> cases = {
        {"2 KiB written into the backup as the copy begins", true,
         ": the backup changed while it was restored" + removed},
        {"the copy's disk gives back other bytes", false,
         ": the copy read back differently from the backup, which did not change" + removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreFixture f;
        const std::string target_before = read_text_file(f.archive);
        const std::string backup_before = read_text_file(f.record.backup_file_path);
        const auto overwrite_start = [](const stdfs::path& file) {
            std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
            const std::string junk(2048, 'x');
            io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        };
        detail::BackupStepHooks hooks;
        stdfs::path copy;
        bool replaced = false;
        if (c.backup_changes) {
            hooks.before_restore_copy = [&] {
                overwrite_start(f.record.backup_file_path);
                test::set_written_long_ago(f.record.backup_file_path);  // its stamp moves, whatever the clock's step
            };
        } else {
            hooks.restore_copied = [&](const stdfs::path& written) {
                copy = written;
                overwrite_start(written);
            };
        }
        hooks.before_replace = [&] { replaced = true; };
        const fs::Result<void> r = detail::restore_backup_with(f.manager, f.record, {}, hooks);
        ASSERT_FALSE(r.is_ok());
        EXPECT_FALSE(replaced);
        EXPECT_EQ(r.error->message, "Restored copy does not match the backup that was checked; nothing was replaced.");
        EXPECT_EQ(r.error->detail, (c.backup_changes ? f.record.backup_file_path.string() : copy.string()) + c.detail);
        EXPECT_EQ(read_text_file(f.archive), target_before);
        EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
        if (!c.backup_changes) {
            EXPECT_EQ(read_text_file(f.record.backup_file_path), backup_before);
        }
    }
}

// Another program writes the archive after the restore read it and backed
// it up, before the replacement: the last look before the rename sees it,
// nothing is replaced, and the write stays, with the copy of the archive as
// it was read named. Restore never says "Restored" with that write in no file.
TEST(BackupRestore, AWriteAfterThePreRestoreBackupIsNeverReplaced) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path& archive)> write;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"rewritten", [](const stdfs::path& a) {
             write_bytes(a, valid_archive_bytes(9));
             test::set_written_long_ago(a);  // its stamp moves, whatever the clock's step
         },
         "no longer the file that was read"},
        {"removed", [](const stdfs::path& a) { stdfs::remove(a); }, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreFixture f;
        detail::BackupStepHooks hooks;
        hooks.before_replace = [&] { c.write(f.archive); };
        const fs::Result<void> r = detail::restore_backup_with(f.manager, f.record, {}, hooks);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, BackupManager::kRestoreTargetChangedMessage);
        const std::vector<BackupRecord> listed = f.manager.list_backups({});
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(r.error->detail, f.archive.string() + ": " + c.state +
                                       "; the archive as it was read is backed up: " +
                                       listed[0].backup_file_path.string());
        EXPECT_EQ(read_text_file(listed[0].backup_file_path), [&] {
            const test::Bytes b = valid_archive_bytes(2);
            return std::string(b.begin(), b.end());
        }());
        if (stdfs::exists(f.archive)) {
            const test::Bytes written = valid_archive_bytes(9);
            EXPECT_EQ(read_text_file(f.archive), std::string(written.begin(), written.end()));
            EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
        } else {
            EXPECT_TRUE(f.archive_folder().empty());
        }
    }
}

// A rename that fails is followed by a look at both names. The archive still
// the file that was read: it is kept, and the temporary goes. The archive
// gone or another file: the verified copy stays under a lasting name, and
// the failure says where it is, where the archive's backup is, and why the
// rename failed. The rename done though reported failed: said so. Every
// file the failure names as kept or backed up is there.
TEST(BackupRestore, AFailedReplacementLooksAtTheArchiveBeforeSpeaking) {
    struct Case {
        const char* what;
        std::function<void(const stdfs::path& archive, const stdfs::path& aside)> at_rename;
        int error;
        const char* state;  // the archive's, when it is not kept
    };
    const std::vector<Case> cases = {
        {"the rename refused, the archive untouched", [](const stdfs::path&, const stdfs::path&) {}, EIO, ""},
        {"the archive moved away", [](const stdfs::path& archive, const stdfs::path& aside) { stdfs::rename(archive, aside); },
         EIO, "missing"},
        {"the archive rewritten",
         [](const stdfs::path& archive, const stdfs::path&) {
             write_bytes(archive, valid_archive_bytes(9));
             test::set_written_long_ago(archive);
         },
         EIO, "no longer the file that was read"},
        {"the rename takes place, then reports no such file",
         [](const stdfs::path& archive, const stdfs::path&) {
             for (const stdfs::directory_entry& e : stdfs::directory_iterator(archive.parent_path()))
                 if (e.path().filename().string().ends_with(fs::kRestoreVerifiedSuffix)) stdfs::rename(e.path(), archive);
         },
         ENOENT, "the verified restored copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreFixture f;
        const stdfs::path aside = f.dir / "aside.img";
        std::optional<fs::FileOutputFault> refused;
        detail::BackupStepHooks hooks;
        hooks.before_replace = [&] {
            refused.emplace(fs::FileOutputStep::Commit, [&] { c.at_rename(f.archive, aside); }, c.error, 1);
        };
        const std::string archive_before = read_text_file(f.archive);
        const fs::Result<void> r = detail::restore_backup_with(f.manager, f.record, {}, hooks);
        refused.reset();
        ASSERT_FALSE(r.is_ok());
        const std::string reason = f.archive.string() + ": " + fs::system_error_text(c.error);
        if (std::string(c.state).empty()) {
            EXPECT_EQ(r.error->message, "Failed to replace the archive with the restored copy; the archive is as it was.");
            EXPECT_EQ(r.error->detail, reason);
            EXPECT_EQ(read_text_file(f.archive), archive_before);
            EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
            continue;
        }
        const std::vector<BackupRecord> listed = f.manager.list_backups({});
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(read_text_file(listed[0].backup_file_path), archive_before);
        const std::string backed_up = "; the archive as it was before is backed up: " +
                                      listed[0].backup_file_path.string();
        if (c.error == ENOENT) {
            EXPECT_EQ(r.error->message, "Replacing the archive with the restored copy was reported as failed, yet "
                                        "the archive is now the restored copy.");
            EXPECT_EQ(r.error->detail, f.archive.string() + ": " + c.state + backed_up +
                                           "; the replacement was reported failed: Failed to atomically replace "
                                           "target file. (" + reason + ")");
            EXPECT_EQ(read_text_file(f.archive), read_text_file(f.record.backup_file_path));
            EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
            continue;
        }
        EXPECT_EQ(r.error->message,
                  "Failed to replace the archive with the restored copy, and the archive is not the one that was "
                  "read; nothing was removed.");
        std::set<std::string> names = f.archive_folder();
        names.erase("gta3.img");
        ASSERT_EQ(names.size(), 1u);
        const stdfs::path kept = f.archive.parent_path() / *names.begin();
        EXPECT_EQ(kept.filename(), "gta3.kept-restore.img");
        EXPECT_EQ(read_text_file(kept), read_text_file(f.record.backup_file_path));
        EXPECT_EQ(r.error->detail, f.archive.string() + ": " + c.state + "; the verified restored copy is kept: " +
                                       kept.string() + backed_up +
                                       "; the replacement failed: Failed to atomically replace target file. (" +
                                       reason + ")");
    }
}

#ifndef _WIN32
// A private archive stays private: the restore keeps its mode, and the
// backup made of it before is no more open than it to others, and open to
// its owner.
TEST(BackupRestore, TheArchiveKeepsItsModeAndItsBackupStaysPrivate) {
    RestoreFixture f;
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0400}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(f.archive.c_str(), mode), 0);
        ASSERT_TRUE(f.manager.restore_backup(f.record, {}).is_ok());
        struct stat info{};
        ASSERT_EQ(::stat(f.archive.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        const BackupRecord before_restore = f.manager.list_backups(f.archive).front();
        EXPECT_EQ(before_restore.reason, "Automatic backup before restore");
        ASSERT_EQ(::stat(before_restore.backup_file_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode | 0600);
    }
}
#endif

#ifndef _WIN32
constexpr const char* kShutArchiveVariable = "ZEDIREVE_TEST_SHUT_ARCHIVE";
constexpr const char* kOpenBackupsVariable = "ZEDIREVE_TEST_OPEN_BACKUPS";

// An archive the user may read, in a folder only root may write (0755), and
// a backup folder of the user's: the restore can make no copy beside the
// archive, so it is refused before the archive is backed up.
TEST(BackupRestore, AnArchiveInAFolderTheUserCannotWriteIsRefusedBeforeItsBackup) {
    const test::ScratchDir dir;
    const stdfs::path games = dir / "games";
    stdfs::create_directory(games);
    write_bytes(games / "gta3.img", valid_archive_bytes(1));
    const stdfs::path backups = dir / "backups";
    stdfs::create_directory(backups);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(games.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((games / "gta3.img").c_str(), 0644), 0);
    ASSERT_EQ(::chown(backups.c_str(), test::kOtherUserId, test::kOtherUserId), 0);
    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "BackupRestore.ShutFolderAsTheUser",
        {{kShutArchiveVariable, (games / "gta3.img").string()}, {kOpenBackupsVariable, backups.string()}}, why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
    EXPECT_EQ(folder_names(games), std::set<std::string>{"gta3.img"});
}

TEST(BackupRestore, ShutFolderAsTheUser) {
    const char* archive = std::getenv(kShutArchiveVariable);
    const char* backups = std::getenv(kOpenBackupsVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || archive == nullptr || backups == nullptr)
        GTEST_SKIP() << "run by AnArchiveInAFolderTheUserCannotWriteIsRefusedBeforeItsBackup, as another user";
    ASSERT_EQ(::geteuid(), test::kOtherUserId);
    BackupManager manager(backups);
    const fs::Result<BackupRecord> made = manager.create_backup(archive, BackupKind::Manual, "");
    ASSERT_TRUE(made.is_ok()) << made.error->message;
    const fs::Result<void> r = manager.restore_backup(*made.value, {});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, fs::kCopyFailedMessage);
    EXPECT_NE(r.error->detail.find("System error 13: Permission denied"), std::string::npos) << r.error->detail;
    EXPECT_EQ(ids_of(manager.list_backups({})), std::vector<std::string>{made.value->id});
    std::size_t copies = 0;
    for (const std::string& name : folder_names(backups)) copies += name.ends_with(".img") ? 1 : 0;
    EXPECT_EQ(copies, 1u) << "no copy of the archive before the restore";
}
#endif

// Cancel, even once the copy is proven, replaces nothing and leaves no
// temporary; the archive's backup made on the way stays recorded.
TEST(BackupRestore, CancelBeforeTheReplacementLeavesTheArchive) {
    RestoreFixture f;
    const std::string edited = read_text_file(f.archive);
    std::atomic<bool> cancel{false};
    detail::BackupStepHooks hooks;
    hooks.before_replace = [&] { cancel = true; };
    const fs::Result<void> r = detail::restore_backup_with(f.manager, f.record, {}, hooks, &cancel);
    ASSERT_FALSE(r.is_ok());
    EXPECT_TRUE(r.error->canceled);
    EXPECT_EQ(r.error->message, BackupManager::kRestoreCanceledMessage);
    EXPECT_EQ(read_text_file(f.archive), edited);
    EXPECT_TRUE(f.archive_folder() == std::set<std::string>{"gta3.img"});
    EXPECT_EQ(f.manager.list_backups(f.archive).size(), 2u);
}

#ifndef _WIN32
// args: the limit, the archive, the backup folder and the id of the backup
// to restore, read before the limit is set; a copy too large for it.
const test::Helper kRestoreTooLarge("restore-too-large", [](const test::HelperArgs& args) {
    const stdfs::path archive = args.at(1);
    BackupManager manager(args.at(2));
    std::optional<BackupRecord> record;
    for (const BackupRecord& r : manager.list_backups(archive))
        if (r.id == args.at(3)) record = r;
    if (!record) return 4;
    const std::string small_target = read_text_file(archive);
    const test::FileSizeLimit limit(std::stoull(args.at(0)));
    if (!limit.ok()) return 100;
    const fs::Result<void> r = manager.restore_backup(*record, {});
    if (error_message(r) != "Failed to copy file.") return 1;
    if (read_text_file(archive) != small_target) return 2;
    return folder_names(archive.parent_path()) == std::set<std::string>{"gta3.img"} ? 0 : 3;
});
#endif

TEST(BackupRestore, FailedCopyLeavesNoTemporary) {
    RestoreFixture f;
#ifndef _WIN32  // no fork and no file-size limit on Windows
    // The copy cannot be written in full (the target and the index fit the limit).
    write_bytes(f.archive, test::raw_img_bytes(test::RawImg()));
    std::string why;
    const std::optional<int> code = test::run_child_program(
        "restore-too-large", {"4096", f.archive.string(), f.manager.backup_dir.string(), f.record.id}, why);
    ASSERT_TRUE(code.has_value()) << why;
    EXPECT_EQ(*code, 0) << "4: the backup is not listed";
#endif
}

}  // namespace
}  // namespace zedireve::app
