#pragma once
// Keys through the runner's input queue in headless frames: each GLFW key
// event as the runner's key callback queues it, and frames as the runner
// draws them, the queue's events for each shown as it begins.

#include <imgui.h>

#include "support/HeadlessGui.h"
#include "ui/AppRunner.h"

namespace zedireve::ui {

struct RunnerKeys {
    InputQueue queue;

    // One GLFW key event (GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT).
    void event(int key, int action) { queue_key_event(queue, key, action); }
    void frame(test::HeadlessGui& gui, const test::HeadlessGui::Draw& draw) {
        show_input_for_frame(queue, ImGui::GetIO(), false);
        gui.frame(draw);
    }
};

}  // namespace zedireve::ui
