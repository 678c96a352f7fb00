#pragma once
// Key events through the runner's key callback path in headless frames: the
// GUI backend's step (HeadlessGui::backend_key_event), then the runner's key
// event queue; and frames as the runner draws them, the waiting events taken
// after each.

#include <imgui.h>

#include "support/HeadlessGui.h"
#include "ui/AppRunner.h"

namespace zedireve::ui {

struct RunnerKeys {
    KeyEventQueue queue;

    // One GLFW key event (GLFW_PRESS or GLFW_RELEASE) as the callback takes it.
    void event(int key, int action) {
        const bool was_down = ImGui::GetIO().KeysDown[key];
        test::HeadlessGui::backend_key_event(key, action);
        take_key_event(queue, ImGui::GetIO(), key, action, was_down);
    }
    void frame(test::HeadlessGui& gui, const test::HeadlessGui::Draw& draw) {
        gui.frame(draw);
        advance_key_events(queue, ImGui::GetIO());
    }
};

}  // namespace zedireve::ui
