// Comparison workspace at 16,000 rows, one whole frame on the window's OpenGL
// context (run under xvfb-run with Mesa's llvmpipe; limit 16 ms a frame).
//   BM_CompareFrame/16000/...   all rows; search "MODEL_1" (A-Z folded over every
//                               name); kind filter "differences only"
//     reference: BM_CompareFrame/40/..., the same frame over 40 rows (the
//     clipper draws the same screenful either way), and BM_RefEmptyFrame, the
//     window with nothing in it (the fixed cost of a frame on this renderer)

#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/ArchiveController.h"
#include "support/RawImgWriter.h"
#include "ui/Fonts.h"
#include "ui/ImgCompareView.h"
#include "ui/UiState.h"

namespace {

using namespace zedireve;

constexpr std::size_t kRows = 16000;

core::ArchiveComparisonResult make_result(std::size_t rows) {
    core::ArchiveComparisonResult r;
    r.archive_a_entries = rows;
    r.archive_b_entries = rows;
    static const char* const kExt[] = {".dff", ".txd", ".col", ".ipl", ".ifp"};
    for (std::size_t i = 0; i < rows; ++i) {
        core::CompareEntryResult e;
        e.status = static_cast<core::CompareDiffKind>(i % 6);
        e.name = "model_" + std::to_string((i * 7919) % kRows) + kExt[i % 5];
        e.a.present = e.status != core::CompareDiffKind::Added;
        e.b.present = e.status != core::CompareDiffKind::Removed;
        e.a.size_bytes = e.b.size_bytes = 2048 * (1 + i % 40);
        e.a.streaming_size = e.b.streaming_size = static_cast<std::uint16_t>(1 + i % 40);
        e.detail = "Payload SHA-256 differs.";
        r.entries.push_back(std::move(e));
    }
    return r;
}

// One window, GUI context and backends for the whole run.
struct Window {
    GLFWwindow* window = nullptr;
    test::ScratchDir dir;
    std::unique_ptr<app::ArchiveController> controller;
    std::unique_ptr<ui::UiState> state;
    std::unique_ptr<ui::ImgCompareView> view;
    ui::FontBundle fonts;

    Window() {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        window = glfwCreateWindow(1400, 860, "bench", nullptr, nullptr);
        if (!window) return;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplGlfw_InitForOpenGL(window, true);
        ImGui_ImplOpenGL3_Init("#version 330");
        fonts = ui::load_application_fonts(1.0f, 1.0f);
        controller = std::make_unique<app::ArchiveController>(dir / "settings.json");
        state = std::make_unique<ui::UiState>();
        view = std::make_unique<ui::ImgCompareView>();
    }
    ~Window() {
        view.reset();
        state.reset();
        controller.reset();
        if (!window) return;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
    }

    // One frame, drawn and finished on the GPU.
    void frame(bool with_view) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Bench", nullptr, ImGuiWindowFlags_NoDecoration);
        if (with_view) view->render(*controller, *state, window, fonts);
        ImGui::End();
        ImGui::Render();
        int w = 0;
        int h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        glFinish();
    }
};

Window& shared_window() {
    static Window w;
    return w;
}

const char* const kSearches[] = {"", "MODEL_1", ""};
const int kFilters[] = {0, 0, 1};

// Arguments: row count; 0 all rows, 1 search "MODEL_1", 2 differences only.
void BM_CompareFrame(benchmark::State& state) {
    Window& w = shared_window();
    if (!w.window) {
        state.SkipWithError("no window: run under xvfb-run");
        return;
    }
    const std::size_t rows = static_cast<std::size_t>(state.range(0));
    if (!w.view->result || w.view->result->entries.size() != rows) w.view->result = make_result(rows);
    w.view->search = kSearches[state.range(1)];
    w.view->kind_filter = kFilters[state.range(1)];
    for (int i = 0; i < 3; ++i) w.frame(true);  // table layout settles
    for (auto _ : state) w.frame(true);
}

void BM_RefEmptyFrame(benchmark::State& state) {
    Window& w = shared_window();
    if (!w.window) {
        state.SkipWithError("no window: run under xvfb-run");
        return;
    }
    for (auto _ : state) w.frame(false);
}

BENCHMARK(BM_CompareFrame)->ArgsProduct({{16000, 40}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefEmptyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
