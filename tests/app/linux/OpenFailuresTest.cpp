// An archive that cannot be opened for a reason other than its absence:
// the open task's failure names the step and gives the system's own reason,
// word for word as the toast shows it. Each cause is staged for real: a
// folder closed to the user (a run as another user through setpriv), a FUSE
// disk whose driver has gone and one whose reads fail with EIO
// (support/FailingReadsMount.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/ArchiveController.h"
#include "app/LeftoverFiles.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/FailingReadsMount.h"
#include "support/Processes.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kArchiveVariable = "ZEDIREVE_TEST_CLOSED_ARCHIVE";

test::RawImg small_archive() {
    test::RawImg img;
    img.entry("a.dff", 1, test::pattern_bytes(3000, 1)).entry("b.txd", 3, test::pattern_bytes(100, 2));
    return img;
}

// The one completion of opening `archive` through the controller.
AsyncCompletion open_through_controller(const stdfs::path& archive) {
    const test::ScratchDir dir;
    ArchiveController ctl(dir / "settings.json");
    ctl.start_open_archive(archive);
    EXPECT_TRUE(test::wait_idle(ctl));
    std::vector<AsyncCompletion> done = ctl.poll_completions();
    if (done.size() != 1) {
        ADD_FAILURE() << done.size() << " completions";
        return {};
    }
    return std::move(done.front());
}

// An archive in a folder that only its owner, root, may enter (0700).
TEST(OpenFailures, AnArchiveInAFolderClosedToTheUser) {
    const test::ScratchDir dir;
    const stdfs::path closed = test::make_closed_folder(dir.path, "closed");
    ASSERT_FALSE(closed.empty());
    test::write_raw_img(closed / "gta3.img", small_archive());

    std::string why;
    const std::optional<int> code = test::run_case_as_other_user(
        "OpenFailures.ClosedFolderAsTheUser", {{kArchiveVariable, (closed / "gta3.img").string()}}, why);
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0) << "see the run's output above";
}

TEST(OpenFailures, ClosedFolderAsTheUser) {
    const char* archive = std::getenv(kArchiveVariable);
    if (std::getenv(test::kOtherUserMark) == nullptr || archive == nullptr)
        GTEST_SKIP() << "run by AnArchiveInAFolderClosedToTheUser, as another user";
    ASSERT_EQ(::geteuid(), test::kOtherUserId);
    const AsyncCompletion opened = open_through_controller(archive);
    EXPECT_FALSE(opened.success);
    EXPECT_EQ(opened.message, "Failed to access archive file.");
    EXPECT_EQ(opened.detail, std::string(archive) + ": System error 13: Permission denied");
}

// A disk whose driver has gone (its server stopped, as when its process is
// killed) and one whose reads of the header fail.
TEST(OpenFailures, ADiskThatFailsGivesTheSystemsReason) {
    struct Case {
        const char* what;
        bool driver_gone;
        std::uint64_t fail_to;  // reads of bytes [0, fail_to) fail with EIO
        const char* message;
        const char* reason;
    };
    const Case cases[] = {
        {"driver gone", true, 0, "Failed to access archive file.",
         "System error 107: Transport endpoint is not connected"},
        {"header unreadable", false, 8, "I/O error while reading IMG header.",
         "System error 5: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FailingReadsMount disk("gta3.img", test::raw_img_bytes(small_archive()), 0, c.fail_to);
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        if (c.driver_gone) disk.stop_serving();
        const AsyncCompletion opened = open_through_controller(disk.file());
        EXPECT_FALSE(opened.success);
        EXPECT_EQ(opened.message, c.message);
        EXPECT_EQ(opened.detail, platform::to_utf8(disk.file()) + ": " + c.reason);
    }
}

// A copy of the archive whose reads fail is not taken for a cut one: the
// clean-up's question is answered "could not tell", with the reason, and a
// copy so answered is never removed (fs/Leftovers.h).
TEST(OpenFailures, ACopyWhoseReadsFailIsNotTakenForACutOne) {
    struct Case {
        const char* what;
        std::uint64_t fail_from;  // reads of bytes [fail_from, fail_to) fail with EIO
        std::uint64_t fail_to;
        bool cut;                 // its last byte is missing
        fs::CopyContent content;
        std::string reason;       // after the path and ": " where the path is named
    };
    const Case cases[] = {
        {"header unreadable", 0, 8, false, fs::CopyContent::Unknown, "System error 5: Input/output error"},
        {"directory unreadable", 8, 72, false, fs::CopyContent::Unknown, "its directory could not be read"},
        {"read whole", 0, 0, false, fs::CopyContent::Whole, ""},
        {"cut short", 0, 0, true, fs::CopyContent::Cut, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Bytes bytes = test::raw_img_bytes(small_archive());
        if (c.cut) bytes.pop_back();
        test::FailingReadsMount disk("gta3.img.7.8.rebuild.tmp", bytes, c.fail_from, c.fail_to);
        if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
        const fs::CopyLook look = holds_whole_archive(disk.file());
        EXPECT_EQ(look.content, c.content);
        const bool named = c.fail_from == 0 && c.fail_to > 0;
        EXPECT_EQ(look.reason, named ? platform::to_utf8(disk.file()) + ": " + c.reason : c.reason);
    }
}

}  // namespace
}  // namespace zedireve::app
