// The old archive's file, let go on a worker after a commit or a restore has
// replaced it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "app/ReleaseInBackground.h"
#include "fs/Identity.h"
#include "support/ChildProgram.h"
#include "support/ProcFile.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Holds `a`, replaces it by `b` and hands the hold over: whether the replaced
// file was open while held and closed once the worker was idle.
bool held_then_let_go(const stdfs::path& a, const stdfs::path& b) {
    fs::FileHold held = fs::FileHold::of(a);
    write(b, "newer");
    std::error_code ec;
    stdfs::rename(b, a, ec);
    const bool was_held = !ec && held.held() && test::replaced_files_open(a) == 1;
    release_in_background(std::move(held));
    const bool moved_away = !held.held();
    wait_for_background_releases();
    return was_held && moved_away && test::replaced_files_open(a) == 0;
}

// The same in a program of its own, whose first hand-over starts its worker:
// 0 when it held and let go.
const test::Helper kHoldInAFreshProgram("hold-in-a-fresh-program", [](const test::HelperArgs& args) {
    return held_then_let_go(args.at(0), args.at(1)) ? 0 : 1;
});

// A replaced file stays open until the worker lets it go, in this program
// and in a new one; an empty hold is no work.
TEST(ReleaseInBackground, KeepsAReplacedFileUntilTheWorkerLetsGo) {
    const test::ScratchDir tmp;
    const stdfs::path a = tmp / "a.img";
    write(a, "old bytes");
    release_in_background(fs::FileHold{});
    wait_for_background_releases();
    EXPECT_TRUE(held_then_let_go(a, tmp / "b.img"));

    std::string why;
    const std::optional<int> code =
        test::run_child_program("hold-in-a-fresh-program", {a.string(), (tmp / "c.img").string()}, why);
    ASSERT_TRUE(code.has_value()) << why;
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace zedireve::app
