// The five background services through their shared runner: one held task
// and a second start meanwhile, a body that throws, copies that throw, and the
// service destroyed while its task runs. Each accepted start ends in exactly
// one completion, in the service's own form and words.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "app/ArchiveController.h"
#include "app/AssetLoader.h"
#include "app/BackgroundRunner.h"
#include "app/BatchProcessor.h"
#include "app/CompareService.h"
#include "app/TextureExport.h"

namespace zedireve::app {
namespace {

namespace stdfs = std::filesystem;

// What the service shows of one finished task.
struct Outcome {
    bool success = false;
    std::string message;
    std::string detail;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.success ? "ok " : "failed ") << o.message << " / " << o.detail;
}

// A task's completion that reads as done.
template <typename Completion>
Completion succeeded(Completion c) {
    c.success = true;
    c.message = "done";
    return c;
}

// One row per service: how it is made, what a task's completion looks like,
// how its finished tasks are seen, and its words for a task that failed.
struct ControllerRow {
    using Service = ArchiveController;
    using Completion = AsyncCompletion;
    static constexpr bool kQueues = true;
    static std::unique_ptr<Service> make(const stdfs::path& dir) {
        return std::make_unique<ArchiveController>(dir / "settings.json");
    }
    static Completion blank() {
        Completion c;
        c.kind = AsyncTaskKind::Validate;
        c.tab_index = 4;
        return c;
    }
    static Completion done(Service& s) {
        s.update_progress("Validating archive", "a.img", 1, 2);
        return succeeded(blank());
    }
    static std::vector<Outcome> poll(Service& s) {
        EXPECT_FALSE(s.progress_snapshot().active);
        std::vector<Outcome> out;
        for (Completion& c : s.poll_completions()) {
            EXPECT_EQ(c.kind, AsyncTaskKind::Validate);  // the blank's kind and tab survive a failure
            EXPECT_EQ(c.tab_index, 4u);
            out.push_back({c.success, c.message, c.detail});
        }
        return out;
    }
    static Outcome failure(TaskFailure where, const std::string& what) {
        return {false, where == TaskFailure::Start ? ArchiveController::kStartFailedMessage
                                                   : ArchiveController::kTaskFailedMessage,
                what};
    }
};

struct LoaderRow {
    using Service = AssetLoader;
    using Completion = AssetLoadCompletion;
    static constexpr bool kQueues = true;
    static std::unique_ptr<Service> make(const stdfs::path&) { return std::make_unique<AssetLoader>(); }
    static Completion blank() {
        Completion c;
        c.kind = AssetLoadKind::ModelTxd;
        return c;
    }
    static Completion done(Service&) { return succeeded(blank()); }
    static std::vector<Outcome> poll(Service& s) {
        std::vector<Outcome> out;
        for (Completion& c : s.poll_completions()) {
            EXPECT_EQ(c.kind, AssetLoadKind::ModelTxd);
            out.push_back({c.success, c.message, c.detail});
        }
        return out;
    }
    static Outcome failure(TaskFailure where, const std::string& what) {
        return {false,
                where == TaskFailure::Start ? "Failed to start background asset load."
                                            : "Asset load failed unexpectedly.",
                what};
    }
};

// The services of one task whose last completion alone is kept.
template <typename ServiceType, typename CompletionType>
struct SingleTaskRow {
    using Service = ServiceType;
    using Completion = CompletionType;
    static constexpr bool kQueues = true;
    static std::unique_ptr<Service> make(const stdfs::path&) { return std::make_unique<Service>(); }
    static Completion blank() { return {}; }
    static Completion done(Service&) { return succeeded(blank()); }
    static std::vector<Outcome> poll(Service& s) {
        EXPECT_FALSE(s.progress_snapshot().active);
        std::vector<Outcome> out;
        if (std::optional<Completion> c = s.poll_completion()) out.push_back({c->success, c->message, c->detail});
        return out;
    }
};

struct CompareRow : SingleTaskRow<CompareService, CompareCompletion> {
    static Outcome failure(TaskFailure where, const std::string& what) {
        return {false,
                where == TaskFailure::Start ? "Failed to start comparison worker." : "Comparison failed unexpectedly.",
                what};
    }
};

struct TextureExportRow : SingleTaskRow<TextureExportService, TextureExportCompletion> {
    static Outcome failure(TaskFailure where, const std::string& what) {
        return {false,
                where == TaskFailure::Start ? "Failed to start texture export worker."
                                            : "Texture export failed unexpectedly.",
                what};
    }
};

// The batch's completion is the end written into its summary, not queued; a
// coordinator that throws only ends the batch.
struct BatchRow {
    using Service = BatchProcessor;
    using Completion = detail::BatchRunEnd;
    static constexpr bool kQueues = false;
    static std::unique_ptr<Service> make(const stdfs::path&) { return std::make_unique<BatchProcessor>(); }
    static Completion blank() { return {}; }
    static Completion done(Service&) { return {}; }
    static std::vector<Outcome> poll(Service& s) {
        const BatchSummary summary = s.snapshot();
        EXPECT_FALSE(summary.running);
        std::vector<Outcome> out;
        if (summary.finished) out.push_back({true, "", ""});
        return out;
    }
    static Outcome failure(TaskFailure, const std::string&) { return {true, "", ""}; }
};

template <typename Row>
void check_service() {
    using Completion = typename Row::Completion;
    using Body = std::function<Completion()>;
    test::ScratchDir dir;
    std::unique_ptr<typename Row::Service> service = Row::make(dir.path);
    auto& runner = detail::RunnerAccess::of(*service);

    // A held task: busy until it ends; a second start meanwhile is ignored
    // before it copies anything.
    test::Gate gate;
    std::atomic<bool> entered{false};
    ASSERT_TRUE(runner.start(Row::blank(), [&]() -> Body {
        return [&]() {
            entered = true;
            gate.wait();
            return Row::done(*service);
        };
    }));
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }));
    EXPECT_TRUE(runner.is_busy());
    bool second_prepared = false;
    EXPECT_FALSE(runner.start(Row::blank(), [&]() -> Body {
        second_prepared = true;
        return [] { return Row::blank(); };
    }));
    EXPECT_FALSE(second_prepared);
    EXPECT_TRUE(Row::poll(*service).empty());
    gate.open();
    runner.join();
    EXPECT_FALSE(runner.is_busy());
    const Outcome ok = std::is_same_v<Row, BatchRow> ? Outcome{true, "", ""} : Outcome{true, "done", ""};
    EXPECT_EQ(Row::poll(*service), std::vector<Outcome>{ok});
    if (Row::kQueues) {
        EXPECT_TRUE(Row::poll(*service).empty());
    }

    // A body that throws, with and without a text, and copies that throw: one
    // failure each, in the service's words.
    ASSERT_TRUE(runner.start(Row::blank(), []() -> Body {
        return []() -> Completion { throw std::runtime_error("disk on fire"); };
    }));
    runner.join();
    EXPECT_EQ(Row::poll(*service), std::vector<Outcome>{Row::failure(TaskFailure::Run, "disk on fire")});
    ASSERT_TRUE(runner.start(Row::blank(), []() -> Body { return []() -> Completion { throw 42; }; }));
    runner.join();
    const std::string unknown = std::is_same_v<Row, ControllerRow> ? "Unknown exception." : "";
    EXPECT_EQ(Row::poll(*service), std::vector<Outcome>{Row::failure(TaskFailure::Run, unknown)});
    ASSERT_TRUE(runner.start(Row::blank(), []() -> Body { throw std::runtime_error("no memory"); }));
    EXPECT_FALSE(runner.is_busy());
    EXPECT_EQ(Row::poll(*service), std::vector<Outcome>{Row::failure(TaskFailure::Start, "no memory")});

    // An observer of the reports that asks the runner about them (its
    // progress, its queue, whether it is busy) and cancels the task: it runs
    // outside the runner's lock, so it is answered and the task goes on. Were
    // it called with the lock held, it would wait for itself for ever; then
    // the case fails at the wait's limit and ends the program.
    std::vector<TaskProgress> asked;  // what progress() said inside the observer
    bool queue_seen = true;
    runner.observe_reports([&](const TaskProgress& heard) {
        asked.push_back(runner.progress());
        EXPECT_EQ(asked.back().detail, heard.detail);
        EXPECT_TRUE(runner.is_busy());
        queue_seen = runner.has_waiting();
        runner.cancel();
    });
    ASSERT_TRUE(runner.start(Row::blank(), [&]() -> Body {
        return [&]() {
            runner.report("Observed", "first", 1, 2);
            runner.report("Observed", "second", 2, 2);
            return Row::blank();
        };
    }));
    if (!test::wait_idle(runner)) {
        ADD_FAILURE() << "an observer that asks the runner never returned";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.observe_reports({});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "Observed");
    EXPECT_EQ(asked[0].detail, "first");
    EXPECT_EQ(asked[1].detail, "second");
    EXPECT_EQ(asked[1].done, 2u);
    EXPECT_TRUE(asked[1].active);
    EXPECT_FALSE(queue_seen);
    EXPECT_TRUE(runner.cancel_flag()->load());
    (void)Row::poll(*service);

    // Destroyed while a task runs: the service raises the cancel flag and
    // returns once the task has ended, which may still call into it (the
    // controller's progress, the batch's end step). A real load never reads
    // the flag; the loader waits for it all the same.
    typename Row::Service* const alive = service.get();  // reset() clears `service` first
    test::Gate never;
    std::atomic<bool> running{false};
    std::atomic<bool> canceled{false};
    std::atomic<int> ended{0};
    ASSERT_TRUE(runner.start(Row::blank(), [&]() -> Body {
        return [&]() {
            running = true;
            canceled = never.wait(runner.cancel_flag());
            Completion last = Row::done(*alive);
            ++ended;
            return last;
        };
    }));
    ASSERT_TRUE(test::wait_until([&] { return running.load(); }));
    service.reset();
    EXPECT_TRUE(canceled.load());
    EXPECT_EQ(ended.load(), 1);
}

TEST(ServiceRunnerConcurrency, ArchiveController) { check_service<ControllerRow>(); }
TEST(ServiceRunnerConcurrency, AssetLoader) { check_service<LoaderRow>(); }
TEST(ServiceRunnerConcurrency, CompareService) { check_service<CompareRow>(); }
TEST(ServiceRunnerConcurrency, BatchProcessor) { check_service<BatchRow>(); }
TEST(ServiceRunnerConcurrency, TextureExportService) { check_service<TextureExportRow>(); }

}  // namespace
}  // namespace zedireve::app
