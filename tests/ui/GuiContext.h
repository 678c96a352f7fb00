#pragma once
// A Dear ImGui context without a window or renderer, for tests of UI code.

#include <imgui.h>

namespace zedireve::test {

class GuiContext {
public:
    GuiContext() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 800);
    }
    ~GuiContext() { ImGui::DestroyContext(context_); }
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;

    // Runs one empty frame that advances the GUI clock by `seconds`; needs a built atlas.
    void advance(float seconds) {
        ImGuiIO& io = ImGui::GetIO();
        if (!io.Fonts->IsBuilt()) io.Fonts->Build();
        io.DeltaTime = seconds;
        ImGui::NewFrame();
        ImGui::EndFrame();
    }

private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace zedireve::test
