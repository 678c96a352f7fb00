#pragma once
// The keys, characters, pointer events and wheel turns of the window, shown
// to the GUI one frame at a time in the order they came. The runner's GLFW
// callbacks queue each event (queue_*); before each frame
// show_input_for_frame hands the GUI what that frame can show.
//
// Dear ImGui 1.86 reads, as a frame begins, whether each key and button is
// down, where the pointer is, how far the wheel turned and the characters
// typed since the last frame: a key pressed and released between two frames
// (a quick Ctrl+S takes about 12 ms) would never be seen. Within a frame
// every key press and click is read with the modifiers as they are for the
// whole frame, the wheel scrolls the window under the pointer as the frame
// begins, shortcuts act before the views, a text box takes the frame's
// characters before its keys, and an item whose neighbour was hovered in the
// last frame (rows that let others overlap them) counts as hovered only from
// the frame after the pointer came. So each frame shows the input as it was
// at one moment: events are taken in order and the taking stops, for that
// frame, before an event that would change what an earlier one means:
//   - a second change of one key or button (its first would be lost);
//   - a change of Ctrl, Alt or Super after a change of another key, a
//     button, a character or a wheel turn, and of Shift after an acting
//     change or a wheel turn (the key, click or turn would be read with the
//     later modifiers; a text box drops characters while Ctrl is down);
//   - an acting change after a character (it would act before it);
//   - a character after an acting press (it would reach the text box first);
//   - a button change after an acting key change, or an acting key change
//     after a button change (the shortcut would act before the click);
//   - a button change where the pointer moved or the wheel turned in this
//     frame (the item under it has not been hovered yet);
//   - a move after a button change or a wheel turn (the button or the wheel
//     would act at the later place);
//   - a wheel turn after an acting key change, a button change or a
//     character (the frame would scroll before they act).
// A change is acting unless it is of a key that types (a letter, digit or
// sign, Space while a text box has the keyboard) with Ctrl, Alt and Super up:
// such keys act on nothing, so a burst of typing reaches the text box in one
// frame; turns of the wheel in a row add up in one frame. A chord whose keys
// all come between two frames is shown over several frames, in each as it was
// typed; a tap (the pointer moved and pressed at once) is the move, then the
// press, then the release. A key or button held over frames stays down and
// the GUI repeats and drags as usual.

#include <array>
#include <cfloat>
#include <cstdint>
#include <vector>

struct ImGuiIO;

namespace zedireve::ui {

inline constexpr int kPointerButtons = 5;  // the mouse buttons the GUI reads

struct InputQueue {
    enum class Kind : std::uint8_t { Key, Character, Button, Move, Wheel };
    struct Event {
        Kind kind = Kind::Key;
        int code = -1;               // GLFW key or mouse button
        bool down = false;           // the key or button pressed, else released
        unsigned int character = 0;  // the character's code point
        float x = 0.0f, y = 0.0f;    // Move: the pointer's place, -FLT_MAX when it is not over the window;
                                     // Wheel: the turn, across and down (GLFW's offsets)
    };
    std::vector<Event> waiting;  // events not yet shown, oldest first
    // Shown to the GUI, which the backend overwrites each frame.
    float pointer_x = -FLT_MAX, pointer_y = -FLT_MAX;
    std::array<bool, kPointerButtons> buttons{};
    // As the queue ends: where a new event starts from.
    float queued_x = -FLT_MAX, queued_y = -FLT_MAX;
    std::array<bool, kPointerButtons> queued_buttons{};
};

// The runner's key callback's step: a press or release of a key the GUI
// knows waits for the frames; repeats and unknown keys change nothing.
void queue_key_event(InputQueue& queue, int key, int action);
// The runner's character callback's step: the character waits in the same
// queue, after the keys typed before it.
void queue_character(InputQueue& queue, unsigned int codepoint);
// The cursor callback's step: the pointer at (x, y) in window coordinates.
void queue_pointer_move(InputQueue& queue, double x, double y);
// The cursor-enter callback's step on leaving: no pointer over the window,
// unless a button is down (a drag goes on outside it).
void queue_pointer_leave(InputQueue& queue);
// The mouse-button callback's step. `x`, `y`: where the pointer is, taken as
// a move first when the queue knows of no pointer over the window.
void queue_button_event(InputQueue& queue, int button, int action, double x, double y);
// The scroll callback's step: the wheel turned by (x, y), across and down.
void queue_wheel(InputQueue& queue, double x, double y);
// Before each frame, after the backend's: shows in `io` the waiting events
// that the frame can show (see above), in order, the modifier flags from the
// keys down, the pointer, the buttons and the wheel's turn.
// `characters_wait` when a text box asked for the keyboard in the last frame:
// it takes it in this one, and Dear ImGui drops the characters of the frame in
// which a text box takes the keyboard, so the first waiting character, and
// all after it, wait for the next frame (F2 and a name typed at once: the
// name goes into the rename field).
void show_input_for_frame(InputQueue& queue, ImGuiIO& io, bool characters_wait);

}  // namespace zedireve::ui
