// The frame loop's wait in the real window under Xvfb: an idle window draws
// nothing until an event or finished work arrives, and then draws at once.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "ui/AppRunner.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace zedireve::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class IdleLoop : public ::testing::Test {
protected:
    test::ScratchDir dir;
    AppRuntime app;

    void SetUp() override {
        AppLaunchOptions options;
        options.settings_file = dir / "settings.json";
        options.language = "en";
        ASSERT_EQ(start_application(app, options), kExitOk) << "run this test under xvfb-run";
    }
    void TearDown() override { shutdown_application(app); }

    bool idle() const { return plan_frame_wait(observe_frame_activity(app)).pace == FramePace::WaitThenLook; }

    // The loop as the program runs it, until it would wait for events.
    void run_until_idle() {
        for (int i = 0; i < 200 && !idle(); ++i) {
            wait_until_frame_due(app);
            ASSERT_TRUE(run_frame(app));
        }
        ASSERT_TRUE(idle());
    }

    // How long wait_until_frame_due blocked while `wake` ran on another thread;
    // `wake` gets a flag that is set once the wait has returned.
    Clock::duration timed_wait(const std::function<void(const std::atomic<bool>&)>& wake) {
        std::atomic<bool> returned{false};
        std::thread waker([&] { wake(returned); });
        const int frames = app.frame_count;
        const auto start = Clock::now();
        wait_until_frame_due(app);
        const Clock::duration waited = Clock::now() - start;
        returned = true;
        waker.join();
        EXPECT_EQ(app.frame_count, frames);  // nothing drawn while waiting
        return waited;
    }
};

// A completion queued while the window is idle is drawn right after it arrives.
TEST_F(IdleLoop, FinishedWorkEndsTheWait) {
    run_until_idle();
    const Clock::duration waited = timed_wait([&](const std::atomic<bool>&) {
        std::this_thread::sleep_for(200ms);
        app::AsyncCompletion done;
        done.kind = app::AsyncTaskKind::Export;
        done.success = true;
        done.message = "Exported 3 entries";
        test::deliver(*app.controller, std::move(done));
    });
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 60s);  // bounds a wait that the work never ended, on a busy machine too
    ASSERT_TRUE(run_frame(app));
    ASSERT_EQ(app.ui->toasts.size(), 1u);
    EXPECT_EQ(app.ui->toasts[0].title, "Exported 3 entries");
    // Once the frames after it are drawn, the toast alone ticks the loop, so
    // its expiry is drawn too.
    for (int i = 0; i < 20 && plan_frame_wait(observe_frame_activity(app)).pace == FramePace::DrawNow; ++i) {
        wait_until_frame_due(app);
        ASSERT_TRUE(run_frame(app));
    }
    EXPECT_EQ(plan_frame_wait(observe_frame_activity(app)).pace, FramePace::WaitThenDraw);

    // A rewriting batch that ended while another workspace is shown leaves
    // tabs to read again: the loop draws the frame that does so at once.
    app.modules->batch.reload_tabs_pending = true;
    EXPECT_EQ(plan_frame_wait(observe_frame_activity(app)).pace, FramePace::DrawNow);
    ASSERT_TRUE(run_frame(app));
    EXPECT_FALSE(app.modules->batch.reload_tabs_pending);
}

// Another X client moves the pointer over the window: the motion ends the wait.
TEST_F(IdleLoop, PointerMotionEndsTheWait) {
    run_until_idle();
    int x = 0, y = 0;
    glfwGetWindowPos(app.window, &x, &y);
    double cx = 0, cy = 0;
    glfwGetCursorPos(app.window, &cx, &cy);
    const int target_x = x + (cx < 100 ? 200 : 50);
    const int target_y = y + (cy < 100 ? 200 : 50);
    bool motion_lost = false;
    const Clock::duration waited = timed_wait([&](const std::atomic<bool>& returned) {
        std::this_thread::sleep_for(200ms);
        if (Display* display = XOpenDisplay(nullptr)) {
            XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, target_x, target_y);
            XFlush(display);
            XCloseDisplay(display);
        } else {
            ADD_FAILURE() << "no X display";
        }
        // Should the motion be lost, finished work ends the wait instead, a minute later.
        const auto give_up = Clock::now() + 60s;
        while (!returned && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
        if (!returned) {
            motion_lost = true;
            test::deliver(*app.controller, app::AsyncCompletion{});
        }
    });
    EXPECT_GE(waited, 190ms);
    EXPECT_FALSE(motion_lost) << "the motion did not end the wait";
    EXPECT_NE(plan_frame_wait(observe_frame_activity(app)).pace, FramePace::WaitThenLook);
}

}  // namespace
}  // namespace zedireve::ui
