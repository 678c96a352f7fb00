// The model workspace without a GPU: camera input mapping, panel sizes, the
// loader's completions over a real archive, the preview request and the texts
// of the information panel. The renderer never initialises here.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GuiContext.h"
#include "support/HeadlessGui.h"
#include "app/ArchiveController.h"
#include "app/AssetFixtures.h"
#include "app/Localization.h"
#include "core/rw/TxdParser.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "ui/DffBenchView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using namespace test::asset;
using test::Bytes;

// ---- camera input ----

TEST(DffBenchInput, MouseMapsToCameraCommands) {
    // Tests the model workspace without a GPU. The pure input and layout functions
    // (camera_command, dff_panel_sizes, dff_image_size, material_colour_line) are checked against
    // tables. read_viewport_mouse runs inside real ImGui frames to check the drag threshold and
    // switching Shift during a drag. The DffBenchSession fixture writes an archive holding a model
    // and its dictionary, plus loose files, and drives the view's loader: a test starts a load,
    // waits for the worker to go idle, then hands the completions to the view, which updates
    // session, last_error and the toasts in UiState. Later tests draw frames with ImGui logging on
    // to capture the drawn text, and click toolbar items through HeadlessGui.
    struct Case {
        const char* what;
        ViewportMouse mouse;
        CameraCommand expected;
    };
    // Every mouse state is hovered and moves by dx 10, dy -4, so the rows differ only in the
    // wheel, the buttons and Shift.
    auto mouse = [](float wheel, bool left, bool right, bool middle, bool shift) {
        ViewportMouse m;
        m.hovered = true;
        m.wheel = wheel;
        m.left_dragging = left;
        m.right_dragging = right;
        m.middle_dragging = middle;
        m.shift = shift;
        m.dx = 10.0f;
        m.dy = -4.0f;
        return m;
    };
    // This state has a wheel step and a left drag, yet because it is not hovered it must give the
    // default command: hover gates everything.
    ViewportMouse away = mouse(1.0f, true, false, false, false);
    away.hovered = false;
    // Orbit scales the movement: dx 10 gives -4.5 (factor -0.45) and dy -4 gives -1.8 (factor
    // 0.45). Pan passes dx and dy through unscaled, and the wheel passes through as zoom steps.
    const Case cases[] = {
        {"not hovered", away, {}},
        {"wheel only", mouse(-2.0f, false, false, false, false), {-2.0f, CameraDrag::None, 0, 0}},
        {"wheel and left drag", mouse(1.0f, true, false, false, false), {1.0f, CameraDrag::Orbit, -4.5f, -1.8f}},
        {"Shift and left drag", mouse(0.0f, true, false, false, true), {0.0f, CameraDrag::Pan, 10.0f, -4.0f}},
        {"right drag", mouse(0.0f, false, true, false, false), {0.0f, CameraDrag::Pan, 10.0f, -4.0f}},
        {"middle drag", mouse(0.0f, false, false, true, false), {0.0f, CameraDrag::Pan, 10.0f, -4.0f}},
        {"left wins over right", mouse(0.0f, true, true, false, false), {0.0f, CameraDrag::Orbit, -4.5f, -1.8f}},
        {"Shift alone", mouse(0.0f, false, false, false, true), {}},
    };
    for (const Case& c : cases) {
        const CameraCommand got = camera_command(c.mouse);
        // Float comparison with tolerance, because the orbit values come from scaling.
        EXPECT_FLOAT_EQ(got.zoom_steps, c.expected.zoom_steps) << c.what;
        EXPECT_EQ(got.drag, c.expected.drag) << c.what;
        EXPECT_FLOAT_EQ(got.drag_x, c.expected.drag_x) << c.what;
        EXPECT_FLOAT_EQ(got.drag_y, c.expected.drag_y) << c.what;
    }
}

// Real GUI frames: the drag threshold, and Shift released in mid-drag.
TEST(DffBenchInput, DragsStartPastTheThresholdAndFollowShift) {
    test::GuiContext gui;
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs a built font atlas before NewFrame can run.
    io.Fonts->Build();
    io.DeltaTime = 1.0f / 60.0f;
    // Each step sets the mouse position, the left button and Shift, runs one frame and returns the
    // command read during it.
    auto step = [&](ImVec2 pos, bool down, bool shift) {
        io.MousePos = pos;
        io.MouseDown[0] = down;
        io.KeyShift = shift;
        ImGui::NewFrame();
        const CameraCommand c = camera_command(read_viewport_mouse(true));
        ImGui::EndFrame();
        return c;
    };
    // A frame with the button up, so the next frame's press is a fresh click at (100,100).
    step({100, 100}, false, false);
    step({100, 100}, true, true);
    // The offset from the press is (3,1), short of the threshold.
    const CameraCommand below = step({103, 101}, true, true);  // under the 6-pixel threshold
    EXPECT_EQ(below.drag, CameraDrag::None);
    // The offset from the press is now (10,4), past the threshold, but the reported movement is
    // 110-103 = 7 and 104-101 = 3.
    const CameraCommand pan = step({110, 104}, true, true);
    EXPECT_EQ(pan.drag, CameraDrag::Pan);
    EXPECT_FLOAT_EQ(pan.drag_x, 7.0f);  // this frame's movement only
    EXPECT_FLOAT_EQ(pan.drag_y, 3.0f);
    // Releasing Shift while the button stays down turns the pan into an orbit on this frame; a
    // 2-pixel move times -0.45 gives -0.9.
    const CameraCommand orbit = step({112, 104}, true, false);
    EXPECT_EQ(orbit.drag, CameraDrag::Orbit);
    EXPECT_FLOAT_EQ(orbit.drag_x, -0.9f);
    EXPECT_EQ(step({112, 104}, false, false).drag, CameraDrag::None);
}

TEST(DffBenchLayout, PanelAndImageSizesKeepTheirMinimums) {
    struct Case {
        float w, h;
        float viewport_w, panel_h;
    };
    // The information panel takes 358: 1380-358 = 1022; 597-358 = 239, which is raised to 240; a
    // height of 100 is raised to 220.
    const Case panels[] = {
        {1380, 700, 1022, 700},  // the information panel gets 350 + 8
        {597, 700, 240, 700},    // narrow: the viewport stays 240 wide
        {1000, 100, 642, 220},   // short: both panels stay 220 high
    };
    for (const Case& c : panels) {
        const DffPanelSizes s = dff_panel_sizes(LayoutMetrics{}, c.w, c.h);
        EXPECT_FLOAT_EQ(s.viewport_width, c.viewport_w) << c.w;
        EXPECT_FLOAT_EQ(s.height, c.panel_h) << c.h;
    }
    // Fractional sizes are truncated, not rounded: 300.9 gives 300.
    EXPECT_EQ(dff_image_size(300.9f, 200.2f).width, 300);
    EXPECT_EQ(dff_image_size(300.9f, 200.2f).height, 200);
    // Sizes below the minimum, negative ones included, become 64.
    EXPECT_EQ(dff_image_size(40.0f, -5.0f).width, 64);
    EXPECT_EQ(dff_image_size(40.0f, -5.0f).height, 64);
}

TEST(DffBenchPanel, MaterialColourLineCountsTheGeometriesThatModulate) {
    struct Case {
        std::vector<bool> modulate;  // one geometry each
        const char* key;
        std::size_t modulated;
    };
    // All flags set selects the "all" text and none set selects "none"; any mix selects "some",
    // with modulated counting the set flags.
    const Case cases[] = {
        {{true}, "dff.mat_color.all", 1},
        {{false}, "dff.mat_color.none", 0},
        {{true, true}, "dff.mat_color.all", 2},
        {{false, true, true}, "dff.mat_color.some", 2},
        {{false, false, true, false}, "dff.mat_color.some", 1},
    };
    for (const Case& c : cases) {
        core::rw::DffModel model;
        for (const bool m : c.modulate) model.geometries.emplace_back().modulate_material_color = m;
        const MaterialColourLine line = material_colour_line(model);
        EXPECT_STREQ(line.key, c.key) << c.modulate.size();
        EXPECT_EQ(line.modulated, c.modulated);
        EXPECT_EQ(line.geometries, c.modulate.size());
    }
}

// ---- session and completions ----

// A GUI context, the English texts, and an archive "cars.img" holding "car.dff"
// (textures SHARED, body, chrome) with its "car.txd" (body; chrome of a console
// platform, so unusable).
class DffBenchSession : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir exists before controller uses it for its
    // settings path.
    test::HeadlessGui gui;
    test::ScratchDir dir;
    app::ArchiveController controller{dir / "settings.json"};
    UiState ui;
    DffBenchView view;

    void SetUp() override {
        app::LocalizationManager& loc = app::Localization::instance();
        // The English texts are loaded from the source tree, so toast titles and panel lines can
        // be compared with English strings.
        ASSERT_TRUE(loc.load_from_directory(test::source_dir() / "assets" / "locales").is_ok());
        loc.set_language("en");

        const Bytes model = model_with_textures({"SHARED", "body", "chrome"});
        const Bytes txd = test::txd_of({usable_texture("body"), console_texture("chrome")});
        test::RawImg raw;
        raw.entry("car.dff", 1, model);
        // car.txd's number is 1 plus the model size in 2048-byte blocks, rounded up: a 3000-byte
        // model gives 1 + 2 = 3, one past the blocks car.dff takes when it starts at 1.
        raw.entry("car.txd", 1 + static_cast<std::uint32_t>((model.size() + 2047) / 2048), txd);
        test::write_raw_img(dir / "cars.img", raw);
        ASSERT_TRUE(controller.open_archive_sync(dir / "cars.img").is_ok());
        write_bytes(dir / "first.txd", test::txd_of({usable_texture("shared")}));
        // "Shared" differs in case from the model's "SHARED" yet binds under the key "shared", so
        // a later attachment can take that name over.
        write_bytes(dir / "second.txd", test::txd_of({usable_texture("Shared"), usable_texture("extra")}));
        // Three bytes that cannot parse as a model, used to make a load fail.
        write_bytes(dir / "broken.dff", Bytes{1, 2, 3});
    }

    // Returns 0 when the archive has no car.dff.
    std::uint64_t model_id() const {
        for (const app::DocumentEntry& e : controller.active_document()->entries) {
            if (e.name == "car.dff") return e.id;
        }
        return 0;
    }

    // Waits for the loader's worker, then hands its completions to the view.
    void finish_load() {
        // Waiting for idle first means every completion of the worker is present when the view
        // collects them.
        ASSERT_TRUE(test::wait_idle(view.loader));
        view.handle_loader_completions(ui);
    }

    void load_model() {
        view.loader.start_load_dff_from_document(*controller.active_document(), model_id());
        finish_load();
        ASSERT_TRUE(view.session.has_value());
    }

    void attach(const char* file) {
        // true asks for a dictionary attached to the model (kind ModelTxd); false loads it for the
        // texture browser instead.
        view.loader.start_load_txd_from_file(dir / file, true);
        finish_load();
    }

    // The workspace filling the display, as the main view draws it; `texts`
    // receives what it drew.
    void draw_workspace(std::string* texts = nullptr) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
        // LogToBuffer captures the text drawn until LogFinish, so the buffer is copied before it
        // is finished.
        if (texts) ImGui::LogToBuffer();
        view.render(controller, ui, nullptr, FontBundle{});
        if (texts) {
            *texts = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
        }
        ImGui::End();
    }

    // One frame; returns the texts it drew.
    std::string frame() {
        std::string texts;
        gui.frame([&] { draw_workspace(&texts); });
        return texts;
    }

    // Clicks the toolbar item with the given label.
    void click_toolbar(const char* label) {
        const test::HeadlessGui::Draw draw = [this] { draw_workspace(); };
        gui.frame(draw);
        // ID path of the toolbar child window inside the host window.
        const std::string toolbar = "##host/##DffToolbar";
        const std::optional<ImVec2> at = gui.find_item(test::HeadlessGui::item_id(toolbar, label),
                                                       test::HeadlessGui::window_rect(toolbar), draw, 4.0f);
        ASSERT_TRUE(at.has_value()) << label;
        gui.click(*at, draw);
    }
};

TEST_F(DffBenchSession, FailuresKeepTheModelAndSuccessClearsTheError) {
    // Failure with no model: no session, and an error toast whose title equals last_error.
    view.loader.start_load_dff_from_file(dir / "missing.dff");
    finish_load();
    EXPECT_FALSE(view.session.has_value());
    ASSERT_FALSE(view.last_error.empty());
    ASSERT_EQ(ui.toasts.size(), 1u);
    EXPECT_TRUE(ui.toasts[0].is_error);
    EXPECT_EQ(ui.toasts[0].title, view.last_error);
    EXPECT_FALSE(ui.toasts[0].message.empty());  // the detail

    // A success clears last_error and adds a non-error toast naming the model.
    load_model();
    EXPECT_EQ(view.session->model.source_name, "car.dff");
    EXPECT_EQ(view.last_error, "");
    ASSERT_EQ(ui.toasts.size(), 2u);
    EXPECT_FALSE(ui.toasts[1].is_error);
    EXPECT_EQ(ui.toasts[1].title, "Model loaded");
    EXPECT_EQ(ui.toasts[1].message, "car.dff");
    // Loading from the archive also attaches the archive's own car.txd, which resolves "body".
    ASSERT_EQ(txd_names(*view.session), std::vector<std::string>{"car.txd"});
    EXPECT_TRUE(view.session->texture_bindings.at("body").resolved);

    // A failed load after a success keeps the previous session.
    view.loader.start_load_dff_from_file(dir / "broken.dff");
    finish_load();
    ASSERT_TRUE(view.session.has_value());
    EXPECT_EQ(view.session->model.source_name, "car.dff");
    EXPECT_FALSE(view.last_error.empty());
    EXPECT_TRUE(ui.toasts.back().is_error);

    // The synchronous opens follow the same rules, without toasts.
    const std::size_t toasts = ui.toasts.size();
    // The synchronous opens report through their bool result and last_error, and add no toast.
    EXPECT_FALSE(view.open_file_sync(dir / "missing.dff"));
    EXPECT_EQ(view.session->model.source_name, "car.dff");
    EXPECT_TRUE(view.open_from_document_sync(*controller.active_document(), model_id()));
    EXPECT_EQ(view.last_error, "");
    EXPECT_EQ(ui.toasts.size(), toasts);
}

TEST_F(DffBenchSession, AttachWithoutModelAndTextureBrowserLoadsChangeNothing) {
    // A dictionary attached with no model loaded is dropped silently.
    attach("first.txd");
    EXPECT_FALSE(view.session.has_value());
    EXPECT_TRUE(ui.toasts.empty());
    EXPECT_EQ(view.last_error, "");

    load_model();
    ui.toasts.clear();
    view.loader.start_load_txd_from_file(dir / "first.txd", false);  // kind Txd: not this view's
    finish_load();
    EXPECT_EQ(txd_names(*view.session), std::vector<std::string>{"car.txd"});
    // "shared" stays unresolved because that dictionary went to the texture browser.
    EXPECT_FALSE(view.session->texture_bindings.at("shared").resolved);
    EXPECT_TRUE(ui.toasts.empty());
}

TEST_F(DffBenchSession, LaterAttachmentsGoFirstAndWinSharedNames) {
    load_model();
    attach("first.txd");
    EXPECT_EQ(view.session->texture_bindings.at("shared").txd_name, "first.txd");
    attach("second.txd");
    // Each attachment is placed in front, so the newest dictionary wins names that several
    // dictionaries share.
    EXPECT_EQ(txd_names(*view.session), (std::vector<std::string>{"second.txd", "first.txd", "car.txd"}));
    const app::TextureBindingInfo& shared = view.session->texture_bindings.at("shared");
    EXPECT_TRUE(shared.resolved);
    EXPECT_EQ(shared.txd_name, "second.txd");
    // The binding points into the session's first dictionary, so the pointer refers to session
    // storage.
    EXPECT_EQ(shared.texture, &view.session->txds[0]->textures[0]);
    ASSERT_GE(ui.toasts.size(), 2u);
    EXPECT_EQ(ui.toasts.back().title, "Dictionary attached");
    EXPECT_EQ(ui.toasts.back().message, "second.txd");

    // The panel lists the newest dictionary first.
    const std::string texts = frame();
    // The count is not made singular: "1 textures".
    const std::size_t second = texts.find("second.txd (2 textures)");
    const std::size_t first = texts.find("first.txd (1 textures)");
    ASSERT_NE(second, std::string::npos) << texts;
    EXPECT_LT(second, first);
}

TEST_F(DffBenchSession, PreviewRequestIsAlwaysTaken) {
    // No active document: emptied, nothing starts.
    controller.close_tab(0);
    ui.dff_preview_request = 1;
    frame();
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    EXPECT_FALSE(view.loader.is_busy());

    ASSERT_TRUE(controller.open_archive_sync(dir / "cars.img").is_ok());
    // A load already running (a dictionary held in its decode): the request is
    // dropped, not queued.
    static std::atomic<bool> entered{false};
    static std::atomic<bool> release{false};
    entered = false;
    release = false;
    // The hook holds the worker inside a level decode until release is set, keeping the loader
    // busy for as long as the test needs.
    core::rw::detail::before_level_decode = [](const core::rw::TxdTexture&, std::size_t) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    view.loader.start_load_txd_from_file(dir / "first.txd", true);
    // Waits up to 60 seconds for the worker to enter the decode.
    ASSERT_TRUE(test::wait_until([] { return entered.load(); }, std::chrono::seconds(60)));
    ui.dff_preview_request = model_id();
    frame();
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    release = true;
    // The worker is joined before the hook is cleared, so the worker can no longer be inside it.
    view.loader.join_worker();
    core::rw::detail::before_level_decode = nullptr;
    // Only the held dictionary's completion exists, which shows that the dropped request started
    // nothing.
    const std::vector<app::AssetLoadCompletion> held = view.loader.poll_completions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].kind, app::AssetLoadKind::ModelTxd);

    // With the loader idle, the request is taken and starts the model load.
    ui.dff_preview_request = model_id();
    frame();
    EXPECT_FALSE(ui.dff_preview_request.has_value());
    ASSERT_TRUE(test::wait_idle(view.loader));
    frame();  // collects the completion
    ASSERT_TRUE(view.session.has_value());
    EXPECT_EQ(view.session->model.source_name, "car.dff");
}

TEST_F(DffBenchSession, PanelShowsTheModelItsTexturesAndTheRendererError) {
    std::string texts = frame();
    EXPECT_NE(texts.find("No model loaded."), std::string::npos) << texts;
    // The renderer cannot start without a context: only its error shows in the viewport.
    EXPECT_NE(texts.find("The 3D viewport is unavailable: Failed to load required OpenGL 3.3 Core functions."),
              std::string::npos)
        << texts;
    // The hint to open a file does not show while the renderer error takes the viewport.
    EXPECT_EQ(texts.find("Open a DFF file"), std::string::npos);

    load_model();
    texts = frame();
    // Values follow from the fixture model: its three texture names, "body" found in car.txd, and
    // a console-format "chrome" that gives the single diagnostic.
    for (const char* line : {"car.dff", "1 geometries, 3 materials", "4 vertices, 2 triangles", "Size: 1.00 x 1.00 x 0.00",
                             "Material colour ignored (flag 0x40 clear)", "Texture references (3)",
                             "body (car.txd)", "SHARED (missing)", "chrome (missing)",
                             "Diagnostics (1)", "Texture 'chrome' found in car.txd but format is unsupported"}) {
        EXPECT_NE(texts.find(line), std::string::npos) << line << "\n" << texts;
    }
    // The lighting sliders leave room for their labels inside the panel.
    for (const char* label : {"Azimuth", "Elevation", "Ambient"}) {
        EXPECT_TRUE(test::HeadlessGui::window_shows("##host/##DffInfoPanel", label)) << label;
    }
    // The renderer never initialises without an OpenGL context.
    EXPECT_FALSE(view.renderer.initialized);
}

TEST_F(DffBenchSession, ModelWithoutTexturesOrBoundsSaysSo) {
    write_bytes(dir / "plain.dff", model_with_textures({}));
    ASSERT_TRUE(view.open_file_sync(dir / "plain.dff"));
    // Invalid bounds hide the size line.
    view.session->model.bounds.valid = false;
    const std::string texts = frame();
    EXPECT_NE(texts.find("The model names no textures."), std::string::npos) << texts;
    EXPECT_EQ(texts.find("Size:"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("Diagnostics"), std::string::npos) << texts;
}

// The renderer keeps the bounds of its last upload; without a context they are set by hand.
TEST_F(DffBenchSession, CentringAndResetRefitTheCamera) {
    load_model();
    // Bounds set by hand in place of an upload: centre (1,2,3), radius 2.
    view.renderer.bounds.valid = true;
    view.renderer.bounds.center = {1, 2, 3};
    view.renderer.bounds.radius = 2.0f;

    // The first click turns center_model off and points the camera at the model's own centre.
    click_toolbar("###DffCenter");
    EXPECT_FALSE(view.view_settings.center_model);
    EXPECT_FLOAT_EQ(view.camera.target.x, 1.0f);  // the model stays where it is: look at its centre
    EXPECT_FLOAT_EQ(view.camera.target.z, 3.0f);
    const float framed = view.camera.distance;
    EXPECT_GT(framed, 5.0f);

    click_toolbar("###DffCenter");
    // The second click turns centring back on; the model then sits at the origin, so the target
    // returns to 0.
    EXPECT_TRUE(view.view_settings.center_model);
    EXPECT_FLOAT_EQ(view.camera.target.x, 0.0f);

    view.camera.yaw_degrees = 100.0f;
    view.camera.fov_degrees = 70.0f;
    // A reset restores yaw -35, pitch 22 and field of view 45, and refits to the same distance as
    // before.
    click_toolbar("###DffResetCam");
    EXPECT_FLOAT_EQ(view.camera.yaw_degrees, -35.0f);
    EXPECT_FLOAT_EQ(view.camera.pitch_degrees, 22.0f);
    EXPECT_FLOAT_EQ(view.camera.fov_degrees, 45.0f);
    EXPECT_FLOAT_EQ(view.camera.distance, framed);
}

}  // namespace
}  // namespace zedireve::ui
