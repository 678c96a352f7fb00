#pragma once
// Shared set-up of the explorer and entry-command tests: English texts, a
// controller over a small archive and a controller held busy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ArchiveController.h"
#include "app/DocumentTestFiles.h"
#include "app/Localization.h"
#include "platform/Platform.h"
#include "support/BackgroundTasks.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"

namespace zedireve::ui::fixtures {

namespace stdfs = std::filesystem;

// Loads the shipped locales and selects English.
inline void use_english() {
    app::LocalizationManager& loc = app::Localization::instance();
    const stdfs::path folder = zedireve::test::source_dir() / "assets" / "locales";
    ASSERT_TRUE(loc.load_from_directory(folder).is_ok()) << folder;
    loc.set_language("en");
}

inline const std::string& tr(const char* key) { return app::Localization::instance().tr(key); }

// Starts a long open (every payload of a large sparse archive in `dir` is
// read), so the controller stays busy until it is destroyed, which cancels it.
inline void start_long_open(app::ArchiveController& controller, const stdfs::path& dir) {
    zedireve::test::RawImg img;
    for (std::uint32_t i = 0; i < 400; ++i) img.record("big" + std::to_string(i) + ".dat", 1, 65535);
    img.file_size = (1 + 65535ull) * zedireve::test::kRawSector;
    zedireve::test::write_raw_img(dir / "slow.img", img);
    controller.settings.verify_payloads_on_open = true;
    controller.start_open_archive(dir / "slow.img");
    ASSERT_TRUE(controller.is_busy());
}

// A controller with `names` (one sector each) open as the active tab.
struct OpenArchive {
    zedireve::test::ScratchDir dir;
    stdfs::path archive;
    app::ArchiveController controller;

    explicit OpenArchive(const std::vector<std::string>& names)
        : archive(app::doctest::write_archive(dir / "models.img", names)), controller(dir / "settings.json") {
        const fs::Result<void> opened = controller.open_archive_sync(archive);
        EXPECT_TRUE(opened.is_ok()) << (opened.error ? opened.error->message : "");
    }
    app::ArchiveDocument& doc() { return *controller.active_document(); }
    std::uint64_t id_of(const std::string& name) {
        const app::DocumentEntry* e = app::doctest::find_name(doc(), name);
        EXPECT_NE(e, nullptr) << name;
        return e ? e->id : 0;
    }

    void hold_busy() { start_long_open(controller, dir.path); }

    // Waits for the running task without installing what it queued.
    void wait_idle() { ASSERT_TRUE(test::wait_idle(controller)); }

    // Waits for the running task and returns what it queued.
    std::vector<app::AsyncCompletion> finish() {
        wait_idle();
        return controller.poll_completions();
    }
};


}  // namespace zedireve::ui::fixtures
