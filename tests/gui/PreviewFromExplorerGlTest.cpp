// From the explorer to a workspace on the real main view: a double-click on a
// .dff or .txd row of an open archive switches to its workspace, whose loader
// then brings the model with its textures, or the dictionary's cards.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "RenderGlFixture.h"
#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "support/VehicleModel.h"
#include "ui/ExplorerRows.h"
#include "ui/MainView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
namespace vehicle = zedireve::test::vehicle;
using zedireve::test::HeadlessGui;

// An archive of "car.dff", its dictionary "car.txd" and "wheels.col", open in
// the main view of a headless GUI on a real OpenGL context.
class PreviewFromExplorer : public render::test::RenderGlTest {
protected:
    // Holds the IMG archive written in SetUp and the settings file.
    zedireve::test::ScratchDir scratch;
    // Optional so that use_display can replace the GUI with one of another size.
    std::optional<HeadlessGui> gui;
    // Built only after the archive is written, and reset in TearDown before the fixture drops the
    // GL context.
    std::optional<app::ArchiveController> controller;
    UiState ui;
    BenchModules modules;
    bool exit_requested = false;

    void SetUp() override {
        RenderGlTest::SetUp();
        if (HasFatalFailure()) return;
        app::LocalizationManager& loc = app::Localization::instance();
        // The English strings are loaded from the source tree before any frame is drawn.
        loc.load_from_directory(zedireve::test::source_dir() / "assets" / "locales");
        loc.set_language("en");

        const zedireve::test::Bytes dff = vehicle::model_dff();
        const zedireve::test::Bytes txd = vehicle::model_txd();
        // Rounds a size up to whole 2048-byte sectors. For example, 3000 bytes take 2 sectors and
        // 2048 bytes take 1.
        const auto sectors = [](const zedireve::test::Bytes& b) {
            return static_cast<std::uint32_t>((b.size() + 2047) / 2048);
        };
        zedireve::test::RawImg raw;
        // Entries are packed back to back from sector 1 on, each one starting where the previous
        // one's sectors end.
        raw.entry("car.dff", 1, dff);
        raw.entry("car.txd", 1 + sectors(dff), txd);
        // 100 bytes of value 7 make a row whose kind is neither model nor dictionary.
        raw.entry("wheels.col", 1 + sectors(dff) + sectors(txd), zedireve::test::Bytes(100, 7));
        zedireve::test::write_raw_img(scratch / "cars.img", raw);
        controller.emplace(scratch / "settings.json");
        // The synchronous open leaves the document ready before the first frame, so its rows exist
        // when the GUI is built.
        ASSERT_TRUE(controller->open_archive_sync(scratch / "cars.img").is_ok());
        use_display(ImVec2(1280, 800));
    }

    void TearDown() override {
        // The benches shut down first, while the GL context is still current, and the controller
        // goes before the base class destroys the window.
        modules.dff_bench.shutdown();
        modules.txd_bench.shutdown();
        gui.reset();
        controller.reset();
        RenderGlTest::TearDown();
    }

    // A fresh GUI of that size showing the explorer.
    void use_display(ImVec2 size) {
        gui.emplace(size);
        // Two frames let the explorer lay out its rows before a test searches for one.
        frame();
        frame();
    }

    HeadlessGui::Draw draw() {
        // Draws the real main view, with no window handle and a default font bundle.
        // exit_requested is kept by the fixture.
        return [this] { render_main_view(*controller, ui, modules, nullptr, FontBundle{}, exit_requested); };
    }
    void frame() { gui->frame(draw()); }

    // Looks up an entry by name in the active document. If the name is missing it records a
    // failure and returns 0.
    std::uint64_t id_of(const std::string& name) {
        for (const app::DocumentEntry& e : controller->active_document()->entries) {
            if (e.name == name) return e.id;
        }
        ADD_FAILURE() << name;
        return 0;
    }

    // Double-clicks the explorer row of `name`; the mouse is then moved away.
    void double_click_row(const std::string& name) {
        // Finds the row's on-screen point under the root window by the entry's id.
        const std::optional<ImVec2> at = explorer_rows::row_point(*gui, draw(), "##MainRootWindow", id_of(name));
        ASSERT_TRUE(at.has_value()) << "no row for " << name;
        explorer_rows::double_click(*gui, *at, draw());
        // Moving the pointer to the corner keeps hover effects out of later frames.
        gui->move_mouse(ImVec2(0, 0));
    }

    // Frames until `done` holds while a loader works.
    template <typename Done>
    void frames_until(Done done) {
        // Draws one frame per step until done holds. The expectation fails if the support helper
        // gives up first.
        EXPECT_TRUE(zedireve::test::frames_until([this] { frame(); }, done));
    }
};

TEST_F(PreviewFromExplorer, DffRowOpensTheModelWithTheArchiveDictionaryBound) {
    // The workspace switches on the click itself, while loading continues over the frames that
    // follow.
    double_click_row("car.dff");
    EXPECT_EQ(ui.active_workspace, Workspace::DffBench);

    DffBenchView& bench = modules.dff_bench;
    // Stops on success or on an error, so a failed load is reported below with its message.
    frames_until([&] { return bench.session.has_value() || !bench.last_error.empty(); });
    ASSERT_TRUE(bench.session.has_value()) << bench.last_error;
    // The request is consumed once the loader has taken it.
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    EXPECT_EQ(bench.session->model.total_triangles, static_cast<std::uint64_t>(vehicle::kTriangles));
    ASSERT_EQ(bench.session->texture_bindings.size(), static_cast<std::size_t>(vehicle::kMaterials));
    for (const auto& [name, binding] : bench.session->texture_bindings) {
        // Each material's texture is found in the archive's car.txd.
        EXPECT_TRUE(binding.resolved) << name;
        EXPECT_EQ(binding.txd_name, "car.txd") << name;
    }
    ASSERT_TRUE(bench.renderer.initialized) << bench.renderer.last_error;
    EXPECT_EQ(bench.renderer.textures.size(), static_cast<std::size_t>(vehicle::kMaterials));
}

TEST_F(PreviewFromExplorer, TxdRowShowsACardForEachTexture) {
    // Replaces the GUI with a taller one, so every card is visible at once.
    use_display(ImVec2(1280, 2000));  // tall enough for every row of cards
    double_click_row("car.txd");
    EXPECT_EQ(ui.active_workspace, Workspace::TxdBench);

    TxdBenchView& bench = modules.txd_bench;
    const std::size_t count = static_cast<std::size_t>(vehicle::kMaterials);
    // The loop stops once thumbnails have been made for all textures. The extra frame then draws
    // the cards with them.
    frames_until([&] { return bench.next_thumbnail >= count || !bench.last_error.empty(); });
    frame();
    ASSERT_NE(bench.dictionary, nullptr) << bench.last_error;
    EXPECT_FALSE(ui.txd_preview_request.has_value());
    EXPECT_EQ(bench.dictionary->source_name, "car.txd");
    ASSERT_EQ(bench.dictionary->textures.size(), count);
    ASSERT_EQ(bench.thumbnails.size(), count);
    for (const render::GpuTexture& t : bench.thumbnails) EXPECT_NE(t.id, 0u);

    // Each texture's name on a card drawn in the last frame.
    std::string cards;
    std::size_t drawn = 0;
    // Counts the card windows that were active in the current frame and joins their visible text.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string(w->Name).find("##ThumbCard") == std::string::npos) continue;
        if (w->LastFrameActive != ImGui::GetFrameCount()) continue;
        ++drawn;
        cards += HeadlessGui::window_glyphs(w->Name) + "|";
    }
    EXPECT_EQ(drawn, count);
    for (int m = 0; m < vehicle::kMaterials; ++m) {
        // Each card shows the texture's name followed by its size, which is 64x64 here.
        EXPECT_NE(cards.find(vehicle::texture_name(m) + "64x64"), std::string::npos) << vehicle::texture_name(m);
    }
}

TEST_F(PreviewFromExplorer, DeletedOrOtherRowsOpenNothing) {
    // The model is staged for deletion, so its row is marked deleted instead of removed.
    ASSERT_TRUE(controller->active_document()->stage_delete({id_of("car.dff")}).is_ok());
    // Marks the explorer's row list for rebuilding, so the row shows its staged state.
    ui.visible_rows_dirty = true;
    frame();
    for (const char* name : {"car.dff", "wheels.col"}) {
        SCOPED_TRACE(name);
        double_click_row(name);
        frame();
        EXPECT_EQ(ui.active_workspace, Workspace::Explorer);
        EXPECT_FALSE(ui.dff_preview_request.has_value());
        EXPECT_FALSE(ui.txd_preview_request.has_value());
        // Neither the deleted model nor the .col row starts a load or switches away from the
        // explorer.
        EXPECT_FALSE(modules.dff_bench.loader.is_busy());
        EXPECT_FALSE(modules.dff_bench.session.has_value());
    }
}

}  // namespace
}  // namespace zedireve::ui
