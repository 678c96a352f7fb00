// Explorer table frames at 1400 x 860, drawn through the OpenGL 3 backend
// (run under xvfb-run; llvmpipe renders). Each timed frame is the whole frame:
// backend and GUI frame, the table, rendering, glFinish and the buffer swap.
//   BM_Steady16000        16,000 entries, nothing changes          (limit 16 ms)
//   BM_AfterSearchEdit    the frame after the search text changed   (limit 16 ms)
//   BM_AfterHeaderClick   the frame that sorts the rows the other way (limit 16 ms)
//   BM_ScrolledToMiddle   16,000 entries, scrolled to row 8,000     (limit 16 ms)
//     reference: BM_RefSteady40, the same table over 40 entries

#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "support/RawImgWriter.h"
#include "ui/ExplorerTable.h"
#include "ui/Fonts.h"
#include "ui/Theme.h"

namespace {

using namespace zedireve;
namespace stdfs = std::filesystem;

constexpr int kWidth = 1400;
constexpr int kHeight = 860;

// One window, GUI context and backends for the whole run.
struct Gl {
    GLFWwindow* window = nullptr;
    ui::FontBundle fonts;

    Gl() {
        if (!glfwInit()) return;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        window = glfwCreateWindow(kWidth, kHeight, "explorer bench", nullptr, nullptr);
        if (!window) return;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);  // no vertical sync: the frame's own cost
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ui::apply_modern_dark_theme(1.0f);
        fonts = ui::load_application_fonts(1.0f, 1.0f);
        ImGui_ImplGlfw_InitForOpenGL(window, false);
        ImGui_ImplOpenGL3_Init("#version 330");
    }
    ~Gl() {
        if (!window) return;
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
    }
};

Gl& gl() {
    static Gl instance;
    return instance;
}

// An archive of `count` one-sector entries (sparse), open in a controller.
struct Explorer {
    test::ScratchDir dir;
    std::optional<app::ArchiveController> controller;
    ui::UiState ui;

    explicit Explorer(std::size_t count) {
        test::RawImg img;
        const std::uint32_t first = static_cast<std::uint32_t>((8 + 32 * count + 2047) / 2048);
        static const char* const kExt[] = {".dff", ".txd", ".col", ".ipl", ".ifp"};
        for (std::size_t i = 0; i < count; ++i) {
            img.record("model_" + std::to_string((i * 7919) % count) + kExt[i % 5], first + static_cast<std::uint32_t>(i),
                       1);
        }
        img.file_size = (first + count) * 2048ull;
        test::write_raw_img(dir / "big.img", img);
        controller.emplace(dir / "settings.json");
        if (!controller->open_archive_sync(dir / "big.img").is_ok()) std::fprintf(stderr, "open failed\n");
    }

    // One whole frame; `input` runs after the backend has read the devices.
    double frame(const std::function<void()>& input = {}) {
        const auto start = std::chrono::steady_clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        if (input) input();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##Host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ui::render_explorer_table(*controller, ui, gl().window, gl().fonts);
        ImGui::End();
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(gl().window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glFinish();
        glfwSwapBuffers(gl().window);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

bool ready(benchmark::State& state) {
    if (gl().window) return true;
    state.SkipWithError("no window: run under xvfb-run");
    return false;
}

void steady(benchmark::State& state, std::size_t count) {
    if (!ready(state)) return;
    Explorer e(count);
    for (int i = 0; i < 5; ++i) e.frame();
    for (auto _ : state) state.SetIterationTime(e.frame());
    state.counters["rows"] = static_cast<double>(e.ui.visible_rows.size());
    state.counters["vertices"] = ImGui::GetIO().MetricsRenderVertices;
}

void BM_RefSteady40(benchmark::State& state) { steady(state, 40); }
void BM_Steady16000(benchmark::State& state) { steady(state, 16000); }

void BM_AfterSearchEdit(benchmark::State& state) {
    if (!ready(state)) return;
    Explorer e(16000);
    for (int i = 0; i < 5; ++i) e.frame();
    bool narrow = false;
    for (auto _ : state) {
        // What a keystroke in the search box leaves for the next frame.
        narrow = !narrow;
        e.ui.entry_filter.search = narrow ? "model_1" : "";
        e.ui.visible_rows_dirty = true;
        state.SetIterationTime(e.frame());
    }
}

void BM_AfterHeaderClick(benchmark::State& state) {
    if (!ready(state)) return;
    Explorer e(16000);
    for (int i = 0; i < 5; ++i) e.frame();
    for (auto _ : state) {
        // What a click on the Filename header does: the other direction, rows sorted again.
        e.ui.entry_filter.sort_column = app::EntrySortColumn::Name;
        e.ui.entry_filter.ascending = !e.ui.entry_filter.ascending;
        e.ui.visible_rows_dirty = true;
        state.SetIterationTime(e.frame());
    }
}

void BM_ScrolledToMiddle(benchmark::State& state) {
    if (!ready(state)) return;
    Explorer e(16000);
    for (int i = 0; i < 5; ++i) e.frame();
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::strstr(w->Name, "##ArchiveExplorerTable")) ImGui::SetScrollY(w, w->ScrollMax.y * 0.5f);
    }
    for (int i = 0; i < 3; ++i) e.frame();
    for (auto _ : state) state.SetIterationTime(e.frame());
}

BENCHMARK(BM_RefSteady40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Steady16000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterSearchEdit)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterHeaderClick)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrolledToMiddle)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
