// Staged files in a rebuild as other programs on the machine meet them: what
// changes their status but not their bytes during the build, and thousands
// of them under a low limit of open files.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ImgBuilder.h"
#include "core/ImgExtractor.h"
#include "fs/FileOutput.h"
#include "fs/Utf8.h"
#include "support/ChildProgram.h"
#include "support/ExfatMount.h"
#include "support/RawImgWriter.h"
#include "support/StagedEntry.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;
using test::staged;

// The payload of entry i of a written archive, its padding cut off.
Bytes payload_of(const Bytes& archive, std::size_t i, std::size_t size) {
    const std::uint8_t* record = archive.data() + 8 + 32 * i;
    const std::size_t offset = std::size_t{record[0]} | std::size_t{record[1]} << 8 | std::size_t{record[2]} << 16 |
                               std::size_t{record[3]} << 24;
    const auto start = archive.begin() + static_cast<std::ptrdiff_t>(offset * 2048);
    if (archive.size() < offset * 2048 + size) return {};
    return Bytes(start, start + static_cast<std::ptrdiff_t>(size));
}

// What other programs do to a file without changing its bytes, each done
// while the rebuild holds it: between its hash and its copy. Every one commits
// the bytes the file holds, whatever the worker count.
TEST(StagedBytes, StatusChangesThatKeepTheBytesCommit) {
    struct Case {
        const char* what;
        std::function<int(const stdfs::path& file)> act;  // 0, or the errno of the step refused
    };
    const auto call = [](int result) { return result == 0 ? 0 : errno; };
    const std::vector<Case> cases = {
        {"a hard link made elsewhere",
         [&](const stdfs::path& f) { return call(::link(f.c_str(), (f.parent_path() / "link.bin").c_str())); }},
        {"its access time set",
         [&](const stdfs::path& f) {
             const timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
             return call(::utimensat(AT_FDCWD, f.c_str(), times, 0));
         }},
        {"its modification time set back",
         [&](const stdfs::path& f) {
             const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
             return call(::utimensat(AT_FDCWD, f.c_str(), times, 0));
         }},
        {"an extended attribute set",
         [&](const stdfs::path& f) { return call(::setxattr(f.c_str(), "user.note", "1", 1, 0)); }},
        {"a chmod to the same mode",
         [&](const stdfs::path& f) {
             struct stat st {};
             if (::stat(f.c_str(), &st) != 0) return errno;
             return call(::chmod(f.c_str(), st.st_mode & 07777));
         }},
        {"a save of the same bytes: copied with its times and moved over it",
         [&](const stdfs::path& f) {
             const stdfs::path copy = f.parent_path() / "copy.bin";
             std::error_code ec;
             stdfs::copy_file(f, copy, ec);
             if (ec) return ec.value();
             struct stat st {};
             if (::stat(f.c_str(), &st) != 0) return errno;
             const timespec times[2] = {st.st_atim, st.st_mtim};
             if (::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0) return errno;
             return call(::rename(copy.c_str(), f.c_str()));
         }},
    };
    const Bytes bytes = pattern_bytes(5000, 4);
    for (const Case& c : cases) {
        for (const std::size_t workers : {0u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
            test::ScratchDir dir;
            test::write_file_bytes(dir / "a.bin", pattern_bytes(100, 1));
            test::write_file_bytes(dir / "s.bin", bytes);
            const RebuildPlan plan{{}, {staged("a.dff", dir / "a.bin"), staged("s.txd", dir / "s.bin")}};
            BuildOptions options;
            options.workers = workers;
            int refused = 0;
            options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
                if (cur == 2) refused = c.act(dir / "s.bin");
            };
            const auto r = ImgBuilder::build_to_file(plan, dir / "out.img", options);
            if (refused == ENOTSUP || refused == EOPNOTSUPP) {
                std::printf("[  SKIPPED ] %s: the disk refuses it\n", c.what);
                continue;
            }
            ASSERT_EQ(refused, 0) << std::strerror(refused);
            ASSERT_TRUE(r.is_ok()) << r.error->message << " | " << r.error->detail;
            EXPECT_EQ(payload_of(test::read_file_bytes(dir / "out.img"), 1, bytes.size()), bytes);

            // The export of the staged entry, the same done once its file is open.
            test::RawImg archive;
            archive.entry("a.dff", 1, pattern_bytes(100, 1));
            test::write_raw_img(dir / "arc.img", archive);
            stdfs::create_directory(dir / "out");
            std::filesystem::remove(dir / "link.bin");
            ExtractionOptions extraction;
            extraction.workers = workers;
            detail::ExtractionHooks hooks;
            hooks.staged_open = [&](std::size_t) { refused = c.act(dir / "s.bin"); };
            const auto exported = detail::extract_items_with(
                dir / "arc.img", {ExtractionItem{"s.txd", true, dir / "s.bin", 0, 0}}, dir / "out", extraction, hooks);
            ASSERT_EQ(refused, 0) << std::strerror(refused);
            ASSERT_TRUE(exported.is_ok());
            EXPECT_EQ(exported.value->extracted, 1u);
            EXPECT_TRUE(exported.value->failures.empty())
                << exported.value->failures[0].name << ": " << exported.value->failures[0].message;
            EXPECT_EQ(test::read_file_bytes(dir / "out" / "s.txd"), bytes);
        }
    }
}

// On exFAT through FUSE, whose times have no fraction, a rewrite of the same
// size with its modification time set back leaves the stamp as it was: the
// look cannot see it, and the verification, which can, tells it as a staged
// change. (Where the stamp moves after all, the look reads the bytes again
// and says the same.)
TEST(StagedBytes, OnExfatARewriteTheStampHidesIsToldAsAStagedChange) {
    test::ExfatMount disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const stdfs::path file = disk.root() / "s.bin";
    for (const std::size_t workers : {0u, 4u}) {
        SCOPED_TRACE(workers);
        test::ScratchDir out;
        test::write_file_bytes(disk.root() / "a.bin", pattern_bytes(100, 1));
        test::write_file_bytes(file, pattern_bytes(5000, 4));
        const RebuildPlan plan{{}, {staged("a.dff", disk.root() / "a.bin"), staged("s.txd", file)}};
        BuildOptions options;
        options.workers = workers;
        int failed = 0;  // errno of a step of the rewrite
        options.progress = [&](std::size_t cur, std::size_t, std::string_view) {
            if (cur != 2) return;
            struct stat before {};
            const Bytes other = pattern_bytes(5000, 9);
            const int fd = ::open(file.c_str(), O_WRONLY);
            if (::stat(file.c_str(), &before) != 0 || fd < 0 ||
                ::pwrite(fd, other.data(), other.size(), 0) != static_cast<ssize_t>(other.size()))
                failed = errno;
            if (fd >= 0) ::close(fd);
            const timespec times[2] = {before.st_atim, before.st_mtim};
            if (failed == 0 && ::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) failed = errno;
        };
        const auto r = ImgBuilder::build_to_file(plan, out / "out.img", options);
        ASSERT_EQ(failed, 0) << std::strerror(failed);
        ASSERT_FALSE(r.is_ok());
        EXPECT_EQ(r.error->message, "Staged file changed while the rebuild read it.");
        EXPECT_EQ(r.error->detail, fs::path_to_utf8(file) + ": its bytes changed while it was read");
        EXPECT_FALSE(stdfs::exists(out / "out.img"));
    }
}

// On exFAT through FUSE a file keeps its inode number only while the kernel
// remembers it: a staged file forgotten between the plan's first look and
// its copy's open comes back under a new number, and is still the file
// looked at.
TEST(StagedBytes, OnExfatAFileRenumberedBeforeItsCopyCommits) {
    test::ExfatMount disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const stdfs::path file = disk.root() / "s.bin";
    const Bytes bytes = pattern_bytes(5000, 4);
    test::write_file_bytes(file, bytes);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << std::strerror(errno);
    test::ScratchDir out;
    bool dropped = true;
    bool renumbered = false;
    // At the header's write: the plan has looked at the file, and nothing holds it open.
    const fs::FileOutputFault forget(
        fs::FileOutputStep::Write,
        [&] {
            for (int attempt = 0; attempt < 3 && dropped && !renumbered; ++attempt) {
                dropped = test::drop_dentries_and_inodes();
                struct stat now {};
                renumbered = ::stat(file.c_str(), &now) == 0 && now.st_ino != before.st_ino;
            }
        },
        0, 1);
    const auto r = ImgBuilder::build_to_file({{}, {staged("s.txd", file)}}, out / "out.img", {});
    if (!dropped) GTEST_SKIP() << "the kernel's caches cannot be dropped here";
    if (!renumbered) GTEST_SKIP() << "the kernel kept the file's inode through three cache drops; no new number to test";
    ASSERT_TRUE(r.is_ok()) << r.error->message << " | " << r.error->detail;
    EXPECT_EQ(payload_of(test::read_file_bytes(out / "out.img"), 0, bytes.size()), bytes);
}

// Open descriptors of this process now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++count;
        ::closedir(d);
    }
    return count - 1;  // the listing's own
}

constexpr rlim_t kOpenFileLimit = 64;
constexpr std::size_t kManyFiles = 3000;

// args: folder, file count. Builds the folder's files 0.bin... twice under
// a limit of kOpenFileLimit open files, with four workers and with none:
// 0 when both pass, hold the same bytes and never had more than three
// quarters of the limit open at a progress call.
const test::Helper kBuildManyStaged("build-many-staged", [](const test::HelperArgs& args) {
    const stdfs::path dir = args.at(0);
    const std::size_t count = std::stoul(args.at(1));
    const rlimit limit{kOpenFileLimit, kOpenFileLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    RebuildPlan plan;
    for (std::size_t i = 0; i < count; ++i)
        plan.entries.push_back(staged("e" + std::to_string(i) + ".dff", dir / (std::to_string(i) + ".bin")));
    std::size_t peak = 0;
    for (const std::size_t workers : {4u, 0u}) {
        BuildOptions options;
        options.workers = workers;
        options.progress = [&](std::size_t, std::size_t, std::string_view) { peak = std::max(peak, open_descriptors()); };
        const auto r = ImgBuilder::build_to_file(plan, dir / (std::to_string(workers) + ".img"), options);
        if (!r.is_ok()) {
            std::fprintf(stderr, "%s | %s\n", r.error->message.c_str(), r.error->detail.c_str());
            return 3;
        }
    }
    if (test::read_file_bytes(dir / "4.img") != test::read_file_bytes(dir / "0.img")) return 4;
    std::fprintf(stderr, "peak open descriptors: %zu\n", peak);
    return peak <= kOpenFileLimit * 3 / 4 ? 0 : 5;
});

// Thousands of staged files commit under a limit of open files far below
// their number: a few are open at once, whatever the worker count.
TEST(StagedBytes, ThousandsOfStagedFilesCommitWithFewFilesOpen) {
    test::ScratchDir dir;
    std::vector<Bytes> files;
    for (std::size_t i = 0; i < kManyFiles; ++i) {
        files.push_back(pattern_bytes(1 + (i * 37) % 3000, static_cast<std::uint8_t>(i)));
        test::write_file_bytes(dir / (std::to_string(i) + ".bin"), files.back());
    }
    test::ChildProgram child("build-many-staged", {dir.path.string(), std::to_string(kManyFiles)});
    if (!child.started()) GTEST_SKIP() << child.why();
    const std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << "2: limit refused, 3: build failed, 4: outputs differ, 5: too many files open";
    const Bytes archive = test::read_file_bytes(dir / "4.img");
    for (const std::size_t i : {std::size_t{0}, kManyFiles / 2, kManyFiles - 1})
        EXPECT_EQ(payload_of(archive, i, files[i].size()), files[i]) << "entry " << i;
}

}  // namespace
}  // namespace zedireve::core
