// The texture workspace drawn in frames without a renderer, on a real OpenGL
// context for its textures: clicks on cards, loads collected as toasts,
// requests, and an export through a fake folder picker.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RenderGlFixture.h"
#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "support/RawImgWriter.h"
#include "support/TxdRecords.h"
#include "support/TxdWriter.h"
#include "ui/Fonts.h"
#include "ui/TxdBenchView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

namespace fs = std::filesystem;
using core::rw::TxdTexture;
using test::decoded_texture;
using test::shared_dictionary;

// A GUI context of the window's size with a built atlas and no renderer, the
// locales of the source tree in English, a controller with its own settings file.
class TxdBenchFrames : public render::test::RenderGlTest {
protected:
    test::ScratchDir scratch;
    ImGuiContext* context = nullptr;
    std::optional<app::ArchiveController> controller;
    std::optional<UiState> ui;
    FontBundle fonts;
    TxdBenchView view;

    void SetUp() override {
        RenderGlTest::SetUp();
        if (HasFatalFailure()) return;
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1400, 860);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
        const char* root = std::getenv("ZEDIREVE_SOURCE_DIR");
        ASSERT_NE(root, nullptr);
        app::LocalizationManager& loc = app::Localization::instance();
        loc.load_from_directory(fs::path(root) / "assets" / "locales");
        loc.set_language("en");
        controller.emplace(scratch / "settings.json");
        ui.emplace();
    }

    void TearDown() override {
        view.shutdown();
        if (context) ImGui::DestroyContext(context);
        RenderGlTest::TearDown();
    }

    void frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        view.render(*controller, *ui, nullptr, fonts);
        ImGui::End();
        ImGui::Render();
    }

    // The card windows drawn in the last frame, in grid order (rows, then columns).
    static std::vector<ImGuiWindow*> cards() {
        std::vector<ImGuiWindow*> found;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (std::string(w->Name).find("##ThumbCard") != std::string::npos &&
                w->LastFrameActive == ImGui::GetFrameCount()) {
                found.push_back(w);
            }
        }
        std::sort(found.begin(), found.end(), [](const ImGuiWindow* a, const ImGuiWindow* b) {
            return a->Pos.y != b->Pos.y ? a->Pos.y < b->Pos.y : a->Pos.x < b->Pos.x;
        });
        return found;
    }

    // A point on the card's name line, below its thumbnail box.
    static ImVec2 name_text_of(const ImGuiWindow* card) {
        const ImGuiStyle& style = ImGui::GetStyle();
        return ImVec2(card->Pos.x + style.WindowPadding.x + 4.0f,
                      card->Pos.y + style.WindowPadding.y + 82.0f + style.ItemSpacing.y + ImGui::GetFontSize() * 0.5f);
    }

    void click(ImVec2 at, bool ctrl) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.KeyCtrl = ctrl;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.KeyCtrl = false;
    }
};

TEST_F(TxdBenchFrames, ClicksOnACardsTextSelectAndCtrlClicksToggle) {
    view.set_dictionary(
        shared_dictionary({decoded_texture("a", 4, 4), decoded_texture("b", 8, 8), decoded_texture("c", 2, 2)}));
    frame();
    frame();
    std::vector<ImGuiWindow*> drawn = cards();
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0]->Pos.y, drawn[1]->Pos.y) << "two cards a row";
    EXPECT_GT(drawn[2]->Pos.y, drawn[0]->Pos.y);

    click(name_text_of(drawn[1]), false);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1}));
    EXPECT_EQ(view.focused_texture, 1u);
    EXPECT_EQ(view.preview.width, 8u);

    click(name_text_of(cards()[2]), true);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1, 2}));
    EXPECT_EQ(view.focused_texture, 2u);
    click(name_text_of(cards()[2]), true);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1}));
    EXPECT_EQ(view.focused_texture, 2u) << "a Ctrl-click that deselects still focuses";
}

TEST_F(TxdBenchFrames, GridFollowsSearchAndSizeOrder) {
    view.set_dictionary(shared_dictionary(
        {decoded_texture("small", 4, 4), decoded_texture("BIG", 16, 16), decoded_texture("mid", 8, 8)}));
    view.sort_mode = kTxdSortSize;
    frame();
    frame();
    click(name_text_of(cards()[0]), false);
    EXPECT_EQ(view.focused_texture, 1u) << "the largest texture comes first";
    view.search = "Sma";
    frame();
    ASSERT_EQ(cards().size(), 1u);
    click(name_text_of(cards()[0]), false);
    EXPECT_EQ(view.focused_texture, 0u);
}

TEST_F(TxdBenchFrames, ThumbnailsComeOverFramesAndWaitingOnesArePending) {
    std::vector<TxdTexture> textures;
    for (int i = 0; i < 10; ++i) textures.push_back(decoded_texture("t" + std::to_string(i), 512, 512));
    view.set_dictionary(shared_dictionary(std::move(textures)));
    frame();
    const std::size_t after_one = static_cast<std::size_t>(
        std::count_if(view.thumbnails.begin(), view.thumbnails.end(), [](const auto& t) { return t.id != 0; }));
    EXPECT_GE(after_one, 1u);
    EXPECT_LE(after_one, kThumbnailFrameBudgetBytes / (512 * 512 * 4));
    EXPECT_TRUE(view.thumbnail_pending(9));
    for (int i = 0; i < 10 && view.next_thumbnail < view.thumbnails.size(); ++i) frame();
    for (const auto& t : view.thumbnails) EXPECT_NE(t.id, 0u);
}

TEST_F(TxdBenchFrames, CompletionsInstallReportAndKeepTheShownDictionary) {
    view.set_dictionary(shared_dictionary({decoded_texture("a", 4, 4)}, "first.txd"));

    app::AssetLoadCompletion failed;
    failed.kind = app::AssetLoadKind::Txd;
    failed.message = "Failed to open TXD file.";
    failed.detail = "/missing.txd";
    view.loader.push_completion(std::move(failed));
    app::AssetLoadCompletion null_txd;
    null_txd.kind = app::AssetLoadKind::Txd;
    null_txd.success = true;
    view.loader.push_completion(std::move(null_txd));
    frame();
    EXPECT_EQ(view.dictionary->source_name, "first.txd");
    EXPECT_EQ(view.last_error, "Failed to open TXD file.");
    ASSERT_EQ(ui->toasts.size(), 1u);
    EXPECT_TRUE(ui->toasts[0].is_error);
    EXPECT_EQ(ui->toasts[0].title, "Failed to open TXD file.");
    EXPECT_EQ(ui->toasts[0].message, "/missing.txd");

    app::AssetLoadCompletion model_txd;
    model_txd.kind = app::AssetLoadKind::ModelTxd;
    model_txd.success = true;
    model_txd.txd = shared_dictionary({decoded_texture("m", 2, 2)}, "model.txd");
    view.loader.push_completion(std::move(model_txd));
    app::AssetLoadCompletion loaded;
    loaded.kind = app::AssetLoadKind::Txd;
    loaded.success = true;
    loaded.txd = shared_dictionary({decoded_texture("x", 2, 2), decoded_texture("y", 2, 2)}, "second.txd");
    view.loader.push_completion(std::move(loaded));
    frame();
    EXPECT_EQ(view.dictionary->source_name, "second.txd");
    EXPECT_TRUE(view.last_error.empty());
    ASSERT_EQ(ui->toasts.size(), 2u);
    EXPECT_FALSE(ui->toasts[1].is_error);
    EXPECT_EQ(ui->toasts[1].title, app::Localization::instance().tr("toast.txd_loaded"));
    EXPECT_EQ(ui->toasts[1].message, "second.txd");
}

TEST_F(TxdBenchFrames, RequestsLoadFromTheActiveArchiveOrAreDropped) {
    ui->txd_preview_request = 1;
    frame();
    EXPECT_FALSE(ui->txd_preview_request.has_value()) << "no active archive: the request is dropped";
    EXPECT_FALSE(view.loader.busy.load());

    const fs::path archive = scratch / "tex.img";
    test::RawImg img;
    img.entry("cars.txd", 1, test::txd_of({[] {
                  test::TxdTextureSpec s;
                  s.name = "paint";
                  s.flags = 0x01;
                  s.levels = {{1, 2, 3, 255}};
                  return s;
              }()}));
    test::write_raw_img(archive, img);
    ASSERT_TRUE(controller->open_archive_sync(archive).is_ok());
    const app::ArchiveDocument* doc = controller->active_document();
    ASSERT_NE(doc, nullptr);
    ui->txd_preview_request = doc->entries.front().id;
    frame();
    EXPECT_FALSE(ui->txd_preview_request.has_value());
    for (int i = 0; i < 500 && (!view.dictionary || view.dictionary->source_name != "cars.txd"); ++i) {
        view.loader.join_worker();
        frame();
    }
    ASSERT_NE(view.dictionary, nullptr);
    EXPECT_EQ(view.dictionary->source_name, "cars.txd");
    ASSERT_EQ(view.dictionary->textures.size(), 1u);
    EXPECT_EQ(view.dictionary->textures[0].name, "paint");
}

// Makes a fake zenity, the only program on PATH, that prints `folder`.
class FakeFolderPicker {
public:
    FakeFolderPicker(const fs::path& bin, const fs::path& folder) {
        fs::create_directories(bin);
        {
            std::ofstream out(bin / "zenity");
            out << "#!/bin/sh\nprintf '%s\\n' '" << folder.string() << "'\n";
        }
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) old_desktop_ = d;
        setenv("PATH", bin.c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    ~FakeFolderPicker() {
        if (old_path_) setenv("PATH", old_path_->c_str(), 1); else unsetenv("PATH");
        if (old_desktop_) setenv("XDG_CURRENT_DESKTOP", old_desktop_->c_str(), 1);
    }

private:
    std::optional<std::string> old_path_;
    std::optional<std::string> old_desktop_;
};

TEST_F(TxdBenchFrames, ExportSelectedThroughTheFolderPicker) {
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    view.set_dictionary(shared_dictionary(
        {decoded_texture("a", 4, 4, 1, 1), decoded_texture("b", 2, 2, 1, 2), decoded_texture("c", 8, 8, 1, 3)}));
    view.selected_textures = {0, 2};
    view.search = "zzz";  // hides every card; the export still writes them
    view.export_format = static_cast<int>(core::rw::ImageExportFormat::Png);
    {
        FakeFolderPicker picker(scratch / "bin", out);
        view.export_textures(false, nullptr, *ui);
    }
    ASSERT_EQ(ui->toasts.size(), 1u);
    EXPECT_FALSE(ui->toasts[0].is_error) << ui->toasts[0].title << ": " << ui->toasts[0].message;
    EXPECT_EQ(ui->toasts[0].message, "Exported 2 texture(s) as .png");
    for (std::size_t i : {0u, 2u}) {
        const TxdTexture& t = view.dictionary->textures[i];
        int w = 0, h = 0, comp = 0;
        unsigned char* data = stbi_load((out / (t.name + ".png")).c_str(), &w, &h, &comp, 4);
        ASSERT_NE(data, nullptr) << t.name;
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + w * h * 4), t.mips[0].rgba) << t.name;
        stbi_image_free(data);
    }
    EXPECT_FALSE(fs::exists(out / "b.png"));

    // Cancelled: no file, no toast.
    {
        FakeFolderPicker picker(scratch / "bin2", "");
        std::ofstream(scratch / "bin2" / "zenity") << "#!/bin/sh\nexit 1\n";
        view.export_textures(true, nullptr, *ui);
    }
    EXPECT_EQ(ui->toasts.size(), 1u);
    EXPECT_FALSE(fs::exists(out / "b.png"));
}

}  // namespace
}  // namespace zedireve::ui
