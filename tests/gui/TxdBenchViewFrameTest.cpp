// The texture workspace drawn in frames without a renderer, on a real OpenGL
// context for its textures: clicks on cards, loads collected as toasts,
// requests, and an export through a fake folder picker.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeldTextureExport.h"
#include "RenderGlFixture.h"
#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "support/BackgroundTasks.h"
#include "support/FakeZenity.h"
#include "support/HeadlessGui.h"
#include "support/RawImgWriter.h"
#include "support/SourceDir.h"
#include "support/TxdRecords.h"
#include "support/TxdWriter.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/TxdBenchView.h"
#include "ui/UiState.h"

namespace zedireve::ui {
namespace {

namespace stdfs = std::filesystem;
using core::rw::TxdTexture;
using test::decoded_texture;
using test::shared_dictionary;

// The card windows drawn in the last frame, in grid order (rows, then columns).
std::vector<ImGuiWindow*> drawn_cards() {
    std::vector<ImGuiWindow*> found;
    // Scans every window in the ImGui context. The LastFrameActive check keeps only cards drawn in
    // the frame just run, so windows for cards that are no longer shown (hidden by a search, or
    // from an earlier dictionary) are left out.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string(w->Name).find("##ThumbCard") != std::string::npos &&
            w->LastFrameActive == ImGui::GetFrameCount()) {
            found.push_back(w);
        }
    }
    // Sorts by top edge, then by left edge, so index order reads the grid row by row. The exact
    // float comparison on y works because cards in the same row share one y.
    std::sort(found.begin(), found.end(), [](const ImGuiWindow* a, const ImGuiWindow* b) {
        return a->Pos.y != b->Pos.y ? a->Pos.y < b->Pos.y : a->Pos.x < b->Pos.x;
    });
    return found;
}

// A point on the card's name line, below its thumbnail box.
ImVec2 name_text_of(const ImGuiWindow* card) {
    // Steps in from the card's corner by the window padding plus 4 px, then down past the 82 px
    // box and one item spacing to the middle of the text line. With ImGui's default style (padding
    // 8, spacing 4) and a 13 px font, the point is Pos + (12, 100.5).
    const ImGuiStyle& style = ImGui::GetStyle();
    return ImVec2(card->Pos.x + style.WindowPadding.x + 4.0f,
                  card->Pos.y + style.WindowPadding.y + 82.0f + style.ItemSpacing.y + ImGui::GetFontSize() * 0.5f);
}

// Headless GUI frames (no renderer) on a real OpenGL context for the textures,
// the locales of the source tree in English, a controller with its own settings.
class TxdBenchFrames : public render::test::RenderGlTest {
protected:
    test::ScratchDir scratch;
    // These three are built in SetUp, after the base class has made the GL context; gui is also
    // destroyed explicitly in TearDown.
    std::optional<test::HeadlessGui> gui;
    std::optional<app::ArchiveController> controller;
    std::optional<UiState> ui;
    FontBundle fonts;
    // This view lives across all frames of a test, so its selection, focus and thumbnails carry
    // over from one frame to the next.
    TxdBenchView view;

    void SetUp() override {
        RenderGlTest::SetUp();
        // Without a GL context there is nothing to upload thumbnails to, so setup stops before any
        // GUI is built.
        if (HasFatalFailure()) return;
        // This display size sets the workspace's width and so how many cards fit in a row.
        gui.emplace(ImVec2(1400, 860));
        app::LocalizationManager& loc = app::Localization::instance();
        loc.load_from_directory(zedireve::test::source_dir() / "assets" / "locales");
        // Loads the English strings, so the literal toast texts compared below match.
        loc.set_language("en");
        // Puts the controller's settings file in the scratch folder.
        controller.emplace(scratch / "settings.json");
        ui.emplace();
    }

    void TearDown() override {
        // Runs while the base class's GL context still exists, because the view's thumbnails hold
        // texture ids made on that context. The GUI goes next, and the context goes last.
        view.shutdown();
        gui.reset();
        RenderGlTest::TearDown();
    }

    // The workspace alone in a full-window root.
    virtual void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        view.render(*controller, *ui, nullptr, fonts);
        ImGui::End();
    }
    void frame() {
        gui->frame([this] { draw(); });
    }
    void click(ImVec2 at, bool ctrl) {
        // Ctrl is held only for the frames of this click, then released so that later clicks are
        // plain ones.
        gui->set_ctrl(ctrl);
        gui->click(at, [this] { draw(); });
        gui->set_ctrl(false);
    }
    static std::vector<ImGuiWindow*> cards() { return drawn_cards(); }
};

TEST_F(TxdBenchFrames, ClicksOnACardsTextSelectAndCtrlClicksToggle) {
    view.set_dictionary(
        shared_dictionary({decoded_texture("a", 4, 4), decoded_texture("b", 8, 8), decoded_texture("c", 2, 2)}));
    // Runs two frames before any positions are read, so the card windows exist and have been laid
    // out at least once.
    frame();
    frame();
    std::vector<ImGuiWindow*> drawn = cards();
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0]->Pos.y, drawn[1]->Pos.y) << "two cards a row";
    EXPECT_GT(drawn[2]->Pos.y, drawn[0]->Pos.y);

    // A plain click on the second card's name selects only index 1 and focuses it. The preview
    // then shows that 8×8 texture.
    click(name_text_of(drawn[1]), false);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1}));
    EXPECT_EQ(view.focused_texture, 1u);
    EXPECT_EQ(view.preview.width, 8u);

    // The card list is read again because the click ran more frames. Ctrl adds index 2 to the
    // selection.
    click(name_text_of(cards()[2]), true);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1, 2}));
    EXPECT_EQ(view.focused_texture, 2u);
    // The same Ctrl-click again removes index 2.
    click(name_text_of(cards()[2]), true);
    EXPECT_EQ(view.selected_textures, (std::unordered_set<std::size_t>{1}));
    EXPECT_EQ(view.focused_texture, 2u) << "a Ctrl-click that deselects still focuses";
}

TEST_F(TxdBenchFrames, GridFollowsSearchAndSizeOrder) {
    view.set_dictionary(shared_dictionary(
        {decoded_texture("small", 4, 4), decoded_texture("BIG", 16, 16), decoded_texture("mid", 8, 8)}));
    // Sorting by size puts BIG (16×16, dictionary index 1) first, then mid, then small. The
    // indices the view reports stay dictionary indices, not grid positions.
    view.sort_mode = kTxdSortSize;
    frame();
    frame();
    click(name_text_of(cards()[0]), false);
    EXPECT_EQ(view.focused_texture, 1u) << "the largest texture comes first";
    // "Sma" still matches "small", so the search ignores case.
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
    // Counts the thumbnails that have received a GL id after one frame.
    const std::size_t after_one = static_cast<std::size_t>(
        std::count_if(view.thumbnails.begin(), view.thumbnails.end(), [](const auto& t) { return t.id != 0; }));
    EXPECT_GE(after_one, 1u);
    // Each 512×512 RGBA texture costs 1,048,576 bytes, so one frame uploads no more than the
    // budget divided by that.
    EXPECT_LE(after_one, kThumbnailFrameBudgetBytes / (512 * 512 * 4));
    EXPECT_TRUE(view.thumbnail_pending(9));
    // Runs at most ten more frames and stops early once next_thumbnail has passed the last
    // texture.
    for (int i = 0; i < 10 && view.next_thumbnail < view.thumbnails.size(); ++i) frame();
    for (const auto& t : view.thumbnails) EXPECT_NE(t.id, 0u);
}

TEST_F(TxdBenchFrames, CompletionsInstallReportAndKeepTheShownDictionary) {
    view.set_dictionary(shared_dictionary({decoded_texture("a", 4, 4)}, "first.txd"));

    app::AssetLoadCompletion failed;
    failed.kind = app::AssetLoadKind::Txd;
    failed.message = "Failed to open TXD file.";
    failed.detail = "/missing.txd";
    test::deliver(view.loader, std::move(failed));
    app::AssetLoadCompletion null_txd;
    null_txd.kind = app::AssetLoadKind::Txd;
    null_txd.success = true;
    // This completion reports success but carries no dictionary. The check below shows that
    // first.txd stays shown and that it adds no toast.
    test::deliver(view.loader, std::move(null_txd));
    frame();
    EXPECT_EQ(view.dictionary->source_name, "first.txd");
    EXPECT_EQ(view.last_error, "Failed to open TXD file.");
    // Only the failed load produced a toast.
    ASSERT_EQ(ui->toasts.size(), 1u);
    EXPECT_TRUE(ui->toasts[0].is_error);
    EXPECT_EQ(ui->toasts[0].title, "Failed to open TXD file.");
    EXPECT_EQ(ui->toasts[0].message, "/missing.txd");

    // A ModelTxd completion given to this loader does not replace the shown dictionary. The toast
    // count below shows it adds no toast either.
    app::AssetLoadCompletion model_txd;
    model_txd.kind = app::AssetLoadKind::ModelTxd;
    model_txd.success = true;
    model_txd.txd = shared_dictionary({decoded_texture("m", 2, 2)}, "model.txd");
    test::deliver(view.loader, std::move(model_txd));
    app::AssetLoadCompletion loaded;
    loaded.kind = app::AssetLoadKind::Txd;
    loaded.success = true;
    loaded.txd = shared_dictionary({decoded_texture("x", 2, 2), decoded_texture("y", 2, 2)}, "second.txd");
    test::deliver(view.loader, std::move(loaded));
    frame();
    EXPECT_EQ(view.dictionary->source_name, "second.txd");
    // A successful load clears the earlier error.
    EXPECT_TRUE(view.last_error.empty());
    ASSERT_EQ(ui->toasts.size(), 2u);
    EXPECT_FALSE(ui->toasts[1].is_error);
    EXPECT_EQ(ui->toasts[1].title, app::Localization::instance().tr("toast.txd_loaded"));
    EXPECT_EQ(ui->toasts[1].message, "second.txd");
}

TEST_F(TxdBenchFrames, RequestsLoadFromTheActiveArchiveOrAreDropped) {
    // The request is an entry id, but no archive is open yet.
    ui->txd_preview_request = 1;
    frame();
    EXPECT_FALSE(ui->txd_preview_request.has_value()) << "no active archive: the request is dropped";
    EXPECT_FALSE(view.loader.is_busy());

    const stdfs::path archive = scratch / "tex.img";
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
    // The archive's only entry, cars.txd.
    ui->txd_preview_request = doc->entries.front().id;
    frame();
    // The request is consumed in the frame that sees it. The load itself runs on the loader's
    // worker.
    EXPECT_FALSE(ui->txd_preview_request.has_value());
    // Each round waits for the worker, then runs a frame to install whatever it finished. Rounds
    // repeat until cars.txd is shown.
    test::frames_until(
        [&] {
            view.loader.join_worker();
            frame();
        },
        [&] { return view.dictionary && view.dictionary->source_name == "cars.txd"; });
    ASSERT_NE(view.dictionary, nullptr);
    EXPECT_EQ(view.dictionary->source_name, "cars.txd");
    ASSERT_EQ(view.dictionary->textures.size(), 1u);
    EXPECT_EQ(view.dictionary->textures[0].name, "paint");
}

TEST_F(TxdBenchFrames, ExportSelectedThroughTheFolderPicker) {
    const stdfs::path out = scratch / "out";
    stdfs::create_directories(out);
    view.set_dictionary(shared_dictionary(
        {decoded_texture("a", 4, 4, 1, 1), decoded_texture("b", 2, 2, 1, 2), decoded_texture("c", 8, 8, 1, 3)}));
    // Indices 0 and 2, "a" and "c". "b" is not selected.
    view.selected_textures = {0, 2};
    view.search = "zzz";  // hides every card; the export still writes them
    view.export_format = static_cast<int>(core::rw::ImageExportFormat::Png);
    {
        // The fake picker prints the out folder and exits with 0. It is scoped so that only this
        // export uses it.
        test::FakeZenity picker(scratch.path, out.string() + "\n", 0);
        view.export_textures(false, nullptr, *ui);
    }
    EXPECT_TRUE(ui->toasts.empty()) << "the export runs on the exporter; its toast comes with the completion";
    view.exporter.join_worker();
    frame();
    ASSERT_EQ(ui->toasts.size(), 1u);
    EXPECT_FALSE(ui->toasts[0].is_error) << ui->toasts[0].title << ": " << ui->toasts[0].message;
    EXPECT_EQ(ui->toasts[0].message, "Exported 2 texture(s) as .png");
    // Each written PNG must hold exactly the texture's top mip level.
    for (std::size_t i : {0u, 2u}) {
        const TxdTexture& t = view.dictionary->textures[i];
        EXPECT_EQ(test::read_image_rgba(out / (t.name + ".png")).rgba, t.mips[0].rgba) << t.name;
    }
    EXPECT_FALSE(stdfs::exists(out / "b.png"));

    // Cancelled: no file, no toast.
    {
        // Empty output and exit code 1 are the picker's cancel.
        test::FakeZenity picker(scratch.path, "", 1);
        view.export_textures(true, nullptr, *ui);
        EXPECT_TRUE(picker.ran());
    }
    // A cancelled pick starts no export, so the exporter stays idle.
    EXPECT_FALSE(view.exporter.is_busy());
    frame();
    EXPECT_EQ(ui->toasts.size(), 1u);
    EXPECT_FALSE(stdfs::exists(out / "b.png"));
}

TEST_F(TxdBenchFrames, ARunningExportShowsItsProgressAndCancelsFromTheStatusBar) {
    const stdfs::path out = scratch / "out";
    stdfs::create_directories(out);
    std::vector<TxdTexture> textures;
    for (int i = 0; i < 6; ++i) textures.push_back(decoded_texture("t" + std::to_string(i), 8, 8));
    view.set_dictionary(shared_dictionary(std::move(textures)));
    // Keeps a shared handle to the dictionary for planning and for the held export.
    const auto dictionary = view.dictionary;
    const std::vector<app::TextureExportItem> plan =
        plan_texture_export(*dictionary, true, {}, 0, 0, core::rw::ImageExportFormat::Png);

    std::promise<void> gate;
    // The held export keeps running until gate is set, so the status bar has a running task to
    // show.
    ASSERT_TRUE(test::start_held_export(view.exporter, dictionary, plan, out, gate.get_future().share()));
    frame();
    frame();
    // The status bar is a child of the workspace's root window.
    const std::string bar = "##main/##TxdStatusBar";
    ASSERT_TRUE(test::HeadlessGui::drawn_last_frame(bar));
    EXPECT_TRUE(test::HeadlessGui::window_shows(bar, "Exporting textures"));
    // The panes leave it room: the preview pane ends above the bar.
    EXPECT_LE(test::HeadlessGui::window_rect("##main/##TxdPreviewPane").Max.y,
              test::HeadlessGui::window_rect(bar).Min.y);

    const auto at = gui->find_item(test::HeadlessGui::item_id(bar, "###TaskCancel"),
                                   test::HeadlessGui::window_rect(bar), [this] { draw(); }, 4.0f);
    ASSERT_TRUE(at.has_value());
    // Cancel is clicked while the export is still held, so the request is in place before the
    // worker goes on.
    gui->click(*at, [this] { draw(); });
    // Releasing the gate lets the worker see the cancel. join_worker then waits for it to end, and
    // the next frame collects the result.
    gate.set_value();
    view.exporter.join_worker();
    frame();
    EXPECT_FALSE(test::HeadlessGui::drawn_last_frame(bar));
    ASSERT_EQ(ui->toasts.size(), 1u);
    EXPECT_EQ(ui->toasts[0].title, "Texture export canceled");
    // 2 + 4 + 0 accounts for all six planned textures.
    EXPECT_EQ(ui->toasts[0].message, "2 written, 4 skipped, 0 failed");
    std::size_t files = 0;
    for (const auto& entry : stdfs::directory_iterator(out)) files += entry.is_regular_file() ? 1 : 0;
    // Counts regular files only.
    EXPECT_EQ(files, 2u) << "the two whole files it counts, nothing else";
}

// The real main view with the texture workspace among its modules.
class TxdBenchMainView : public TxdBenchFrames {
protected:
    // Holds the main view's own texture workspace. The base class's view is not drawn in these
    // tests.
    BenchModules modules;
    bool exit_requested = false;

    // Replaces the workspace-only draw, so the frame() and click() helpers now drive the full main
    // view.
    void draw() override { render_main_view(*controller, *ui, modules, nullptr, fonts, exit_requested); }
    void TearDown() override {
        // The modules' texture workspace is shut down before the base TearDown removes the GUI and
        // the GL context.
        modules.txd_bench.shutdown();
        TxdBenchFrames::TearDown();
    }
};

TEST_F(TxdBenchMainView, TxdEntryPreviewShowsCardsAndExportsTheCtrlClickedOnes) {
    std::vector<test::TxdTextureSpec> specs;
    for (int i = 0; i < 4; ++i) {
        test::TxdTextureSpec s;
        s.name = "tex" + std::to_string(i);
        s.flags = 0x01;
        s.width = 2;
        s.height = 2;
        // Each texture is 16 bytes, one 2×2 RGBA level, and gets a different second argument so
        // the textures differ.
        s.levels = {test::pattern_bytes(16, static_cast<std::uint8_t>(40 * i))};
        specs.push_back(s);
    }
    const stdfs::path archive = scratch / "cars.img";
    test::RawImg img;
    // Only car.txd matters here. car.dff is filler bytes.
    img.entry("car.dff", 1, test::pattern_bytes(100, 1));
    img.entry("car.txd", 2, test::txd_of(specs));
    test::write_raw_img(archive, img);
    ASSERT_TRUE(controller->open_archive_sync(archive).is_ok());
    const app::ArchiveDocument* doc = controller->active_document();
    ASSERT_NE(doc, nullptr);
    const auto txd_entry = std::find_if(doc->entries.begin(), doc->entries.end(),
                                        [](const app::DocumentEntry& e) { return e.name == "car.txd"; });
    ASSERT_NE(txd_entry, doc->entries.end());

    // What the explorer's preview command does: the request and the switch.
    ui->txd_preview_request = txd_entry->id;
    ui->active_workspace = Workspace::TxdBench;
    TxdBenchView& bench = modules.txd_bench;
    // Frames repeat until all four cards are drawn and the thumbnail cursor has passed all four
    // textures.
    test::frames_until(
        [&] {
            bench.loader.join_worker();
            frame();
        },
        [&] { return cards().size() >= 4 && bench.next_thumbnail >= 4; });
    ASSERT_NE(bench.dictionary, nullptr);
    EXPECT_EQ(bench.dictionary->source_name, "car.txd");
    ASSERT_EQ(cards().size(), 4u);
    for (const render::GpuTexture& t : bench.thumbnails) EXPECT_NE(t.id, 0u);

    // The resulting selection {0, 1, 3} shows that index 0 was already selected after the load,
    // before these two Ctrl-clicks.
    click(name_text_of(cards()[1]), true);
    click(name_text_of(cards()[3]), true);
    EXPECT_EQ(bench.selected_textures, (std::unordered_set<std::size_t>{0, 1, 3}));
    EXPECT_EQ(bench.focused_texture, 3u);

    const stdfs::path out = scratch / "exported";
    stdfs::create_directories(out);
    {
        test::FakeZenity picker(scratch.path, out.string() + "\n", 0);
        const std::string toolbar = "##MainRootWindow/##TxdToolbar";
        // The button's ID is built from the toolbar's window path and its "###" label.
        const ImGuiID button = test::HeadlessGui::item_id(toolbar, "###TxdExpSel");
        const std::optional<ImVec2> at =
            gui->find_item(button, test::HeadlessGui::window_rect(toolbar), [this] { draw(); }, 8.0f);
        ASSERT_TRUE(at.has_value()) << "the export-selected button was not found";
        // A plain click on the button. The fake picker then supplies the folder.
        click(*at, false);
        EXPECT_TRUE(picker.ran());
    }
    bench.exporter.join_worker();
    frame();  // the workspace collects the finished export
    std::vector<std::string> written;
    for (const auto& entry : stdfs::directory_iterator(out)) written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    // Exactly the three selected textures are written, each named after its texture.
    EXPECT_EQ(written, (std::vector<std::string>{"tex0.png", "tex1.png", "tex3.png"}));
    for (std::size_t i : {0u, 1u, 3u}) {
        const TxdTexture& t = bench.dictionary->textures[i];
        EXPECT_EQ(test::read_image_rgba(out / (t.name + ".png")).rgba, t.mips[0].rgba) << t.name;
    }
    ASSERT_FALSE(ui->toasts.empty());
    EXPECT_EQ(ui->toasts.back().message, "Exported 3 texture(s) as .png");
}

}  // namespace
}  // namespace zedireve::ui
