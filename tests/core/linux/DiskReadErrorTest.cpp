// A read error from the disk (EIO) partway through a rebuild: the failure
// names the entry and the system's reason, and the end of a file shorter
// than its directory says keeps its own words. The archive sits on a
// FUSE file system whose reads of one entry's bytes fail
// (support/FailingReadsMount.h).

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/ImgBuilder.h"
#include "fs/SystemErrorText.h"
#include "support/FailingReadsMount.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
using test::Bytes;
using test::pattern_bytes;

constexpr std::uint64_t S = 2048;
constexpr const char* kRebuildReadFailed = "Unexpected EOF or read error while copying payload during rebuild.";

// a.dff in sector 1, b.col in sectors 2-3, c.txd in sector 4; reads of b.col's bytes fail.
test::RawImg archive_layout() {
    test::RawImg img;
    img.entry("a.dff", 1, pattern_bytes(S, 1)).entry("b.col", 2, pattern_bytes(2 * S, 2));
    img.entry("c.txd", 4, pattern_bytes(S, 3));
    return img;
}

BuildEntrySpec kept(const std::string& name, std::uint64_t sector, std::uint16_t sectors) {
    BuildEntrySpec e;
    e.name = name;
    e.source_offset = sector * S;
    e.original_streaming_size = sectors;
    e.keep_size_fields = true;
    return e;
}

// The rebuild copies each payload and, apart, hashes it to prove the copy:
// a read error in either names the entry and the system's reason, and no
// output remains. With no workers the hash comes after the copy, so letting
// the first read of b.col through makes the hash the one that fails.
TEST(DiskReadError, RebuildNamesTheEntryAndTheSystemsReason) {
    const Bytes bytes = test::raw_img_bytes(archive_layout());
    test::ScratchDir dir;
    for (const int good_reads : {0, 1}) {
        SCOPED_TRACE(good_reads == 0 ? "the copy fails" : "the hash fails");
        test::FailingReadsMount disk("gta3.img", bytes, 2 * S, 4 * S, good_reads);
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        const RebuildPlan plan{disk.file(), {kept("a.dff", 1, 1), kept("b.col", 2, 2), kept("c.txd", 4, 1)}};
        BuildOptions options;
        options.workers = 0;
        const fs::Result<BuildResult> built = ImgBuilder::build_to_file(plan, dir / "out.img", options);
        ASSERT_FALSE(built.is_ok());
        EXPECT_EQ(built.error->message, kRebuildReadFailed);
        EXPECT_EQ(built.error->detail, "b.col: " + fs::system_error_text(EIO));
        EXPECT_EQ(fs::system_error_text(EIO), "System error 5: Input/output error");
        EXPECT_GE(disk.failed_reads(), 1);
        EXPECT_FALSE(stdfs::exists(dir / "out.img"));
        EXPECT_TRUE(stdfs::is_empty(dir.path));

        // With workers, as the program runs it, the same failure whichever read meets the error first.
        options.workers.reset();
        const fs::Result<BuildResult> again = ImgBuilder::build_to_file(plan, dir / "out.img", options);
        ASSERT_FALSE(again.is_ok());
        EXPECT_EQ(again.error->message, kRebuildReadFailed);
        EXPECT_EQ(again.error->detail, "b.col: " + fs::system_error_text(EIO));
        EXPECT_TRUE(stdfs::is_empty(dir.path));
    }
}

// An archive cut shorter than its directory says while it is rebuilt: the
// end of the file is named as such, with the entry, not as a system error.
TEST(DiskReadError, RebuildOfAFileThatEndsFirstSaysSo) {
    test::ScratchDir dir;
    test::write_raw_img(dir / "gta3.img", archive_layout());
    const RebuildPlan plan{dir / "gta3.img", {kept("a.dff", 1, 1), kept("b.col", 2, 2), kept("c.txd", 4, 1)}};
    for (const bool with_workers : {false, true}) {
        BuildOptions options;
        if (!with_workers) options.workers = 0;
        options.progress = [&](std::size_t current, std::size_t, std::string_view) {
            if (current == 2) stdfs::resize_file(dir / "gta3.img", 3 * S);
        };
        const fs::Result<BuildResult> built = ImgBuilder::build_to_file(plan, dir / "out.img", options);
        ASSERT_FALSE(built.is_ok());
        EXPECT_EQ(built.error->message, kSourceEndedMessage);
        EXPECT_EQ(built.error->detail, "b.col");
        EXPECT_FALSE(stdfs::exists(dir / "out.img"));
        test::write_raw_img(dir / "gta3.img", archive_layout());
    }

    // A staged file cut short once hashed, before its copy: the copy finds
    // the end first, and the last look at the file says what became of it.
    test::write_file_bytes(dir / "s.bin", pattern_bytes(3000, 9));
    BuildEntrySpec staged;
    staged.name = "s.txd";
    staged.from_external = true;
    staged.external_path = dir / "s.bin";
    const RebuildPlan with_staged{dir / "gta3.img", {kept("a.dff", 1, 1), staged, kept("c.txd", 4, 1)}};
    BuildOptions options;
    options.workers = 0;
    options.progress = [&](std::size_t current, std::size_t, std::string_view) {
        if (current == 2) stdfs::resize_file(dir / "s.bin", 100);
    };
    const fs::Result<BuildResult> built = ImgBuilder::build_to_file(with_staged, dir / "out.img", options);
    ASSERT_FALSE(built.is_ok());
    EXPECT_EQ(built.error->message, "Staged file changed while the rebuild read it.");
    EXPECT_EQ(built.error->detail, fs::path_to_utf8(dir / "s.bin") + ": shrank from 3000 to 100 bytes while it was read");
    EXPECT_FALSE(stdfs::exists(dir / "out.img"));
}

}  // namespace
}  // namespace zedireve::core
