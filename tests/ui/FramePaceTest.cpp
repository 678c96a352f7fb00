// The frame loop's pacing decision as a table.

#include <gtest/gtest.h>

#include "ui/AppRunner.h"

namespace zedireve::ui {
namespace {

// Precedence in the table: a smoke run always draws now and owes nothing. Any event, held input,
// running work or pending upload draws now and resets the owed frames to kSettleFrames. Otherwise
// owed frames draw now and count down. Only then do a toast or caret wait kTickSeconds before
// drawing. A fully idle loop waits kIdleLookSeconds, then looks for finished work.
TEST(FramePace, DrawsWhileAnythingMovesTicksForToastsAndCaretsElseWaits) {
    const struct {
        const char* name;
        FrameActivity activity;
        FramePace pace;
        double timeout;
        int settle_after;
    } cases[] = {
        {"idle: wait for events, look for finished work", {}, FramePace::WaitThenLook, kIdleLookSeconds, 0},
        {"smoke run: never waits", {.smoke_test = true}, FramePace::DrawNow, 0.0, 0},
        {"smoke run owes nothing", {.smoke_test = true, .events_handled = true}, FramePace::DrawNow, 0.0, 0},
        {"events", {.events_handled = true}, FramePace::DrawNow, 0.0, kSettleFrames},
        {"a key or button held: repeats and drags", {.input_held = true}, FramePace::DrawNow, 0.0, kSettleFrames},
        {"a task runs or its result waits", {.work_running = true}, FramePace::DrawNow, 0.0, kSettleFrames},
        {"thumbnails to upload", {.uploads_pending = true}, FramePace::DrawNow, 0.0, kSettleFrames},
        {"activity restarts the frames owed", {.events_handled = true, .settle_frames = 1}, FramePace::DrawNow, 0.0,
         kSettleFrames},
        {"frames owed after activity", {.settle_frames = 2}, FramePace::DrawNow, 0.0, 1},
        {"the last frame owed", {.settle_frames = 1}, FramePace::DrawNow, 0.0, 0},
        {"owed frames come before the tick", {.toasts_shown = true, .settle_frames = 1}, FramePace::DrawNow, 0.0, 0},
        {"a toast ticks until it expires", {.toasts_shown = true}, FramePace::WaitThenDraw, kTickSeconds, 0},
        {"a text caret blinks", {.text_caret = true}, FramePace::WaitThenDraw, kTickSeconds, 0},
        {"work with a toast draws at once", {.work_running = true, .toasts_shown = true}, FramePace::DrawNow, 0.0,
         kSettleFrames},
    };
    for (const auto& c : cases) {
        // The result's settle_frames is what remains owed after this frame: 2 owed becomes 1, and
        // 1 becomes 0.
        const FrameWait wait = plan_frame_wait(c.activity);
        EXPECT_EQ(wait.pace, c.pace) << c.name;
        EXPECT_DOUBLE_EQ(wait.timeout_seconds, c.timeout) << c.name;
        EXPECT_EQ(wait.settle_frames, c.settle_after) << c.name;
    }
}

}  // namespace
}  // namespace zedireve::ui
