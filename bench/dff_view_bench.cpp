// The model workspace's viewport on the software renderer (run under xvfb-run
// with LIBGL_ALWAYS_SOFTWARE=1): one 1280 x 800 frame of a vehicle-size model
// (10 geometries, 20,000 triangles, 20 textures of 64 x 64), aim under 16 ms;
// and the time from a finished load's completion to the first drawn frame
// (upload, camera fit, frame). Reference: a frame of the empty scene (clear,
// grid and axes) at the same size. Each timing ends with glFinish.

#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>

#include "app/AssetLoader.h"
#include "core/rw/DffParser.h"
#include "core/rw/TxdParser.h"
#include "render/GlLoader.h"
#include "support/BackgroundTasks.h"
#include "support/VehicleModel.h"
#include "ui/DffBenchView.h"
#include "ui/UiState.h"

namespace {

using namespace zedireve;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A hidden window whose context stays current for the whole run, and a GUI
// context for the toasts.
struct GlContext {
    GLFWwindow* window = nullptr;
    GlContext() {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window = glfwCreateWindow(64, 64, "bench", nullptr, nullptr);
        if (!window) return;
        glfwMakeContextCurrent(window);
        if (!render::gl::init_gl_functions()) window = nullptr;
        ImGui::CreateContext();
    }
};

GlContext& context() {
    static GlContext c;
    return c;
}

app::LoadedDffSession vehicle_session() {
    static const test::Bytes dff = test::vehicle::model_dff();
    static const auto txd = std::make_shared<const core::rw::TxdDictionary>(
        std::move(*core::rw::TxdParser::parse_bytes(test::vehicle::model_txd(), "car.txd").value));
    app::LoadedDffSession s;
    s.model = std::move(*core::rw::DffParser::parse_bytes(dff, "car.dff").value);
    s.txds.push_back(txd);
    app::AssetLoader::resolve_dff_textures(s);
    return s;
}

bool ready(benchmark::State& state) {
    if (context().window) return true;
    state.SkipWithError("no OpenGL 3.3 context: run under xvfb-run");
    return false;
}

void BM_EmptyViewportFrame(benchmark::State& state) {
    if (!ready(state)) return;
    ui::DffBenchView view;
    for (auto _ : state) {
        view.render_smoke_frame(kWidth, kHeight);
        glFinish();
    }
    view.shutdown();
}
BENCHMARK(BM_EmptyViewportFrame)->Unit(benchmark::kMillisecond);

void BM_VehicleViewportFrame(benchmark::State& state) {
    if (!ready(state)) return;
    ui::DffBenchView view;
    view.make_current(vehicle_session());
    for (auto _ : state) {
        view.render_smoke_frame(kWidth, kHeight);
        glFinish();
    }
    state.counters["meshes"] = static_cast<double>(view.renderer.meshes.size());
    state.counters["textures"] = static_cast<double>(view.renderer.textures.size());
    view.shutdown();
}
BENCHMARK(BM_VehicleViewportFrame)->Unit(benchmark::kMillisecond);

void BM_CompletionToFirstFrame(benchmark::State& state) {
    if (!ready(state)) return;
    ui::DffBenchView view;
    ui::UiState ui;
    view.render_smoke_frame(kWidth, kHeight);  // framebuffer and programs exist, as in a running workspace
    for (auto _ : state) {
        state.PauseTiming();
        app::AssetLoadCompletion done;
        done.kind = app::AssetLoadKind::Dff;
        done.success = true;
        done.session = vehicle_session();
        test::deliver(view.loader, std::move(done));
        ui.toasts.clear();
        state.ResumeTiming();
        view.handle_loader_completions(ui);
        view.render_smoke_frame(kWidth, kHeight);
        glFinish();
    }
    view.shutdown();
}
BENCHMARK(BM_CompletionToFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
