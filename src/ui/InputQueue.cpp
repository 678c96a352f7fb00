/*
 * Keeps the window's input in one queue and hands it to Dear ImGui a frame at a time. The queue_*
 * functions drop events the GUI cannot use and append the rest to `waiting`, keeping
 * queued_x/queued_y and queued_buttons as the state after the last queued event.
 * show_input_for_frame walks `waiting` oldest first and applies each event to `io` or to the shown
 * pointer and buttons. It stops at the first event the frame must not show, and erases only what
 * it took. The shown state in the queue is written into `io` again every frame, because the
 * backend overwrites it.
 */
#include "ui/InputQueue.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace zedireve::ui {
namespace {

// Bounds a GLFW key code by the size of io.KeysDown, so the array is never indexed with a key it
// has no slot for.
bool is_key(const ImGuiIO& io, int key) { return key >= 0 && key < static_cast<int>(std::size(io.KeysDown)); }

bool is_key_down(const ImGuiIO& io, int key) { return is_key(io, key) && io.KeysDown[key]; }

// The eight GLFW modifier keys. Shift is told apart from the others by is_shift where the rules
// differ.
bool is_modifier(int key) {
    switch (key) {
        case GLFW_KEY_LEFT_CONTROL:
        case GLFW_KEY_RIGHT_CONTROL:
        case GLFW_KEY_LEFT_SHIFT:
        case GLFW_KEY_RIGHT_SHIFT:
        case GLFW_KEY_LEFT_ALT:
        case GLFW_KEY_RIGHT_ALT:
        case GLFW_KEY_LEFT_SUPER:
        case GLFW_KEY_RIGHT_SUPER: return true;
        default: return false;
    }
}

// Keys that type a character and, with Ctrl, Alt and Super up, act on
// nothing (Space only while a text box has the keyboard): Space, letters,
// digits, signs and the keypad's (not its Enter).
bool is_typing_key(int key) {
    // The keypad range ends at Add, so keypad Enter, which GLFW numbers just after Add, is left
    // out; keypad Equal comes after it and is added on its own.
    return (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_GRAVE_ACCENT) || key == GLFW_KEY_WORLD_1 ||
           key == GLFW_KEY_WORLD_2 || (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_ADD) || key == GLFW_KEY_KP_EQUAL;
}

bool is_shift(int key) { return key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT; }

// A text box has the keyboard: Space types into it and activates nothing.
bool text_box_active() {
    // A null context or an ActiveId of zero means no text box has the keyboard; otherwise the
    // active item must be the one whose edit state InputTextState holds.
    const ImGuiContext* g = ImGui::GetCurrentContext();
    return g && g->ActiveId != 0 && g->ActiveId == g->InputTextState.ID;
}

// The modifier flags from the keys down, as the backend derives them.
void update_modifiers(ImGuiIO& io) {
    // Derived from KeysDown rather than GLFW's mod bits, so within a frame the flags match only
    // the key changes taken so far.
    io.KeyCtrl = is_key_down(io, GLFW_KEY_LEFT_CONTROL) || is_key_down(io, GLFW_KEY_RIGHT_CONTROL);
    io.KeyShift = is_key_down(io, GLFW_KEY_LEFT_SHIFT) || is_key_down(io, GLFW_KEY_RIGHT_SHIFT);
    io.KeyAlt = is_key_down(io, GLFW_KEY_LEFT_ALT) || is_key_down(io, GLFW_KEY_RIGHT_ALT);
#ifdef _WIN32
    // On Windows the Super flag stays false even while a Super key is down.
    io.KeySuper = false;
#else
    io.KeySuper = is_key_down(io, GLFW_KEY_LEFT_SUPER) || is_key_down(io, GLFW_KEY_RIGHT_SUPER);
#endif
}

}  // namespace

void queue_key_event(InputQueue& queue, int key, int action) {
    // The same bound as is_key, taken from the array's extent; GLFW's unknown key (-1) is dropped
    // here.
    if (key < 0 || key >= static_cast<int>(std::extent_v<decltype(ImGuiIO::KeysDown)>)) return;
    // GLFW_REPEAT is dropped, because a held key simply stays down in KeysDown.
    if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
    queue.waiting.push_back({InputQueue::Kind::Key, key, action == GLFW_PRESS});
}

void queue_character(InputQueue& queue, unsigned int codepoint) {
    // A zero code point is never queued.
    if (codepoint == 0) return;
    queue.waiting.push_back({InputQueue::Kind::Character, -1, false, codepoint});
}

void queue_pointer_move(InputQueue& queue, double x, double y) {
    InputQueue::Event e{InputQueue::Kind::Move};
    e.x = static_cast<float>(x);
    e.y = static_cast<float>(y);
    // Button events and leaves read this queued position to learn where the pointer is as the
    // queue ends, not where the GUI last saw it.
    queue.queued_x = e.x;
    queue.queued_y = e.y;
    queue.waiting.push_back(e);
}

void queue_pointer_leave(InputQueue& queue) {
    const auto& held = queue.queued_buttons;
    // While any queued button is down the leave is ignored, so a drag keeps its last position
    // outside the window.
    if (std::any_of(held.begin(), held.end(), [](bool down) { return down; })) return;
    queue_pointer_move(queue, -FLT_MAX, -FLT_MAX);
}

void queue_button_event(InputQueue& queue, int button, int action, double x, double y) {
    if (button < 0 || button >= kPointerButtons) return;
    if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
    // When the queue knows of no pointer over the window, the press's own coordinates are queued
    // as a move first. That move then holds the press back to a later frame by the "moved" rule.
    if (queue.queued_x == -FLT_MAX) queue_pointer_move(queue, x, y);
    // A press of a button already queued as down is still queued; show_input_for_frame skips it at
    // its no-change check.
    queue.queued_buttons[static_cast<std::size_t>(button)] = action == GLFW_PRESS;
    queue.waiting.push_back({InputQueue::Kind::Button, button, action == GLFW_PRESS});
}

void queue_wheel(InputQueue& queue, double x, double y) {
    // A zero turn is not queued, so it cannot set `wheeled` and hold back later events.
    if (x == 0.0 && y == 0.0) return;
    InputQueue::Event e{InputQueue::Kind::Wheel};
    e.x = static_cast<float>(x);
    e.y = static_cast<float>(y);
    queue.waiting.push_back(e);
}

void show_input_for_frame(InputQueue& queue, ImGuiIO& io, bool characters_wait) {
    static_assert(std::extent_v<decltype(ImGuiIO::MouseDown)> == kPointerButtons);
    // The backend has already written its own flags; they are rebuilt from KeysDown before any
    // event is taken.
    update_modifiers(io);
    const bool text_box = text_box_active();
    // The position shown at the frame's start; a press is held back once the pointer has moved
    // from it in this frame.
    const float start_x = queue.pointer_x, start_y = queue.pointer_y;
    std::vector<int> changed;                     // keys changed, but by quiet changes and Shift's
    std::array<bool, kPointerButtons> clicked{};  // buttons changed
    bool key_changed = false;                     // a key other than a modifier changed
    bool key_acted = false;                       // ... by an acting change
    bool button_changed = false;
    bool acting_press = false;                    // an acting key or a button went down
    bool character = false;                       // a character was taken
    float wheel_x = 0.0f, wheel_y = 0.0f;         // the wheel's turns taken
    bool wheeled = false;
    std::size_t taken = 0;
    for (; taken < queue.waiting.size(); ++taken) {
        const InputQueue::Event& e = queue.waiting[taken];
        // Computed before this event, so it reflects only the events taken earlier in the frame.
        const bool acted = key_acted || button_changed;
        if (e.kind == InputQueue::Kind::Character) {
            // Once a character waits, the break keeps every later event waiting too, so order is
            // kept.
            if (characters_wait || acting_press) break;
            io.AddInputCharacter(e.character);
            character = true;
        } else if (e.kind == InputQueue::Kind::Move) {
            if (button_changed || wheeled) break;
            queue.pointer_x = e.x;
            queue.pointer_y = e.y;
        } else if (e.kind == InputQueue::Kind::Wheel) {
            if (acted || character) break;
            wheel_x += e.x;
            wheel_y += e.y;
            wheeled = true;
        } else if (e.kind == InputQueue::Kind::Button) {
            const auto b = static_cast<std::size_t>(e.code);
            // An event that matches the current state is consumed without counting as a change, so
            // a duplicate press does not block later events.
            if (queue.buttons[b] == e.down) continue;
            // Example: the pointer shown at (10,10) moves to (20,10) and then a press follows; the
            // press waits. The next frame starts at (20,10), so `moved` is false and the press is
            // taken.
            const bool moved = queue.pointer_x != start_x || queue.pointer_y != start_y;
            // clicked[b] catches a press and release of one button between two frames: the press
            // shows this frame and the release the next.
            if (character || key_acted || clicked[b] || moved || wheeled) break;
            queue.buttons[b] = e.down;
            clicked[b] = true;
            button_changed = true;
            acting_press = acting_press || e.down;
        } else {
            if (io.KeysDown[e.code] == e.down) continue;  // no change: a release of a key that is up
            // `changed` holds the acting keys and the non-Shift modifiers changed in this frame; a
            // second change of one of them ends the frame.
            const bool seen = std::find(changed.begin(), changed.end(), e.code) != changed.end();
            if (is_modifier(e.code)) {
                // Shift changes no key that types into what it acts on.
                if (wheeled || (is_shift(e.code) ? acted : (key_changed || button_changed || character || seen)))
                    break;
                if (!is_shift(e.code)) changed.push_back(e.code);
            } else {
                // Read from the flags as updated by the keys already taken, so Ctrl pressed
                // earlier in this frame makes a letter acting. Space counts as quiet only while a
                // text box has the keyboard and nothing acting came first.
                const bool quiet = is_typing_key(e.code) && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper &&
                                   (e.code != GLFW_KEY_SPACE || (text_box && !acted));
                if (!quiet) {
                    if (character || button_changed || seen) break;
                    changed.push_back(e.code);
                    key_acted = true;
                    acting_press = acting_press || e.down;
                }
                // Also set by quiet keys, so a later Ctrl, Alt or Super change waits for the next
                // frame.
                key_changed = true;
            }
            io.KeysDown[e.code] = e.down;
            // Updated after each key, so the next key's quiet test reads the modifiers as they now
            // are.
            update_modifiers(io);
        }
    }
    // Only the events taken are removed; the event that ended the frame and all after it wait for
    // the next call.
    queue.waiting.erase(queue.waiting.begin(), queue.waiting.begin() + static_cast<std::ptrdiff_t>(taken));
    io.MousePos = ImVec2(queue.pointer_x, queue.pointer_y);
    for (std::size_t b = 0; b < kPointerButtons; ++b) io.MouseDown[b] = queue.buttons[b];
    // Added to whatever the backend already put in the wheel fields this frame.
    io.MouseWheelH += wheel_x;
    io.MouseWheel += wheel_y;
}

}  // namespace zedireve::ui
