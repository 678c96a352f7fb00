#pragma once
// Headless frames of a tool workspace over the real services: the English
// texts, a controller on a scratch settings file, a fake "zenity" on PATH that
// answers the file dialogs, and the texts a frame drew.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "support/TestEnv.h"
#include "support/BackgroundTasks.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/UiState.h"

namespace zedireve::ui::test_frames {

namespace stdfs = std::filesystem;

// The English locale file of the source tree, loaded once.
inline void load_english_texts() {
    static const bool loaded = [] {
        app::LocalizationManager& l = app::Localization::instance();
        EXPECT_TRUE(l.load_from_directory(test::source_dir() / "assets" / "locales").is_ok());
        l.set_language("en");
        return true;
    }();
    (void)loaded;
}

// Answers the next file dialogs: the text of `answer` when it exists (exit 0),
// else a cancel (exit 1).
class FakeDialogs {
public:
    explicit FakeDialogs(const stdfs::path& dir) : answer_(dir / "dialog_answer") {
        stdfs::create_directories(dir / "bin");
        const stdfs::path script = dir / "bin" / "zenity";
        std::ofstream(script) << "#!/bin/sh\n[ -f '" << answer_.string() << "' ] || exit 1\ncat '"
                              << answer_.string() << "'\n";
        stdfs::permissions(script, stdfs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_.set("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        env_.set("XDG_CURRENT_DESKTOP", nullptr);
    }
    // Paths the dialog prints, one a line.
    void answer(const std::vector<stdfs::path>& paths) {
        std::ofstream out(answer_, std::ios::trunc);
        for (const stdfs::path& p : paths) out << p.string() << '\n';
    }
    void cancel() {
        std::error_code ec;
        stdfs::remove(answer_, ec);
    }

private:
    stdfs::path answer_;
    test::EnvGuard env_;
};

// A view drawn into a full-size window "Bench" with the real controller.
class WorkspaceFrames {
public:
    WorkspaceFrames() : controller(scratch / "settings.json"), dialogs(scratch.path) { load_english_texts(); }

    test::ScratchDir scratch;
    app::ArchiveController controller;
    UiState ui;
    FontBundle fonts;  // no fonts loaded: the default font serves
    test::HeadlessGui gui;
    FakeDialogs dialogs;

    // `draw` inside a full-size window "Bench", capturing the texts it drew.
    std::function<void()> in_window(const std::function<void()>& draw, std::string* text = nullptr) {
        return [draw, text] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("Bench", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::LogToBuffer();
            draw();
            if (text) *text = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
            GImGui->LogBuffer.clear();
            ImGui::End();
        };
    }

    // One frame; returns the texts it drew.
    std::string frame(const std::function<void()>& draw) {
        std::string text;
        gui.frame(in_window(draw, &text));
        return text;
    }

    // Presses the item `label` of the child window `child` of "Bench" in one frame.
    std::string press(const std::string& child, const char* label, const std::function<void()>& draw) {
        const ImGuiID id = test::HeadlessGui::item_id("Bench/" + child, label);
        EXPECT_NE(id, 0u) << child << " " << label;
        ImGui::ActivateItem(id);
        return frame(draw);
    }

    // One frame of the main view, which draws the active workspace of `modules`.
    void main_view_frame(BenchModules& modules) {
        bool exit_requested = false;
        gui.frame([&] { render_main_view(controller, ui, modules, nullptr, fonts, exit_requested); });
    }

    // Presses the item with the file dialog answering `paths`; none cancels it.
    std::string press_answering(const std::vector<stdfs::path>& paths, const std::string& child, const char* label,
                                const std::function<void()>& draw) {
        if (paths.empty()) {
            dialogs.cancel();
        } else {
            dialogs.answer(paths);
        }
        return press(child, label, draw);
    }

    // Frames until `done` holds, then one more frame; returns its texts.
    template <typename Done>
    std::string frames_until(Done done, const std::function<void()>& draw) {
        EXPECT_TRUE(test::frames_until([&] { frame(draw); }, done));
        return frame(draw);
    }
};

// Frames of one workspace view drawn with the fixture's controller and state.
template <typename View>
class ViewFrames : public WorkspaceFrames, public ::testing::Test {
protected:
    View view;
    std::function<void()> draw = [this] { view.render(controller, ui, nullptr, fonts); };
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace zedireve::ui::test_frames
