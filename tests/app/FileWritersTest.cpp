// Every file the application layer writes (settings, the backup index, both
// comparison reports, the batch summary, the validation report) goes through
// one atomic writer: a step that fails, whichever it is, leaves the old file
// byte for byte and no temporary file, and says which step failed in the
// writer's own words, with the system's error. Faults come from
// fs::FileOutputFault (tests run as root, where permissions cannot make a
// write fail). A new file gets what any program's gets; a file written over
// another, by any writer (exports too), keeps that file's rights. The
// validation report file's own cases close the file.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/AppSettings.h"
#include "app/ArchiveDocument.h"
#include "app/BackupManager.h"
#include "app/BackupTestFiles.h"
#include "app/BatchProcessor.h"
#include "app/CompareService.h"
#include "app/ReportFile.h"
#include "app/ValidationReportFile.h"
#include "core/BinaryIO.h"
#include "core/ImgArchive.h"
#include "core/ImgBuilder.h"
#include "core/ImgExtractor.h"
#include "core/rw/ImageExporter.h"
#include "fs/FileOutput.h"
#include "support/FileSizeLimit.h"
#ifndef _WIN32
#include "support/ChildProgram.h"
#include "support/FileRights.h"
#include "support/OtherUsers.h"
#endif
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

struct Writer {
    const char* name;
    const char* file_name;      // the target, in the test's folder
    const char* create_failed;  // the writer's sentence for a temporary file that cannot be made
    const char* write_failed;   // ... for a failed write, flush or close
    bool create_names_temp;     // that failure's detail is the temporary's path, not the error
    const char* save_failed;    // ... for a failed rename into place: what was being saved
    std::function<fs::Result<void>(const stdfs::path& target)> write;
};

std::vector<Writer> writers() {
    return {
        {"settings", "settings.json", "Failed to write temporary settings file.", "Failed to flush settings JSON.",
         true, "Failed to save settings file.",
         [](const stdfs::path& target) { return AppSettingsStore::save(AppSettings{}, target); }},
        {"backup index", "backups_index.json", "Failed to open temporary backup index.",
         "Failed to flush backup index.", false, "Failed to save backup index.",
         [](const stdfs::path& target) { return BackupManager(target.parent_path()).save_index({}); }},
        {"comparison text report", "report.txt", "Failed to open text report output file.",
         "Failed to write comparison text report.", false, "Failed to save comparison text report.",
         [](const stdfs::path& target) { return CompareService::export_report_text({}, target); }},
        {"comparison JSON report", "report.json", "Failed to open report output file.",
         "Failed to flush comparison JSON report.", false, "Failed to save comparison JSON report.",
         [](const stdfs::path& target) { return CompareService::export_report_json({}, target); }},
        {"batch summary", "batch_summary.json", "Failed to open batch report output file.",
         "Failed to write batch summary JSON.", false, "Failed to save batch summary.",
         [](const stdfs::path& target) { return BatchProcessor::export_summary_json(BatchSummary{}, target); }},
        {"validation report", "validation.json", "Could not open the report file.", "Could not write the report file.",
         false, "Could not save the report file.",
         [](const stdfs::path& target) { return export_validation_report(core::ValidationReport{}, "/x/a.img", target); }},
    };
}

TEST(FileWriters, AFailedStepLeavesTheOldFileAndNoTemporary) {
    const struct Step {
        fs::FileOutputStep step;
        int error;
        const char* label;
    } steps[] = {
        {fs::FileOutputStep::Create, EACCES, "create"}, {fs::FileOutputStep::Write, ENOSPC, "write"},
        {fs::FileOutputStep::Sync, EIO, "sync"},        {fs::FileOutputStep::Close, EIO, "close"},
        {fs::FileOutputStep::Commit, EXDEV, "rename"},
    };
    for (const Writer& w : writers()) {
        for (const Step& s : steps) {
            SCOPED_TRACE(std::string(w.name) + ", failing " + s.label);
            test::ScratchDir dir;
            const stdfs::path target = dir / w.file_name;
            test::write_text_file(target, "the old file\n");

            fs::Result<void> r;
            {
                fs::FileOutputFault fault(s.step, s.error);
                r = w.write(target);
            }
            ASSERT_FALSE(r.is_ok());
            EXPECT_EQ(test::read_text_file(target), "the old file\n");
            EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{w.file_name});
            switch (s.step) {
                case fs::FileOutputStep::Create:
                    EXPECT_EQ(r.error->message, w.create_failed);
                    if (w.create_names_temp) {
                        EXPECT_EQ(r.error->detail.rfind(fs::path_to_utf8(target) + ".", 0), 0u) << r.error->detail;
                    } else {
                        EXPECT_EQ(r.error->detail, fs::system_error_text(s.error));
                    }
                    break;
                case fs::FileOutputStep::Commit:
                    EXPECT_EQ(r.error->message, w.save_failed);
                    EXPECT_EQ(r.error->detail,
                              fs::named_reason(fs::path_to_utf8(target), fs::system_error_text(s.error)));
                    break;
                default:
                    EXPECT_EQ(r.error->message, w.write_failed);
                    EXPECT_EQ(r.error->detail, fs::system_error_text(s.error));
                    break;
            }
        }

        // Without a fault the same call replaces the file whole.
        test::ScratchDir dir;
        const stdfs::path target = dir / w.file_name;
        test::write_text_file(target, "the old file\n");
        ASSERT_TRUE(w.write(target).is_ok()) << w.name;
        const std::string written = test::read_text_file(target);
        EXPECT_NE(written, "the old file\n") << w.name;
        EXPECT_EQ(written.back(), '\n') << w.name;
        EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{w.file_name}) << w.name;
    }
}

// A failed rename onto a name where nothing stood names what was being saved
// too, and leaves nothing behind either.
TEST(FileWriters, AFailedFirstSaveLeavesNothing) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        test::ScratchDir dir;
        fs::Result<void> r;
        {
            fs::FileOutputFault fault(fs::FileOutputStep::Commit, EXDEV);
            r = w.write(dir / w.file_name);
        }
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, w.save_failed);
        EXPECT_EQ(r.error->detail,
                  fs::named_reason(fs::path_to_utf8(dir / w.file_name), fs::system_error_text(EXDEV)));
        EXPECT_TRUE(test::folder_names(dir.path).empty());
    }
}

#ifndef _WIN32
// Every writer of a file that takes the place of whatever stands at its
// name: the writers above, and the exports of entries and textures.
struct NamedWriter {
    const char* name;
    const char* file_name;  // the target, in the test's folder
    std::function<fs::Result<void>(const stdfs::path& target)> write;
};

// One entry of an archive beside `target`, exported under the target's name.
fs::Result<void> export_entry(const stdfs::path& target) {
    const stdfs::path archive = target.parent_path() / "source.img";
    test::write_raw_img(archive, test::RawImg().entry(fs::path_to_utf8(target.filename()), 1,
                                                      test::pattern_bytes(core::kSectorSize, 7)));
    core::ExtractionOptions options;
    options.overwrite = true;
    const core::ExtractionItem item{fs::path_to_utf8(target.filename()), false, {}, core::kSectorSize,
                                    core::kSectorSize};
    const fs::Result<core::ExtractionResult> run =
        core::ImgExtractor::extract_items(archive, {item}, target.parent_path(), options);
    if (!run.is_ok()) return fs::Result<void>::failure(*run.error);
    if (!run.value->failures.empty()) return fs::Result<void>::failure(run.value->failures[0].message, "");
    return fs::Result<void>::success();
}

fs::Result<void> export_texture(const stdfs::path& target, core::rw::ImageExportFormat format) {
    const core::rw::TxdMipLevel pixel{1, 1, {1, 2, 3, 4}};
    return core::rw::ImageExporter::export_mip_to_file(pixel, target, format);
}

std::vector<NamedWriter> every_writer() {
    std::vector<NamedWriter> all;
    for (const Writer& w : writers()) all.push_back({w.name, w.file_name, w.write});
    all.push_back({"entry export", "a.dff", export_entry});
    all.push_back({"PNG texture", "a.png",
                   [](const stdfs::path& t) { return export_texture(t, core::rw::ImageExportFormat::Png); }});
    all.push_back({"TGA texture", "a.tga",
                   [](const stdfs::path& t) { return export_texture(t, core::rw::ImageExportFormat::Tga); }});
    all.push_back({"BMP texture", "a.bmp",
                   [](const stdfs::path& t) { return export_texture(t, core::rw::ImageExportFormat::Bmp); }});
    return all;
}

mode_t mode_of(const stdfs::path& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
}

// Every writer's new file is made as any program's: the mode a plain open
// with 0666 gets in the same folder, whatever the umask.
TEST(FileWriters, ANewFileGetsTheModeAnyNewFileGets) {
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        const test::UmaskFor umask(mask);
        for (const NamedWriter& w : every_writer()) {
            SCOPED_TRACE(std::string(w.name) + ", umask " + std::to_string(mask));
            test::ScratchDir dir;
            const fs::Result<void> written = w.write(dir / w.file_name);
            ASSERT_TRUE(written.is_ok()) << written.error->message << " " << written.error->detail;
            ASSERT_TRUE(test::touch(dir / "touched"));
            EXPECT_EQ(mode_of(dir / w.file_name), mode_of(dir / "touched"));
        }
    }
}

// Backs args[1] up into the folder args[0] with umask 002, as a member of a
// group that shares the folder would: 0 when it went.
const test::Helper kBackUpIntoSharedFolder("back-up-into-shared-folder", [](const test::HelperArgs& args) {
    ::umask(002);
    const fs::Result<BackupRecord> made =
        BackupManager(args.at(0)).create_backup(args.at(1), BackupKind::Manual, "shared");
    if (made.is_ok()) return 0;
    std::fprintf(stderr, "%s %s\n", made.error->message.c_str(), made.error->detail.c_str());
    return 1;
});

// A backup folder root:games 2775 that two members of games use, umask 002:
// the second one's backup after the first one's goes, and both are listed.
TEST(FileWriters, TwoMembersOfAGroupShareABackupFolder) {
    const std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::optional<gid_t> games = test::group_named("games");
    if (!games) GTEST_SKIP() << "no games group in the group database";
    test::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const stdfs::path folder = dir / "backups";
    ASSERT_EQ(::mkdir(folder.c_str(), 0775), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, *games), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, {});
    ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

    for (const uid_t member : {uid_t{4242}, uid_t{4243}}) {
        SCOPED_TRACE("member " + std::to_string(member));
        EXPECT_EQ(test::run_as_user({member, *games, {}}, "back-up-into-shared-folder",
                                    {folder.string(), archive.string()}),
                  0);
    }
    EXPECT_EQ(mode_of(folder / "backups_index.json"), 0664u);
    EXPECT_EQ(BackupManager(folder).list_backups(archive).size(), 2u);
}

// What a file gives whom: its mode, owner, group and access ACL.
struct FileRights {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::string acl;
    bool operator==(const FileRights&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileRights& r) {
    return os << std::oct << r.mode << std::dec << " " << r.owner << ":" << r.group << " " << r.acl;
}

FileRights rights_of(const stdfs::path& file) {
    struct stat info{};
    ::stat(file.c_str(), &info);
    return {info.st_mode & 07777, info.st_uid, info.st_gid, test::acl_text(file)};
}

// Every writer over a file keeps what that file gives whom: a user's 0600
// file stays 0600 and that user's, whatever the umask, and no other user
// can read it; a wider file stays as wide, and the folder's default ACL
// adds nothing.
TEST(FileWriters, AFileWrittenOverKeepsItsRights) {
    const std::string why = test::cannot_act_as_users();
    if (!why.empty()) GTEST_SKIP() << why;
    const test::UserIds stranger{4244, 4244, {}};
    struct Case {
        const char* what;
        const char* stood;  // the ACL of the file written over
        mode_t umask;
        const char* folder_default;  // the folder's default ACL, or none
    };
    const Case cases[] = {
        {"a user's 0600, umask 022", "u::rw-,g::---,o::---", 022, nullptr},
        {"a user's 0600 under a default ACL", "u::rw-,g::---,o::---", 022, "u::rwx,g::rwx,o::r-x,u:4244:rw-,m::rwx"},
        {"0640 naming a user, umask 077", "u::rw-,g::r--,u:4244:r--,m::r--,o::---", 077, nullptr},
    };
    for (const NamedWriter& w : every_writer()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", over " + c.what);
            test::ScratchDir dir;
            ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
            if (c.folder_default && !test::set_default_acl(dir.path, c.folder_default))
                GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
            const test::UmaskFor umask(c.umask);
            const stdfs::path target = dir / w.file_name;
            test::write_text_file(target, "the old file\n");
            ASSERT_EQ(::chown(target.c_str(), 4242, 4243), 0);
            if (!test::set_acl_text(target, ACL_TYPE_ACCESS, c.stood))
                GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
            const FileRights before = rights_of(target);
            const bool stranger_read_before = test::user_may(stranger, target);

            const fs::Result<void> written = w.write(target);
            ASSERT_TRUE(written.is_ok()) << written.error->message << " " << written.error->detail;
            EXPECT_NE(test::read_text_file(target), "the old file\n");
            EXPECT_EQ(rights_of(target), before);
            EXPECT_EQ(test::user_may(stranger, target), stranger_read_before);
        }
    }
}

// The writers of whole archives that take the place of what stands at their
// name: each writes `target`, and says what of its rights it could not keep.
struct ArchiveWriter {
    const char* name;
    std::function<fs::Result<std::string>(const stdfs::path& target)> write;
};

std::vector<ArchiveWriter> archive_writers() {
    return {
        {"rebuild to a file",
         [](const stdfs::path& target) -> fs::Result<std::string> {
             fs::Result<core::BuildResult> built = core::ImgBuilder::build_to_file(core::RebuildPlan{}, target, {});
             if (!built.is_ok()) return fs::Result<std::string>::failure(*built.error);
             return fs::Result<std::string>::success(built.value->rights_note);
         }},
        {"new archive",
         [](const stdfs::path& target) -> fs::Result<std::string> {
             fs::Result<ArchiveDocument> created = ArchiveDocument::create_new(target);
             if (!created.is_ok()) return fs::Result<std::string>::failure(*created.error);
             return fs::Result<std::string>::success(created.value->open_note);
         }},
    };
}

// An archive written over a file is that file's copy: it keeps its mode,
// owner, group and ACL, and the folder's default ACL adds nothing. Onto a
// free name it is made as `touch` makes a file there (umask, default ACL).
TEST(FileWriters, AnArchiveKeepsTheRightsOfWhatItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the replaced file another owner";
    const char* const folder_default = "u::rwx,g::rwx,o::r-x,u:4245:rw-,m::rwx";
    struct Case {
        const char* what;
        const char* stood;           // the ACL of the file at the name, or none: a free name
        uid_t owner;                 // that file's owner and group
        gid_t group;
        mode_t umask;
        const char* folder_default;  // the folder's default ACL, or none
    };
    const Case cases[] = {
        {"over 0600", "u::rw-,g::---,o::---", 0, 0, 022, nullptr},
        {"over 0640 naming a user, another's", "u::rw-,g::r--,u:4244:r--,m::r--,o::---", 4242, 4243, 022, nullptr},
        {"over 0644", "u::rw-,g::r--,o::r--", 0, 0, 077, nullptr},
        {"over 0600 under a default ACL", "u::rw-,g::---,o::---", 0, 0, 022, folder_default},
        {"a free name, umask 022", nullptr, 0, 0, 022, nullptr},
        {"a free name, umask 077", nullptr, 0, 0, 077, nullptr},
        {"a free name under a default ACL", nullptr, 0, 0, 022, folder_default},
    };
    for (const ArchiveWriter& w : archive_writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.what);
            test::ScratchDir dir;
            if (c.folder_default && !test::set_default_acl(dir.path, c.folder_default))
                GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
            const test::UmaskFor umask(c.umask);
            const stdfs::path target = dir / "gta3.img";
            FileRights expected;
            if (c.stood) {
                test::write_text_file(target, "the old file\n");
                ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
                if (!test::set_acl_text(target, ACL_TYPE_ACCESS, c.stood))
                    GTEST_SKIP() << "the disk under " << dir.path << " keeps no ACLs";
                expected = rights_of(target);
            } else {
                ASSERT_TRUE(test::touch(dir / "touched"));
                expected = rights_of(dir / "touched");
            }
            const fs::Result<std::string> note = w.write(target);
            ASSERT_TRUE(note.is_ok()) << note.error->message << " " << note.error->detail;
            EXPECT_EQ(*note.value, "");
            EXPECT_EQ(rights_of(target), expected);
        }
    }
}

// On a disk that refuses chmod, an archive written over a 0644 file stays
// 0600 and says who lost what.
TEST(FileWriters, AnArchiveTellsWhatRightsItCouldNotKeep) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the replaced file to root's group";
    for (const ArchiveWriter& w : archive_writers()) {
        SCOPED_TRACE(w.name);
        test::ScratchDir dir;
        const stdfs::path target = dir / "gta3.img";
        test::write_text_file(target, "the old file\n");
        ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        fs::Result<std::string> note;
        {
            const fs::FileOutputFault refuse(fs::FileOutputStep::Chmod, EPERM);
            note = w.write(target);
        }
        ASSERT_TRUE(note.is_ok()) << note.error->message << " " << note.error->detail;
        EXPECT_EQ(*note.value, std::string(fs::kModeNotKeptNote) + " (" + fs::system_error_text(EPERM) + "); " +
                                   fs::kRightsLostNote + ": group root lost read; others lost read");
        EXPECT_EQ(mode_of(target), 0600u);
    }
}
#endif

// A report whose text cannot be composed (out of memory) fails in the
// writer's words before any file is touched.
TEST(FileWriters, AReportThatCannotBeComposedTouchesNoFile) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "report.json";
    test::write_text_file(target, "the old file\n");
    const fs::Result<void> r = write_report_file(
        target, []() -> std::string { throw std::bad_alloc(); }, ".json.tmp", {"Cannot open.", "Cannot write."});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error->message, "Cannot write.");
    EXPECT_EQ(r.error->detail, std::bad_alloc().what());
    EXPECT_EQ(test::read_text_file(target), "the old file\n");
    EXPECT_EQ(test::folder_names(dir.path), std::set<std::string>{"report.json"});
}

// ---- The validation report file ---------------------------------------------

TEST(ValidationReportFile, IsFixedJson) {
    core::ValidationReport report;
    report.file_size_bytes = 4096;
    report.declared_entry_count = 2;
    report.parsed_entry_count = 2;
    report.wasted_gap_bytes = 0;
    EXPECT_EQ(validation_report_json(report, "C:\\games\\gta3.img"),
              "{\n"
              "  \"archive_path\": \"C:\\\\games\\\\gta3.img\",\n"
              "  \"declared_entry_count\": 2,\n"
              "  \"diagnostics\": [],\n"
              "  \"error_count\": 0,\n"
              "  \"file_size_bytes\": 4096,\n"
              "  \"info_count\": 0,\n"
              "  \"is_fragmented\": false,\n"
              "  \"parsed_entry_count\": 2,\n"
              "  \"warning_count\": 0,\n"
              "  \"wasted_gap_bytes\": 0\n"
              "}\n");

    report.add({core::DiagnosticSeverity::Error, static_cast<core::DiagnosticCode>(5), 0u, "b\xff.dff", "Bad é"});
    report.add({core::DiagnosticSeverity::Warning, static_cast<core::DiagnosticCode>(17), std::nullopt, "", "Big"});
    report.is_fragmented = true;
    EXPECT_EQ(validation_report_json(report, "/x/a.img"),
              "{\n"
              "  \"archive_path\": \"/x/a.img\",\n"
              "  \"declared_entry_count\": 2,\n"
              "  \"diagnostics\": [\n"
              "    {\n"
              "      \"code\": 5,\n"
              "      \"entry_index\": 0,\n"
              "      \"entry_name\": \"b\xEF\xBF\xBD.dff\",\n"
              "      \"message\": \"Bad é\",\n"
              "      \"severity\": \"Error\"\n"
              "    },\n"
              "    {\n"
              "      \"code\": 17,\n"
              "      \"entry_name\": \"\",\n"
              "      \"message\": \"Big\",\n"
              "      \"severity\": \"Warning\"\n"
              "    }\n"
              "  ],\n"
              "  \"error_count\": 1,\n"
              "  \"file_size_bytes\": 4096,\n"
              "  \"info_count\": 0,\n"
              "  \"is_fragmented\": true,\n"
              "  \"parsed_entry_count\": 2,\n"
              "  \"warning_count\": 1,\n"
              "  \"wasted_gap_bytes\": 0\n"
              "}\n");
}

// A saved report names its archive by an absolute path, however the path
// was given: relative to the current folder, through "." and "..", or absolute.
TEST(ValidationReportFile, TheSavedFileNamesTheArchiveAbsolute) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, test::RawImg().entry("a.dff", 1, test::pattern_bytes(2048, 1)));
    stdfs::create_directories(dir / "sub");
    const std::string expected = platform::to_utf8(stdfs::canonical(archive));
    const stdfs::path target = dir / "report.json";
    // Relative to a current folder on the archive's own drive (Windows has
    // no relative path from one drive to another).
    const stdfs::path before = stdfs::current_path();
    stdfs::current_path(dir / "sub");
    for (const stdfs::path& given : {stdfs::path("..") / "gta3.img", stdfs::path("..") / "sub" / ".." / "." / "gta3.img", archive}) {
        SCOPED_TRACE(given.string());
        EXPECT_TRUE(export_validation_report(core::ValidationReport{}, given, target).is_ok());
        EXPECT_EQ(nlohmann::json::parse(test::read_text_file(target))["archive_path"], expected);
    }
    stdfs::current_path(before);
}

// The saved report of a check whose payload pass the cancel stopped says so
// and how far it got; a finished check's file holds its keys alone.
TEST(ValidationReportFile, ACanceledCheckIsMarkedAndAFinishedOneIsNot) {
    test::ScratchDir dir;
    const stdfs::path archive = dir / "gta3.img";
    test::write_raw_img(archive, test::RawImg()
                                     .entry("a.dff", 1, test::pattern_bytes(2048, 1))
                                     .entry("b.txd", 2, test::pattern_bytes(2048, 2))
                                     .entry("c.col", 3, test::pattern_bytes(2048, 3)));
    const std::string finished_keys =
        "archive_path declared_entry_count diagnostics error_count file_size_bytes info_count is_fragmented "
        "parsed_entry_count warning_count wasted_gap_bytes";
    for (const bool cancel_at_second : {false, true}) {
        SCOPED_TRACE(cancel_at_second ? "canceled" : "finished");
        std::atomic<bool> cancel{false};
        core::ValidationOptions options;
        options.verify_payloads = true;
        options.cancel_flag = &cancel;
        // Set as the second payload is about to be read: the pass stops before the third.
        options.progress = [&](std::uint64_t current, std::uint64_t, std::string_view) {
            if (cancel_at_second && current == 2) cancel = true;
        };
        const fs::Result<core::ImgArchive> opened = core::ImgArchive::open(archive, options);
        ASSERT_TRUE(opened.is_ok());
        const stdfs::path target = dir / "gta3_validation.json";
        ASSERT_TRUE(export_validation_report(opened.value->report, archive, target).is_ok());
        const nlohmann::json saved = nlohmann::json::parse(test::read_text_file(target));
        std::string keys;
        for (const auto& [key, value] : saved.items()) keys += (keys.empty() ? "" : " ") + key;
        EXPECT_EQ(saved["error_count"], 0);
        EXPECT_EQ(saved["parsed_entry_count"], 3);
        if (cancel_at_second) {
            EXPECT_EQ(keys, "archive_path canceled declared_entry_count diagnostics error_count file_size_bytes "
                            "info_count is_fragmented parsed_entry_count payload_entries_checked warning_count "
                            "wasted_gap_bytes");
            EXPECT_EQ(saved["canceled"], true);
            EXPECT_EQ(saved["payload_entries_checked"], 2);
        } else {
            EXPECT_EQ(keys, finished_keys);
        }
    }
}

#ifndef _WIN32
// Exports a report of some 64 KiB to args[0] with files limited to 4 KiB:
// 0 when it failed, 1 when it was written, 3 when the limit cannot be set.
const test::Helper kExportTooLarge("export-report-too-large", [](const test::HelperArgs& args) {
    core::ValidationReport big;
    big.add({core::DiagnosticSeverity::Info, core::DiagnosticCode::InvalidSignature, std::nullopt, "",
             std::string(64 * 1024, 'x')});
    test::FileSizeLimit limit(4096);
    const auto written = export_validation_report(big, "/x/a.img", args.at(0));
    return !limit.ok() ? 3 : written.is_ok() ? 1 : 0;
});
#endif

TEST(ValidationReportFile, AWriteThatFailsLeavesNoFile) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has neither fork nor a per-process file-size limit";
#else
    test::ScratchDir dir;
    const stdfs::path target = dir / "report.json";
    std::string why;
    const std::optional<int> code = test::run_child_program("export-report-too-large", {target.string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(stdfs::exists(target));

    const core::ValidationReport empty;
    ASSERT_TRUE(export_validation_report(empty, "/x/a.img", target).is_ok());
    EXPECT_EQ(test::read_text_file(target), validation_report_json(empty, "/x/a.img"));
    EXPECT_FALSE(export_validation_report(empty, "/x/a.img", dir / "missing" / "r.json").is_ok());
#endif
}

// A save over an earlier report that fails at any step keeps the earlier one
// whole and leaves no temporary file beside it.
TEST(ValidationReportFile, AFailedSaveKeepsTheEarlierReport) {
    test::ScratchDir dir;
    const stdfs::path target = dir / "report.json";
    const core::ValidationReport earlier;
    ASSERT_TRUE(export_validation_report(earlier, "/x/a.img", target).is_ok());
    const std::string earlier_text = test::read_text_file(target);
    core::ValidationReport later;
    later.add({core::DiagnosticSeverity::Warning, core::DiagnosticCode::InvalidSignature, 0u, "a.dff", "Later"});
    const struct {
        fs::FileOutputStep step;
        const char* message;
    } cases[] = {
        {fs::FileOutputStep::Create, "Could not open the report file."},
        {fs::FileOutputStep::Write, "Could not write the report file."},
        {fs::FileOutputStep::Sync, "Could not write the report file."},
        {fs::FileOutputStep::Close, "Could not write the report file."},
        {fs::FileOutputStep::Commit, "Could not save the report file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::FileOutputFault fault(c.step, ENOSPC);
        const fs::Result<void> r = export_validation_report(later, "/x/a.img", target);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, c.message);
        EXPECT_EQ(test::read_text_file(target), earlier_text);
        EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path), stdfs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace zedireve::app
