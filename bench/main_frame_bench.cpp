// Whole frames of the main view at 1400 x 860 in the real window (the runner's
// start-up: fonts, theme, OpenGL 3 backend), run under xvfb-run with
// LIBGL_ALWAYS_SOFTWARE=1 so llvmpipe renders. A timed frame is draw_frame (GUI
// frame, render_main_view with sidebar, table, inspector, status bar and a
// toast, ImGui::Render, the backend's draw) and glFinish; the buffer swap and
// the event poll follow untimed.
//   BM_Steady16000       16,000 entries, one row selected       (limit 16 ms median)
//   BM_AllSelected16000  all 16,000 selected: the status bar sums
//                        their sizes every frame                 (limit 16 ms median)
//     reference: BM_RefSteady40, the same frame over 40 entries
// Counters: median_ms (wall) and ui_cpu_median_ms (CPU time of this thread,
// which does all the drawing; llvmpipe rasterises on threads of its own).

#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"
#include "ui/ExplorerTable.h"

namespace {

using namespace zedireve;
namespace stdfs = std::filesystem;

// The runner's window and objects for the whole run, on a scratch settings
// file, HOME and data folder.
struct Window {
    test::ScratchDir dir;
    ui::AppRuntime app;
    bool ok = false;

    Window() {
        stdfs::create_directories(dir / "home");
        stdfs::create_directories(dir / "data");
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ui::AppLaunchOptions options;
        options.settings_file = dir / "settings.json";
        options.language = "en";
        if (ui::start_application(app, options) != ui::kExitOk) return;
        glfwSwapInterval(0);  // no vertical sync: the frame's own cost
        glfwSetCursorPos(app.window, ui::kWindowWidth + 60, ui::kWindowHeight + 60);
        ok = true;
    }
    ~Window() {
        if (ok) ui::shutdown_application(app);
    }
};

Window& window() {
    static Window instance;
    return instance;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// An archive of `count` one-sector entries (sparse) open as the only tab, a
// toast that stays, and the rows computed.
void open_archive(std::size_t count) {
    ui::AppRuntime& app = window().app;
    const stdfs::path path = window().dir / ("archive_" + std::to_string(count) + ".img");
    if (!stdfs::exists(path)) {
        test::RawImg img;
        const std::uint32_t first = static_cast<std::uint32_t>((8 + 32 * count + 2047) / 2048);
        static const char* const kExt[] = {".dff", ".txd", ".col", ".ipl", ".ifp"};
        for (std::size_t i = 0; i < count; ++i) {
            img.record("model_" + std::to_string((i * 7919) % count) + kExt[i % 5],
                       first + static_cast<std::uint32_t>(i), 1);
        }
        img.file_size = (first + count) * 2048ull;
        test::write_raw_img(path, img);
    }
    while (!app.controller->documents.empty()) app.controller->close_tab(0);
    if (!app.controller->open_archive_sync(path).is_ok()) std::fprintf(stderr, "open failed: %s\n", path.c_str());
    app.ui->toasts.clear();
    app.ui->push_toast("Opened " + path.filename().string(), std::to_string(count) + " entries", false, 1e9);
    for (int i = 0; i < 3; ++i) ui::run_frame(app);
}

void select_first_row() {
    ui::AppRuntime& app = window().app;
    ui::apply_row_click(*app.ui, app.controller->active_document()->entries, 0, false, false);
}

void select_all() {
    ui::AppRuntime& app = window().app;
    ui::select_all_visible(*app.ui, app.controller->active_document()->entries);
}

void frames(benchmark::State& state, std::size_t count, void (*select)()) {
    if (!window().ok) {
        state.SkipWithError("no window: run under xvfb-run");
        return;
    }
    ui::AppRuntime& app = window().app;
    open_archive(count);
    select();
    for (int i = 0; i < 10; ++i) ui::run_frame(app);
    std::vector<double> wall, cpu;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        ui::draw_frame(app);
        glFinish();
        const double cpu_s = thread_cpu_seconds() - cpu_start;
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall_s);
        wall.push_back(wall_s * 1e3);
        cpu.push_back(cpu_s * 1e3);
        glfwSwapBuffers(app.window);
        glfwPollEvents();
    }
    state.counters["median_ms"] = median(wall);
    state.counters["ui_cpu_median_ms"] = median(cpu);
    state.counters["selected"] = static_cast<double>(app.ui->selected_ids.size());
    state.counters["toasts"] = static_cast<double>(app.ui->toasts.size());
}

void BM_RefSteady40(benchmark::State& state) { frames(state, 40, select_first_row); }
void BM_Steady16000(benchmark::State& state) { frames(state, 16000, select_first_row); }
void BM_AllSelected16000(benchmark::State& state) { frames(state, 16000, select_all); }

BENCHMARK(BM_RefSteady40)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Steady16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_AllSelected16000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
