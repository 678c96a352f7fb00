// The long jobs share one progress-and-cancel contract: a cancel at once and
// one part-way through each job, which says so with `canceled` on what it
// returns, and how far it got.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ImgArchive.h"
#include "core/ImgBuilder.h"
#include "core/ImgCompare.h"
#include "core/ImgExtractor.h"
#include "core/Progress.h"
#include "support/RawImgWriter.h"

namespace zedireve::core {
namespace {

namespace stdfs = std::filesystem;
constexpr std::uint64_t S = 2048;
const std::vector<std::string> kNames = {"a.dff", "b.txd", "c.col", "d.ifp"};

// How a job ended: canceled or not, and the items it finished (a rebuild keeps none).
struct JobEnd {
    bool canceled = false;
    std::uint64_t reached = 0;
};

using Job = std::function<JobEnd(const stdfs::path& dir, const std::atomic<bool>* cancel, const ProgressCallback& progress)>;

JobEnd validate(const stdfs::path& dir, const std::atomic<bool>* cancel, const ProgressCallback& progress) {
    ValidationOptions options;
    options.verify_payloads = true;
    options.cancel_flag = cancel;
    options.progress = progress;
    const fs::Result<ImgArchive> opened = ImgArchive::open(dir / "arc.img", options);
    EXPECT_TRUE(opened.is_ok());
    return {opened.value->report.canceled, opened.value->report.payload_entries_checked};
}

JobEnd rebuild(const stdfs::path& dir, const std::atomic<bool>* cancel, const ProgressCallback& progress) {
    RebuildPlan plan;
    plan.source_path = dir / "arc.img";
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        BuildEntrySpec spec;
        spec.name = kNames[i];
        spec.source_offset = (1 + i) * S;
        spec.original_streaming_size = 1;
        spec.keep_size_fields = true;
        plan.entries.push_back(spec);
    }
    BuildOptions options;
    options.cancel_flag = cancel;
    options.progress = progress;
    const fs::Result<BuildResult> built = ImgBuilder::build_to_file(plan, dir / "out.img", options);
    if (built.is_ok()) return {false, built.value->entry_count};
    EXPECT_EQ(built.error->message, "Rebuild canceled by user.");
    EXPECT_EQ(built.error->detail, "");
    EXPECT_FALSE(stdfs::exists(dir / "out.img"));
    // The mark survives a failure passed on.
    EXPECT_TRUE(fs::Result<int>::failure(*built.error).error->canceled);
    return {built.error->canceled, 0};
}

JobEnd extract(const stdfs::path& dir, const std::atomic<bool>* cancel, const ProgressCallback& progress) {
    std::vector<ExtractionItem> items;
    for (std::size_t i = 0; i < kNames.size(); ++i) items.push_back({kNames[i], false, {}, (1 + i) * S, S});
    stdfs::create_directories(dir / "out");
    ExtractionOptions options;
    options.overwrite = true;
    options.workers = 0;  // with workers, items let go but not yet started are dropped
    options.cancel_flag = cancel;
    options.progress = progress;
    const fs::Result<ExtractionResult> r = ImgExtractor::extract_items(dir / "arc.img", items, dir / "out", options);
    EXPECT_TRUE(r.is_ok());
    EXPECT_EQ(r.value->requested, kNames.size());
    return {r.value->canceled, r.value->extracted};
}

JobEnd compare(const stdfs::path& dir, const std::atomic<bool>* cancel, const ProgressCallback& progress) {
    CompareOptions options;
    options.cancel_flag = cancel;
    options.progress = progress;
    const fs::Result<ArchiveComparisonResult> r = ImgCompare::compare(dir / "arc.img", dir / "arc.img", options);
    EXPECT_TRUE(r.is_ok());
    return {r.value->canceled, r.value->entries.size()};
}

TEST(CancelContract, AtOnceAndPartWayEveryJobReportsCanceled) {
    struct Case {
        const char* job_name;
        Job job;
        std::uint64_t cancel_at;        // the progress call whose current sets the flag
        std::uint64_t reached_part_way; // items finished when stopped there
    };
    // The comparer reports after the rows of names 1, 65, ... and the last.
    const Case cases[] = {
        {"validation", validate, 2, 2},
        {"rebuild", rebuild, 2, 0},
        {"extraction", extract, 2, 2},
        {"comparison", compare, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job_name);
        test::ScratchDir dir;
        test::RawImg img;
        for (std::size_t i = 0; i < kNames.size(); ++i)
            img.entry(kNames[i], static_cast<std::uint32_t>(1 + i), test::pattern_bytes(S, static_cast<std::uint8_t>(i)));
        test::write_raw_img(dir / "arc.img", img);

        std::atomic<bool> flag{true};
        std::vector<std::string> seen;
        const ProgressCallback note = [&](std::uint64_t, std::uint64_t total, std::string_view name) {
            EXPECT_EQ(total, kNames.size());
            seen.emplace_back(name);
        };
        const JobEnd at_once = c.job(dir.path, &flag, note);
        EXPECT_TRUE(at_once.canceled);
        EXPECT_EQ(at_once.reached, 0u);
        EXPECT_TRUE(seen.empty());

        flag = false;
        const JobEnd part_way = c.job(dir.path, &flag, [&](std::uint64_t current, std::uint64_t total, std::string_view name) {
            note(current, total, name);
            if (current == c.cancel_at) flag = true;
        });
        EXPECT_TRUE(part_way.canceled);
        EXPECT_EQ(part_way.reached, c.reached_part_way);
        ASSERT_EQ(seen.size(), c.cancel_at);
        EXPECT_EQ(seen.back(), kNames[c.cancel_at - 1]);  // every job names its entry

        // Without a flag the job runs to its end.
        seen.clear();
        const JobEnd whole = c.job(dir.path, nullptr, note);
        EXPECT_FALSE(whole.canceled);
        EXPECT_EQ(whole.reached, kNames.size());
    }
}

TEST(CancelContract, OnlyACancelIsMarkedCanceled) {
    test::ScratchDir dir;
    RebuildPlan plan;
    BuildEntrySpec bad;
    bad.name = "bad/name.dff";
    bad.from_external = true;
    plan.entries.push_back(bad);
    const std::atomic<bool> flag{false};
    BuildOptions options;
    options.cancel_flag = &flag;
    const fs::Result<BuildResult> refused = ImgBuilder::build_to_file(plan, dir / "out.img", options);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error->message, "Invalid entry filename in rebuild plan.");
    EXPECT_FALSE(refused.error->canceled);
}

// A polled wait ends at the first look whose condition holds, else at the
// first look after the flag is set, or at its bound.
TEST(CancelContract, APolledWaitEndsOnItsConditionItsFlagOrItsBound) {
    using namespace std::chrono_literals;
    constexpr int kNever = 0;
    struct Case {
        const char* name;
        std::chrono::milliseconds bound;
        int holds_at;   // the look at which the condition holds; kNever: none
        int cancel_at;  // the look that sets the flag; kNever: none
        fs::Polled end;
        int looks;      // looks taken
    };
    const Case cases[] = {
        {"holds on the third look", 60s, 3, kNever, fs::Polled::Done, 3},
        {"holds though the flag is set with it", 60s, 2, 2, fs::Polled::Done, 2},
        {"canceled on the second look", 60s, kNever, 2, fs::Polled::Canceled, 2},
        {"no time at all: one look", 0ms, kNever, kNever, fs::Polled::TimedOut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> flag{false};
        int looks = 0;
        const fs::Polled end = fs::poll_until(c.bound, &flag, [&] {
            ++looks;
            if (looks == c.cancel_at) flag = true;
            return looks == c.holds_at;
        });
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(looks, c.looks);
    }
}

}  // namespace
}  // namespace zedireve::core
