// One frame of the inspector's Validation tab with 16,000 findings, drawn
// unclipped, against a frame of the same 16,000 messages as plain text lines.
// Run under xvfb-run like the GUI tests; the frames themselves need no display.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "app/ArchiveController.h"
#include "app/DocumentTestFiles.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "ui/InspectorPanel.h"
#include "ui/UiState.h"

namespace {

using namespace zedireve;

constexpr int kFindings = 16000;

struct Setup {
    test::ScratchDir dir;
    app::ArchiveController controller{dir / "settings.json"};
    ui::UiState ui;
    test::HeadlessGui gui{ImVec2(1600, 1000)};

    Setup() {
        const auto img = app::doctest::write_archive(dir / "a.img", {"a.dff", "b.txd", "c.col"});
        if (!controller.open_archive_sync(img).is_ok()) std::abort();
        core::ValidationReport& report = controller.active_document()->archive.report;
        for (int i = 0; i < kFindings; ++i) {
            const auto severity = static_cast<core::DiagnosticSeverity>(i % 3);
            report.add({severity, core::DiagnosticCode::InvalidSignature, static_cast<std::uint32_t>(i % 3),
                        "entry" + std::to_string(i % 3) + ".dff",
                        "Finding number " + std::to_string(i) + " about an entry of the archive."});
        }
    }

    void in_panel(const std::function<void()>& body) {
        gui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(400, 1000));
            ImGui::Begin("##RightInspector");
            body();
            ImGui::End();
        });
    }
};

void BM_ValidationListFrame(benchmark::State& state) {
    Setup s;
    for (auto _ : state) s.in_panel([&] { ui::detail::render_validation_tab(s.controller, s.ui, nullptr); });
    state.SetItemsProcessed(state.iterations() * kFindings);
}
BENCHMARK(BM_ValidationListFrame)->Unit(benchmark::kMillisecond);

// Reference: the same messages as plain unformatted lines in a child window.
void BM_PlainLinesFrame(benchmark::State& state) {
    Setup s;
    const auto& findings = s.controller.active_document()->archive.report.diagnostics;
    for (auto _ : state) {
        s.in_panel([&] {
            ImGui::BeginChild("##Lines", ImVec2(0, 0), false);
            for (const auto& d : findings) ImGui::TextUnformatted(d.message.c_str());
            ImGui::EndChild();
        });
    }
    state.SetItemsProcessed(state.iterations() * kFindings);
}
BENCHMARK(BM_PlainLinesFrame)->Unit(benchmark::kMillisecond);

}  // namespace
