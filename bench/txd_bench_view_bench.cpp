// Frames of the texture workspace on the window's OpenGL context (run under
// xvfb-run with LIBGL_ALWAYS_SOFTWARE=1 for llvmpipe). A dictionary of 200
// textures of 512 x 512:
//   BM_InstallFrames        every frame from installing it until the last thumbnail
//                           is up; counters give the slowest frame and the frame count
//   BM_SteadyGridFrame      one frame of the full grid once every thumbnail is up
//   BM_EmptyFrame           reference: one frame of an empty window, same GUI path
//   BM_AllThumbnailsOneFrame reference: every thumbnail uploaded in one frame, as an
//                           install without a budget would
//   BM_UploadOneThumbnail   one 512 x 512 upload alone: the cost the budget is sized by
// A frame is timed from NewFrame to glFinish after the draw data is rendered.

#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "render/GlLoader.h"
#include "ui/Fonts.h"
#include "ui/Theme.h"
#include "ui/TxdBenchView.h"
#include "ui/UiState.h"

namespace {

using namespace zedireve;
using Clock = std::chrono::steady_clock;

constexpr int kTextures = 200;
constexpr std::uint16_t kSide = 512;

std::shared_ptr<const core::rw::TxdDictionary> make_dictionary() {
    auto d = std::make_shared<core::rw::TxdDictionary>();
    d->source_name = "bench.txd";
    for (int i = 0; i < kTextures; ++i) {
        core::rw::TxdTexture t;
        t.name = "texture_" + std::to_string(i);
        t.format_name = "B8G8R8A8";
        t.width = kSide;
        t.height = kSide;
        t.is_supported = true;
        core::rw::TxdMipLevel level{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4)};
        for (std::size_t p = 0; p < level.rgba.size(); ++p) level.rgba[p] = static_cast<std::uint8_t>(p * 7 + i);
        t.mips.push_back(std::move(level));
        d->textures.push_back(std::move(t));
    }
    return d;
}

// One window, GUI context and workspace for the whole run.
struct Bench {
    GLFWwindow* window = nullptr;
    std::optional<app::ArchiveController> controller;
    std::optional<ui::UiState> ui;
    std::unique_ptr<ui::TxdBenchView> view;
    ui::FontBundle fonts;
    std::shared_ptr<const core::rw::TxdDictionary> dictionary;

    Bench() {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        window = glfwCreateWindow(1400, 860, "txd bench", nullptr, nullptr);
        if (!window) return;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        render::gl::init_gl_functions();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ui::apply_modern_dark_theme(1.0f);
        ImGui_ImplGlfw_InitForOpenGL(window, true);
        ImGui_ImplOpenGL3_Init("#version 330");
        const auto settings = std::filesystem::temp_directory_path() / "zedireve_txd_bench_settings.json";
        controller.emplace(settings);
        ui.emplace();
        view = std::make_unique<ui::TxdBenchView>();
        dictionary = make_dictionary();
    }
    ~Bench() {
        if (view) view->shutdown();
        view.reset();
        if (!window) return;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
    }

    // One whole frame; returns its seconds.
    double frame(const std::function<void()>& draw) {
        const auto start = Clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const ImGuiViewport* vp = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(vp->WorkPos);
        ImGui::SetNextWindowSize(vp->WorkSize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        draw();
        ImGui::End();
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glFinish();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        glfwSwapBuffers(window);
        return seconds;
    }

    double workspace_frame() {
        return frame([this] { view->render(*controller, *ui, window, fonts); });
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

bool ready(benchmark::State& state) {
    if (bench().window) return true;
    state.SkipWithError("no OpenGL window: run under xvfb-run");
    return false;
}

void BM_InstallFrames(benchmark::State& state) {
    if (!ready(state)) return;
    Bench& b = bench();
    double slowest = 0.0;
    std::size_t frames = 0;
    for (auto _ : state) {
        b.view->set_dictionary(nullptr);
        const auto start = Clock::now();
        b.view->set_dictionary(b.dictionary);
        std::size_t n = 0;
        while (b.view->next_thumbnail < b.view->thumbnails.size()) {
            slowest = std::max(slowest, b.workspace_frame());
            ++n;
        }
        frames = n;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["slowest_frame_ms"] = slowest * 1000.0;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_InstallFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SteadyGridFrame(benchmark::State& state) {
    if (!ready(state)) return;
    Bench& b = bench();
    b.view->set_dictionary(b.dictionary);
    while (b.view->next_thumbnail < b.view->thumbnails.size()) b.view->upload_pending_thumbnails();
    for (int i = 0; i < 5; ++i) b.workspace_frame();  // first draws of the cards and textures
    double slowest = 0.0;
    for (auto _ : state) {
        const double s = b.workspace_frame();
        slowest = std::max(slowest, s);
        state.SetIterationTime(s);
    }
    state.counters["slowest_frame_ms"] = slowest * 1000.0;
}
BENCHMARK(BM_SteadyGridFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EmptyFrame(benchmark::State& state) {
    if (!ready(state)) return;
    Bench& b = bench();
    for (auto _ : state) state.SetIterationTime(b.frame([] {}));
}
BENCHMARK(BM_EmptyFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AllThumbnailsOneFrame(benchmark::State& state) {
    if (!ready(state)) return;
    Bench& b = bench();
    for (auto _ : state) {
        b.view->set_dictionary(nullptr);
        b.view->set_dictionary(b.dictionary);
        state.SetIterationTime(b.frame([&b] { b.view->upload_pending_thumbnails(SIZE_MAX); }));
    }
}
BENCHMARK(BM_AllThumbnailsOneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UploadOneThumbnail(benchmark::State& state) {
    if (!ready(state)) return;
    Bench& b = bench();
    const core::rw::TxdMipLevel& level = b.dictionary->textures.front().mips.front();
    for (auto _ : state) {
        render::GpuTexture texture;  // a new texture each time, as every thumbnail is
        const auto start = Clock::now();
        texture.upload_mip(level, render::TextureFilterMode::Linear, false);
        glFinish();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * level.rgba.size()));
}
BENCHMARK(BM_UploadOneThumbnail)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
