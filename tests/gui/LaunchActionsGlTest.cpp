// "--dff" and "--txd" before the first frame, with an OpenGL context for the
// benches' uploads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AssetFixtures.h"
#include "gui/RenderGlFixture.h"
#include "ui/AppRunner.h"
#include "ui/ExplorerFixtures.h"
#include "ui/GuiContext.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using LaunchActionsGl = render::test::RenderGlTest;

// Each case builds a fresh GUI context, controller, UI state and benches, then runs
// perform_launch_actions once with that case's model and dictionary paths. It checks the workspace
// chosen, the error toasts, and which benches ended up holding data.
TEST_F(LaunchActionsGl, ModelAndDictionaryOptions) {
    fixtures::use_english();
    test::ScratchDir dir;
    const stdfs::path model = dir / "car.dff";
    const stdfs::path dictionary = dir / "car.txd";
    test::asset::write_bytes(model, test::asset::model_with_textures({"body"}));
    test::asset::write_bytes(dictionary, test::txd_of({test::asset::usable_texture("body")}));
    // Never written, so the model case that names it fails to open.
    const stdfs::path missing = dir / "missing.dff";

    // Each row is one launch: an optional model path, an optional dictionary path, the expected
    // workspace, and the toast title keys expected in order.
    const struct {
        const char* name;
        std::optional<stdfs::path> dff, txd;
        Workspace workspace;
        std::vector<std::string> toasts;  // title keys; the message is the failed path
    } cases[] = {
        {"model fails, dictionary opens: the explorer stays", missing, dictionary, Workspace::Explorer,
         {"toast.dff_open_failed"}},
        {"both open: the model workspace", model, dictionary, Workspace::DffBench, {}},
        {"dictionary alone: the texture workspace", std::nullopt, dictionary, Workspace::TxdBench, {}},
        {"dictionary fails", std::nullopt, dir / "missing.txd", Workspace::Explorer, {"toast.txd_open_failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The context's clock is advanced before the launch, and every toast is expected to expire
        // at 6.0 on that clock.
        test::GuiContext gui;
        gui.advance(1.0f);
        // A new controller per case reads the same settings path, so no document carries over from
        // the previous case.
        app::ArchiveController controller(dir / "settings.json");
        UiState ui;
        BenchModules modules;
        AppLaunchOptions options;
        options.dff_path = c.dff;
        options.txd_path = c.txd;
        perform_launch_actions(controller, ui, modules, options);

        EXPECT_EQ(ui.active_workspace, c.workspace);
        ASSERT_EQ(ui.toasts.size(), c.toasts.size());
        for (std::size_t i = 0; i < c.toasts.size(); ++i) {
            EXPECT_EQ(ui.toasts[i].title, fixtures::tr(c.toasts[i].c_str()));
            // The toast's key picks which path is dereferenced. Every case that expects a model
            // toast sets a model path, and every case that expects a dictionary toast sets a
            // dictionary path.
            EXPECT_EQ(ui.toasts[i].message, platform::to_utf8(c.toasts[i] == "toast.dff_open_failed" ? *c.dff : *c.txd));
            EXPECT_TRUE(ui.toasts[i].is_error);
            EXPECT_DOUBLE_EQ(ui.toasts[i].expires_at, 6.0);
        }
        // Each bench holds data only when its path is the valid file. In the first case the
        // dictionary bench still loads although the workspace stays on the explorer.
        EXPECT_EQ(modules.dff_bench.session.has_value(), c.dff == model);
        EXPECT_EQ(modules.txd_bench.dictionary != nullptr, c.txd == dictionary);
        if (c.dff == model) {
            EXPECT_FALSE(modules.dff_bench.renderer.meshes.empty());
        }
        // Both benches release their GPU objects here, while the fixture's context is still
        // current and before the next case replaces them.
        modules.dff_bench.shutdown();
        modules.txd_bench.shutdown();
    }
}

}  // namespace
}  // namespace zedireve::ui
