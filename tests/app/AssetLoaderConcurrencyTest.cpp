/*
 * Checks that the asset loader runs one load at a time on its background worker. A hook installed
 * as core::rw::detail::before_level_decode parks a dictionary load inside its texture decode until
 * the test releases it. While the load is parked, every kind of start is dropped and polling
 * returns nothing; after release, one completion arrives and the loader takes new work. Destroying
 * the loader blocks until the parked load has ended. The hook and its flags are globals, so
 * HeldDecode resets them for each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/AssetFixtures.h"
#include "app/AssetLoader.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;
using namespace test::asset;

// Holds a running dictionary load inside its texture decode until released.
std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};
std::atomic<int> g_finished{0};

// Runs before a level is decoded: it sets g_entered so the test knows the worker is inside a
// decode, sleeps in 1 ms steps until g_release is set, then counts the decode that got through.
// usable_texture has one level, so one dictionary load counts 1.
void hold_decode(const core::rw::TxdTexture&, std::size_t) {
    g_entered = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++g_finished;
}

// Declared before the loader in each test, so the loader and its worker are gone before the
// destructor removes the hook.
struct HeldDecode {
    HeldDecode() {
        g_entered = false;
        g_release = false;
        g_finished = 0;
        core::rw::detail::before_level_decode = hold_decode;
    }
    ~HeldDecode() { core::rw::detail::before_level_decode = nullptr; }
    // Waits at most 60 s, so a load that never reaches the decode fails the test instead of
    // hanging it.
    static bool wait_entered() { return test::wait_until([] { return g_entered.load(); }, std::chrono::seconds(60)); }
};

TEST(AssetLoaderConcurrency, StartWhileBusyIsDropped) {
    test::ScratchDir dir;
    write_bytes(dir / "a.txd", test::txd_of({usable_texture("t")}));
    write_bytes(dir / "b.dff", model_with_textures({"t"}));
    test::RawImg raw;
    raw.entry("b.dff", 1, model_with_textures({"t"}));
    test::write_raw_img(dir / "x.img", raw);
    fs::Result<ArchiveDocument> doc = ArchiveDocument::open(dir / "x.img", core::ValidationOptions{});
    ASSERT_TRUE(doc.is_ok());
    // The archive holds one entry, so entry 0 is the model.
    const std::uint64_t model_id = doc.value->entries.at(0).id;
    HeldDecode held;

    AssetLoader loader;
    loader.start_load_txd_from_file(dir / "a.txd", false);
    ASSERT_TRUE(HeldDecode::wait_entered());
    EXPECT_TRUE(loader.is_busy());
    // Every kind of start is dropped while the load runs.
    loader.start_load_dff_from_file(dir / "b.dff");
    loader.start_load_txd_from_file(dir / "a.txd", true);
    loader.start_load_dff_from_document(*doc.value, model_id);
    loader.start_load_txd_from_document(*doc.value, model_id, false);
    EXPECT_TRUE(loader.poll_completions().empty());        // leaves busy alone
    EXPECT_TRUE(loader.is_busy());

    g_release = true;
    ASSERT_TRUE(test::wait_idle(loader, std::chrono::seconds(60)));
    // Once busy reads false the completion is already queued.
    std::vector<AssetLoadCompletion> done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, AssetLoadKind::Txd);
    EXPECT_TRUE(done[0].success);
    EXPECT_EQ(g_finished.load(), 1);

    // The loader takes the next request again.
    loader.start_load_dff_from_document(*doc.value, model_id);
    loader.join_worker();
    done = loader.poll_completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, AssetLoadKind::Dff);
    EXPECT_TRUE(done[0].success);
}

TEST(AssetLoaderConcurrency, DestructorWaitsForRunningLoad) {
    test::ScratchDir dir;
    write_bytes(dir / "a.txd", test::txd_of({usable_texture("t")}));
    HeldDecode held;

    auto loader = std::make_unique<AssetLoader>();
    loader->start_load_txd_from_file(dir / "a.txd", false);
    ASSERT_TRUE(HeldDecode::wait_entered());
    // The main thread is about to block in the destructor, so the release has to come from another
    // thread; without it, reset would wait forever.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_release = true;
    });
    loader.reset();  // blocks until the held load has ended
    // A count of 1 right after reset shows the destructor waited for the decode to finish rather
    // than leaving the worker behind.
    EXPECT_EQ(g_finished.load(), 1);
    releaser.join();
}

}  // namespace
}  // namespace zedireve::app
