// Texture export on the core's workers and through the export service: the
// same files whatever the worker count, and a cancel that leaves only whole files.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/TextureExport.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/TxdRecords.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using core::rw::ImageExportFormat;
using core::rw::TxdDictionary;
using core::rw::TxdTexture;

// Every texture of `d` at level 0, named as the texture bench names them.
std::vector<TextureExportItem> plan_all(const TxdDictionary& d, const char* extension) {
    std::vector<TextureExportItem> plan;
    for (std::size_t i = 0; i < d.textures.size(); ++i) {
        const TxdTexture& t = d.textures[i];
        TextureExportItem item;
        item.texture_index = i;
        item.writable = t.is_supported && !t.mips.empty();
        item.file_name = t.name + extension;
        item.failure = t.name + ": " + t.unsupported_reason;
        plan.push_back(std::move(item));
    }
    return plan;
}

// Lists only the folder's direct entries, by file name; a set, so the order the workers wrote them
// in does not matter.
std::set<std::string> names_in(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Clashing names, a repaired name, a texture without a decoded level, sizes
// that take the encoder different times.
std::shared_ptr<const TxdDictionary> mixed_dictionary() {
    // i = 0, 3, 6, 9 give "Wall"; i = 1, 4, 7, 10 give "wall"; i = 2, 5, 8, 11 give t2, t5, t8,
    // t11. Even i are 64 by 64, odd i are 4 by 4. With "broken" and "a:b" the plan has 14 items,
    // 13 of them writable.
    std::vector<TxdTexture> textures;
    for (int i = 0; i < 12; ++i) {
        const std::string name = i % 3 == 0 ? "Wall" : (i % 3 == 1 ? "wall" : "t" + std::to_string(i));
        const auto side = static_cast<std::uint16_t>(i % 2 == 0 ? 64 : 4);
        textures.push_back(test::decoded_texture(name, side, side, 1, static_cast<std::uint8_t>(i)));
    }
    textures.push_back(test::undecodable_texture("broken"));
    textures.push_back(test::decoded_texture("a:b", 8, 8, 1, 77));
    return test::shared_dictionary(std::move(textures));
}

TEST(TextureExportConcurrency, TheSameFilesWhateverTheWorkerCount) {
    test::ScratchDir dir;
    const auto d = mixed_dictionary();
    const std::vector<TextureExportItem> plan = plan_all(*d, ".png");
    std::vector<TextureExportOutcome> outcomes;
    // Each worker count writes into its own folder, so one run's clashing names never meet another
    // run's files.
    for (std::size_t workers : {0u, 1u, 4u}) {
        const stdfs::path out = dir / ("w" + std::to_string(workers));
        stdfs::create_directories(out);
        std::vector<std::uint64_t> reported;
        outcomes.push_back(run_texture_export(
            *d, plan, out, ImageExportFormat::Png,
            [&](std::uint64_t current, std::uint64_t, std::string_view) { reported.push_back(current); }, nullptr,
            workers));
        // Progress must arrive as 1, 2, … 14 in order, one report per item, whatever the worker
        // count.
        std::vector<std::uint64_t> in_order(plan.size());
        for (std::size_t k = 0; k < in_order.size(); ++k) in_order[k] = k + 1;
        EXPECT_EQ(reported, in_order) << workers;
    }
    const TextureExportOutcome& first = outcomes.front();
    // The 12 generated textures plus "a:b" are written; only "broken" fails.
    EXPECT_EQ(first.exported, 13u);
    EXPECT_EQ(first.failed, 1u);
    EXPECT_EQ(first.skipped, 0u);
    EXPECT_FALSE(first.canceled);
    EXPECT_EQ(first.last_failure, std::string("broken: ") + test::kUndecodableReason);
    // Files are compared by position, so every worker count must list them in the same order, with
    // the same names and pixels as the run without workers.
    for (std::size_t w = 1; w < outcomes.size(); ++w) {
        EXPECT_EQ(outcomes[w].exported, first.exported);
        EXPECT_EQ(outcomes[w].last_failure, first.last_failure);
        ASSERT_EQ(outcomes[w].files.size(), first.files.size());
        for (std::size_t k = 0; k < first.files.size(); ++k) {
            EXPECT_EQ(outcomes[w].files[k].filename(), first.files[k].filename());
            EXPECT_EQ(test::read_image_rgba(outcomes[w].files[k]).rgba, test::read_image_rgba(first.files[k]).rgba);
        }
    }
    // Both the Wall/wall clash and the colon must end as these names on disk.
    EXPECT_EQ(names_in(dir / "w0").count("wall_2.png"), 1u);
    EXPECT_EQ(names_in(dir / "w0").count("a_b.png"), 1u);
}

TEST(TextureExportConcurrency, ACancelLeavesWholeFilesOnly) {
    test::ScratchDir dir;
    const auto d = mixed_dictionary();
    const std::vector<TextureExportItem> plan = plan_all(*d, ".tga");
    for (std::size_t workers : {0u, 4u}) {
        const stdfs::path out = dir / ("w" + std::to_string(workers));
        stdfs::create_directories(out);
        std::atomic<bool> cancel{false};
        const TextureExportOutcome outcome = run_texture_export(
            *d, plan, out, ImageExportFormat::Tga,
            [&](std::uint64_t current, std::uint64_t, std::string_view) {
                if (current == 5) cancel = true;  // the fifth item is let go, the sixth is not
            },
            &cancel, workers);
        // The cancel is raised at the fifth report, so exactly five are exported and the other
        // nine are skipped, with four workers as with none.
        EXPECT_TRUE(outcome.canceled);
        EXPECT_EQ(outcome.exported, 5u) << workers;
        EXPECT_EQ(outcome.skipped, plan.size() - 5);
        // Exactly the files it counts, each a whole image of its texture; no temporary file.
        std::set<std::string> expected;
        for (const stdfs::path& file : outcome.files) expected.insert(file.filename().string());
        // Set equality, so any extra file, whole or partial, fails the test.
        EXPECT_EQ(names_in(out), expected) << workers;
        for (std::size_t k = 0; k < outcome.files.size(); ++k) {
            // files[k] matches textures[k] only because textures 0 to 4 are all decodable, so the
            // first five files are those textures in order.
            EXPECT_EQ(test::read_image_rgba(outcome.files[k]).rgba, d->textures[k].mips[0].rgba) << k;
        }
    }
}

TEST(TextureExportConcurrency, TheServiceRunsOneExportAndReportsIt) {
    test::ScratchDir dir;
    const auto d = mixed_dictionary();
    TextureExportService service;
    // The export runs in the background; wait_idle lets it finish before the completion is polled.
    ASSERT_TRUE(service.start_export(d, plan_all(*d, ".bmp"), dir.path, ImageExportFormat::Bmp));
    ASSERT_TRUE(test::wait_idle(service));
    std::optional<TextureExportCompletion> done = service.poll_completion();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->extension, ".bmp");
    EXPECT_EQ(done->outcome.exported, 13u);
    EXPECT_EQ(done->outcome.failed, 1u);
    EXPECT_FALSE(service.progress_snapshot().active);
    // done counts all 14 items, the failed one included.
    EXPECT_EQ(service.progress_snapshot().done, 14u);

    // A cancel while it runs: whatever it reached is counted, and only those files are there.
    const stdfs::path none = dir / "none";
    stdfs::create_directories(none);
    ASSERT_TRUE(service.start_export(d, plan_all(*d, ".png"), none, ImageExportFormat::Png));
    // The cancel follows the start at once, so how far the run got varies. Only the sum over the
    // three counts and the file count are fixed; joining first means the run has ended before
    // polling.
    service.cancel();
    service.join_worker();
    done = service.poll_completion();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->outcome.exported + done->outcome.failed + done->outcome.skipped, 14u);
    EXPECT_EQ(names_in(none).size(), done->outcome.exported);
}

}  // namespace
}  // namespace zedireve::app
