// The model workspace on a real OpenGL context, drawn by the main view: a
// vehicle-size model and its dictionary in an archive reach the viewport from a
// preview request, and the framebuffer read back shows them.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>

#include "app/ArchiveController.h"
#include "gui/RenderGlFixture.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "support/VehicleModel.h"
#include "ui/DffBenchView.h"
#include "ui/MainView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

namespace vehicle = zedireve::test::vehicle;
using render::test::Frame;
using render::test::Pixel;
using render::test::read_frame;
using render::test::to_pixel;
using DffBenchGl = render::test::RenderGlTest;

// Pixels of paint00's pure green, lit or not.
int green_pixels(const Frame& f) {
    int count = 0;
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const Pixel p = f.at(x, y);
            if (p[1] > 80 && p[0] < 20 && p[2] < 20) ++count;
        }
    }
    return count;
}

TEST_F(DffBenchGl, PreviewedVehicleShowsWithItsTextures) {
    zedireve::test::ScratchDir dir;
    const zedireve::test::Bytes dff = vehicle::model_dff();
    zedireve::test::RawImg raw;
    raw.entry("car.dff", 1, dff);
    raw.entry("car.txd", 1 + static_cast<std::uint32_t>((dff.size() + 2047) / 2048), vehicle::model_txd());
    zedireve::test::write_raw_img(dir / "cars.img", raw);
    app::ArchiveController controller(dir / "settings.json");
    ASSERT_TRUE(controller.open_archive_sync(dir / "cars.img").is_ok());

    zedireve::test::HeadlessGui gui;
    UiState ui;
    BenchModules modules;
    bool exit_requested = false;
    const auto draw = [&] { render_main_view(controller, ui, modules, nullptr, FontBundle{}, exit_requested); };
    DffBenchView& view = modules.dff_bench;
    view.view_settings.show_grid = false;  // leave the corners to the background
    view.view_settings.show_axes = false;

    // The switcher shows the workspace.
    gui.frame(draw);
    gui.frame(draw);
    const std::string switcher = "##MainRootWindow/##WorkspaceSwitcher";
    const std::optional<ImVec2> at = gui.find_item(zedireve::test::HeadlessGui::item_id(switcher, "###Ws1"),
                                                   zedireve::test::HeadlessGui::window_rect(switcher), draw);
    ASSERT_TRUE(at.has_value());
    gui.click(*at, draw);
    ASSERT_EQ(ui.active_workspace, Workspace::DffBench);
    EXPECT_TRUE(zedireve::test::HeadlessGui::drawn_last_frame("##MainRootWindow/##DffToolbar"));
    gui.move_mouse(ImVec2(0, 0));

    // What the explorer's preview command leaves for the workspace.
    ui.dff_preview_request = controller.active_document()->entries.front().id;
    ASSERT_TRUE(zedireve::test::frames_until([&] { gui.frame(draw); }, [&] { return view.session.has_value(); }))
        << view.last_error;
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    ASSERT_TRUE(view.renderer.initialized) << view.renderer.last_error;
    EXPECT_EQ(view.session->model.total_triangles, static_cast<std::uint64_t>(vehicle::kTriangles));
    ASSERT_EQ(view.session->texture_bindings.size(), static_cast<std::size_t>(vehicle::kMaterials));
    for (const auto& [name, binding] : view.session->texture_bindings) {
        EXPECT_TRUE(binding.resolved) << name;
        EXPECT_EQ(binding.txd_name, "car.txd") << name;
    }
    EXPECT_EQ(view.renderer.meshes.size(), static_cast<std::size_t>(vehicle::kGeometries));
    EXPECT_EQ(view.renderer.textures.size(), static_cast<std::size_t>(vehicle::kMaterials));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The frame that collected the load drew the model already.
    const auto& bg = view.view_settings.background;
    const Pixel background = to_pixel(bg[0], bg[1], bg[2]);
    Frame textured = read_frame(view.renderer.fbo);
    ASSERT_GT(textured.width, 600);
    ASSERT_GT(textured.height, 400);
    EXPECT_FALSE(render::test::near_rgb(textured.at(textured.width / 2, textured.height / 2), background, 2));
    for (const auto& [x, y] : {std::pair{0, 0}, {textured.width - 1, 0}, {0, textured.height - 1},
                               {textured.width - 1, textured.height - 1}}) {
        EXPECT_TRUE(render::test::pixel_near(textured.at(x, y), background)) << x << ", " << y;
    }
    EXPECT_GT(green_pixels(textured), 100);

    view.view_settings.render_mode = static_cast<std::uint8_t>(render::DffRenderMode::Solid);
    gui.frame(draw);
    const Frame solid = read_frame(view.renderer.fbo);
    EXPECT_FALSE(render::test::near_rgb(solid.at(solid.width / 2, solid.height / 2), background, 2));
    EXPECT_EQ(green_pixels(solid), 0);

    // Shut down while the context exists: nothing is left for the destructor.
    view.shutdown();
    EXPECT_FALSE(view.renderer.initialized);
    EXPECT_FALSE(view.session.has_value());
    EXPECT_EQ(view.renderer.fbo.framebuffer, 0u);
    EXPECT_EQ(view.renderer.mesh_program, 0u);
    EXPECT_TRUE(view.renderer.meshes.empty() && view.renderer.textures.empty());
}

// A model made current while the renderer could not start (here: set directly)
// is uploaded and framed in the frame where the renderer comes up.
TEST_F(DffBenchGl, ModelHeldBeforeTheRendererStartsIsUploadedWithIt) {
    zedireve::test::ScratchDir dir;
    const zedireve::test::Bytes dff = vehicle::model_dff();
    std::FILE* out = std::fopen((dir / "car.dff").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(dff.data(), 1, dff.size(), out);
    std::fclose(out);
    fs::Result<app::LoadedDffSession> loaded = app::AssetLoader::load_dff_from_file_sync(dir / "car.dff");
    ASSERT_TRUE(loaded.is_ok());

    zedireve::test::HeadlessGui gui;
    app::ArchiveController controller(dir / "settings.json");
    UiState ui;
    ui.active_workspace = Workspace::DffBench;
    BenchModules modules;
    DffBenchView& view = modules.dff_bench;
    view.session = std::move(*loaded.value);
    ASSERT_FALSE(view.renderer.initialized);
    bool exit_requested = false;
    gui.frame([&] { render_main_view(controller, ui, modules, nullptr, FontBundle{}, exit_requested); });

    ASSERT_TRUE(view.renderer.initialized);
    EXPECT_EQ(view.renderer.meshes.size(), static_cast<std::size_t>(vehicle::kGeometries));
    EXPECT_GT(view.camera.distance, 5.0f);  // framed: the defaults would leave 5
    const auto& bg = view.view_settings.background;
    const Frame f = read_frame(view.renderer.fbo);
    EXPECT_FALSE(render::test::near_rgb(f.at(f.width / 2, f.height / 2), to_pixel(bg[0], bg[1], bg[2]), 2));
    view.shutdown();
}

}  // namespace
}  // namespace zedireve::ui
