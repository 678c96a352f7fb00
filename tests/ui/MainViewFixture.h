/*
 * Gives each test its own scratch folder, headless GUI and archive controller, and loads the
 * English strings once per suite so labels match what tr() returns. Tests set state on ui or
 * controller, then call frame() to render one pass of the main view; draw() hands the same render
 * call to gui helpers that click or press keys.
 */
#pragma once
// Headless frames of the whole main view over a real controller and a
// scratch folder whose settings file it uses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ArchiveController.h"
#include "app/DocumentTestFiles.h"
#include "app/Localization.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/UiState.h"

namespace zedireve::ui {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MainViewFixture : public ::testing::Test {
protected:
    test::ScratchDir dir;
    test::HeadlessGui gui;
    // Members are built in declaration order, so dir exists before the controller gets its
    // settings path.
    app::ArchiveController controller{dir / "settings.json"};
    UiState ui;
    BenchModules modules;
    FontBundle fonts;
    bool exit_requested = false;

    static void SetUpTestSuite() {
        app::Localization::instance().load_from_directory(test::source_dir() / "assets" / "locales");
        app::Localization::instance().set_language("en");
    }

    test::HeadlessGui::Draw draw() {
        // The lambda captures this, so a Draw must not outlive the fixture.
        return [this] { render_main_view(controller, ui, modules, nullptr, fonts, exit_requested); };
    }
    void frame() { gui.frame(draw()); }
    void wait_idle() { ASSERT_TRUE(test::wait_idle(controller)); }
    // An archive of a.dff, b.txd and c.col in the scratch folder.
    std::filesystem::path archive(const std::string& name) {
        return app::doctest::write_archive(dir / name, {"a.dff", "b.txd", "c.col"});
    }
    void open(const std::filesystem::path& path) {
        const fs::Result<void> opened = controller.open_archive_sync(path);
        // The streamed message is only evaluated when the assertion fails, so error is read only
        // then.
        ASSERT_TRUE(opened.is_ok()) << opened.error->message;
    }
    static std::string tr(const char* key) { return app::Localization::instance().tr(key); }
};

}  // namespace zedireve::ui
