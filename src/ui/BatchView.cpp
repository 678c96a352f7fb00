// The batch workspace.
//   plain functions   start button, the open-tab check of rewriting batches,
//                     the job, the end toast, what the table lists, the tabs of a batch
//   drawing           configuration panel, start, status table, summary export
//   after a batch     the tabs it rewrote read again

#include "ui/BatchView.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "app/ArchiveController.h"
#include "app/ArchiveDocument.h"
#include "app/Localization.h"
#include "fs/SameFile.h"
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/Layout.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Plain functions

bool batch_start_enabled(bool running, std::size_t queued, int operation, const stdfs::path& export_dir,
                         std::size_t input_files) {
    // Start is off while a batch runs or the queue is empty. Export All also needs a folder whose
    // UTF-8 text is non-empty, and Import and Replace need at least one input file. Validate,
    // Backup and any other value need nothing more. For example, Import with 3 queued archives and
    // 0 inputs gives false.
    if (running || queued == 0) return false;
    switch (operation) {
        case kBatchOpExportAll: return !platform::to_utf8(export_dir).empty();
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching: return input_files > 0;
        default: return true;
    }
}

// Only Import and Replace Matching write into the archives; the other operations only read them.
bool batch_operation_rewrites(int operation) {
    return operation == kBatchOpImportFiles || operation == kBatchOpReplaceMatching;
}

std::optional<PendingTabClash> find_pending_tab_clash(
    const std::vector<stdfs::path>& queue, const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents) {
    // Asked now: another program may have replaced a tab's file since it was read.
    fs::DiskQuestions disk;
    // One entry per open tab with staged changes; null documents and tabs without changes are
    // skipped.
    std::vector<fs::PathFacts> pending;
    for (const auto& doc : documents) {
        if (doc && doc->has_pending_changes()) pending.push_back(disk.facts(doc->archive.data.path));
    }
    // With no pending tab, nothing can clash, so the queued archives are never asked about.
    if (pending.empty()) return std::nullopt;

    // A doubt counts as a clash: the batch would rewrite what may be the tab's file.
    const auto may_be = [](const fs::PathFacts& a, const fs::PathFacts& b) {
        return fs::may_be_same(fs::same_file(a, b));
    };
    // Holds the first clashing queue entry; its count is the number of distinct clashing archives.
    std::optional<PendingTabClash> clash;
    std::vector<fs::PathFacts> counted;
    for (const stdfs::path& archive : queue) {
        fs::PathFacts facts = disk.facts(archive);
        // Queue entries that cannot be any pending tab's file are passed over.
        if (std::none_of(pending.begin(), pending.end(), [&](const auto& tab) { return may_be(tab, facts); }))
            continue;
        // Only an archive that is surely already counted is skipped, so a doubtful duplicate
        // counts again. For example, queue [a.img, a.img, b.img] with only a.img pending gives
        // {a.img, 1}.
        if (std::any_of(counted.begin(), counted.end(), [&](const auto& seen) {
                return fs::surely_same(fs::same_file(seen, facts));
            }))
            continue;
        counted.push_back(std::move(facts));
        if (!clash) clash = PendingTabClash{archive, 0};
        clash->count = counted.size();
    }
    return clash;
}

app::BatchJobSpec build_batch_job(const BatchView& view, const stdfs::path& backup_dir) {
    // The settings are copied from the view at the moment Start is clicked; later edits do not
    // reach a running job.
    app::BatchJobSpec job;
    // The combo index is carried into the operation enum by its numeric value.
    job.operation = static_cast<app::BatchOperationKind>(static_cast<std::uint8_t>(view.operation));
    job.archives = view.queue;
    job.export_dir = view.export_dir;
    job.input_files = view.input_files;
    job.backup_dir = backup_dir;
    job.auto_backup = view.auto_backup;
    job.verify_reads = view.verify_reads;
    job.duplicate_policy = static_cast<app::DuplicateImportPolicy>(static_cast<std::uint8_t>(view.duplicate_policy));
    // The int goes through int64 before widening to uint64; the slider keeps it between 1 and 4.
    job.worker_count = static_cast<std::uint64_t>(static_cast<std::int64_t>(view.worker_count));
    return job;
}

BatchDoneToast batch_done_toast(const app::BatchSummary& summary) {
    app::LocalizationManager& l = loc();
    // The ok and fail counts are always given. The canceled count is added only when at least one
    // archive was canceled.
    app::PlaceholderValues counts = {{"ok", std::to_string(summary.succeeded)},
                                     {"fail", std::to_string(summary.failed)}};
    // A cancel that came after every archive had passed its last cancel point
    // stopped nothing: the batch ran to its end.
    if (summary.canceled == 0) {
        // The third field is true when any archive failed; the fourth marks a canceled batch.
        return BatchDoneToast{l.tr("toast.batch_done"), l.trf("toast.batch_done_detail", counts),
                              summary.failed != 0, false};
    }
    counts.push_back({"canceled", std::to_string(summary.canceled)});
    return BatchDoneToast{l.tr("toast.batch_canceled"), l.trf("toast.batch_canceled_detail", counts),
                          summary.failed != 0, true};
}

bool batch_table_lists_items(const app::BatchSummary& snapshot, bool queue_edited) {
    // Items are listed while a batch runs, or afterwards until the queue is edited. For example,
    // after a batch finishes and an archive is added, queue_edited is true and the table lists the
    // queue again.
    return !snapshot.items.empty() && (snapshot.running || !queue_edited);
}

std::vector<std::size_t> tabs_over_archives(const std::vector<stdfs::path>& archives,
                                            const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents) {
    // Returns the indices, in documents, of every tab whose file may be one of the archives; null
    // documents are skipped.
    fs::DiskQuestions disk;
    std::vector<fs::PathFacts> processed;
    for (const stdfs::path& archive : archives) processed.push_back(disk.facts(archive));
    // Each tab asked now, as the batch has replaced files; a doubt reloads the
    // tab too: a reload only reads what changed.
    std::vector<std::size_t> tabs;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (!documents[i]) continue;
        const fs::PathFacts tab = disk.facts(documents[i]->archive.data.path);
        if (std::any_of(processed.begin(), processed.end(), [&](const fs::PathFacts& each) {
                return fs::may_be_same(fs::same_file(each, tab));
            }))
            tabs.push_back(i);
    }
    return tabs;
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

// Pixels at interface scale 1.
constexpr float kConfigPanelHeight = 155.0f;  // the four rows of the configuration panel
constexpr float kOperationWidth = 230.0f;
constexpr float kWorkersWidth = 110.0f;
constexpr float kExportDirWidth = 420.0f;      // where the row has room
constexpr float kMinExportDirWidth = 160.0f;   // and at the least, before Browse wraps
constexpr float kDuplicateWidth = 175.0f;
constexpr float kStartWidth = 175.0f;
constexpr float kProgressWidth = 200.0f;
constexpr float kMinTableHeight = 160.0f;
constexpr float kStatusColumnWidth = 105.0f;

// A combo's value is the index into these keys, so their order is the order of the values.
const char* const kOperationKeys[] = {"batch.op.validate", "batch.op.backup", "batch.op.export_all",
                                      "batch.op.import_files", "batch.op.replace_matching"};
const char* const kDuplicateKeys[] = {"batch.dup.ask_fallback", "batch.dup.replace", "batch.dup.skip",
                                      "batch.dup.autorename"};

// Callers pass a "###" id, so the widget keeps the same ImGui ID when the translated text changes.
std::string label(const std::string& text, const char* id) { return text + id; }

// True hides anything after "##", so a label is measured without its id suffix.
float text_width(const std::string& text) { return ImGui::CalcTextSize(text.c_str(), nullptr, true).x; }

// The widest translated entry, so a combo is sized for the current language's longest choice.
template <std::size_t N>
float widest_key(const char* const (&keys)[N]) {
    float widest = 0.0f;
    for (const char* key : keys) widest = std::max(widest, ImGui::CalcTextSize(loc().tr_c(key)).x);
    return widest;
}

struct StatusStyle {
    const char* key;
    ThemeColor color;
};

StatusStyle status_style(app::BatchItemStatus status) {
    switch (status) {
        case app::BatchItemStatus::Running: return {"batch.status.running", ThemeColor::AccentHover};
        case app::BatchItemStatus::Succeeded: return {"batch.status.succeeded", ThemeColor::Success};
        case app::BatchItemStatus::Failed: return {"batch.status.failed", ThemeColor::Error};
        case app::BatchItemStatus::Canceled: return {"batch.status.canceled", ThemeColor::Warning};
        // Pending and any value not listed are both shown muted as pending.
        default: return {"batch.status.pending", ThemeColor::TextMuted};
    }
}

// Combo over locale keys.
template <std::size_t N>
void key_combo(const char* id, int& value, const char* const (&keys)[N]) {
    const char* items[N];
    // Translated each frame, so a language change shows at once.
    for (std::size_t i = 0; i < N; ++i) items[i] = loc().tr_c(keys[i]);
    ImGui::Combo(id, &value, items, static_cast<int>(N));
}

void mono_text(const std::string& text, const FontBundle& fonts) {
    // Without a mono font, the current font is used.
    if (fonts.mono) ImGui::PushFont(fonts.mono);
    ImGui::TextUnformatted(text.c_str());
    if (fonts.mono) ImGui::PopFont();
}

void export_summary(const app::BatchSummary& summary, UiState& ui, void* native_window) {
    const auto target = platform::save_file_dialog(native_window, loc().tr("batch.export_json_title"),
                                                   "batch_summary.json", {{"JSON Files (*.json)", "*.json"}});
    // A cancelled dialog returns no path, and nothing is written.
    if (!target) return;
    const fs::Result<void> written = app::BatchProcessor::export_summary_json(summary, *target);
    if (written.is_ok()) {
        // The success toast names only the file, not its folder.
        ui.push_toast(loc().tr("toast.batch_export_ok"), platform::to_utf8(target->filename()), false, kToastSeconds);
    } else {
        ui.push_toast(loc().tr("toast.cmp_export_failed"), written.error->message, true, kToastSeconds);
    }
}

// Step 2: the end of a batch, announced once.
void announce_finished_batch(BatchView& view, const app::BatchSummary& snapshot, UiState& ui) {
    // The flag is cleared by start, so each batch announces its end once, however many frames show
    // it finished.
    if (!snapshot.finished || view.completion_toast_shown) return;
    view.completion_toast_shown = true;
    BatchDoneToast toast = batch_done_toast(snapshot);
    ui.push_task_toast(std::move(toast.title), std::move(toast.message), toast.canceled, toast.is_error,
                       kToastSeconds);
}

// Where the configuration panel's items go this frame: one flow a row, the
// panel as high as their lines.
struct ConfigLayout {
    RowFlow queue;       // add, add tabs, clear, count
    RowFlow operation;   // operation combo, workers slider
    RowFlow options;     // the options of the operation; none for Backup
    RowFlow start;       // start, progress and cancel, or export
    float export_dir_width = 0.0f;
    // The panel's height is computed from this total of wrapped lines across the four rows.
    int lines() const { return queue.lines + operation.lines + options.lines + start.lines; }
};

std::string add_label() { return label("+ " + loc().tr("batch.add_archives"), "###BatchAdd"); }
std::string queued_text(const BatchView& view) {
    return loc().trf("batch.queued_count", {{"count", std::to_string(view.queue.size())}});
}
std::string inputs_text(const BatchView& view) {
    return loc().trf("batch.inputs_selected", {{"count", std::to_string(view.input_files.size())}});
}

// Measures every item the way the drawing functions will size it, from the state before this
// frame's input. Each row is flowed into `available` so that its items wrap when they do not fit.
ConfigLayout config_layout(const BatchView& view, const app::BatchSummary& snapshot, const LayoutMetrics& m,
                           float available) {
    app::LocalizationManager& l = loc();
    const auto button = [&m](const std::string& text) { return button_width(m, text_width(text)); };
    const auto flow = [&](std::vector<float> widths) { return flow_items(widths, available, m.spacing_x); };
    ConfigLayout layout;
    layout.queue = flow({button(add_label()), button(label(l.tr("batch.add_open_tabs"), "###BatchTabs")),
                         button(label(l.tr("batch.clear_queue"), "###BatchClear")), text_width(queued_text(view))});
    layout.operation =
        flow({combo_width(m, kOperationWidth, widest_key(kOperationKeys)) + m.inner_spacing_x +
                  text_width(l.tr("batch.operation")),
              m.px(kWorkersWidth) + m.inner_spacing_x + text_width(l.tr("batch.workers"))});
    switch (view.operation) {
        case kBatchOpValidate:
            layout.options = flow({checkbox_width(m, text_width(l.tr("batch.verify_reads")))});
            break;
        case kBatchOpExportAll: {
            const float browse = button(label(l.tr("batch.browse_folder"), "###BatchBrowseExp"));
            // The export folder field takes up to kExportDirWidth and at least kMinExportDirWidth,
            // leaving room for Browse and the spacing before it.
            layout.export_dir_width =
                field_width(available, m.spacing_x + browse, m.px(kExportDirWidth), m.px(kMinExportDirWidth));
            layout.options = flow({layout.export_dir_width, browse});
            break;
        }
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching: {
            std::vector<float> widths = {button(label(l.tr("batch.select_inputs"), "###BatchSelInputs")),
                                         text_width(inputs_text(view)),
                                         checkbox_width(m, text_width(l.tr("batch.auto_backup")))};
            if (view.operation == kBatchOpImportFiles)
                widths.push_back(combo_width(m, kDuplicateWidth, widest_key(kDuplicateKeys)));
            layout.options = flow(std::move(widths));
            break;
        }
        default:
            break;
    }
    // Start is always measured. A running batch adds progress and cancel, a finished one adds the
    // export button, which mirrors draw_start_row.
    std::vector<float> start = {
        sized_button_width(m, kStartWidth, text_width(label(l.tr("batch.start"), "###BatchStart")))};
    if (snapshot.running) {
        start.push_back(m.px(kProgressWidth));
        start.push_back(button(l.tr("common.cancel")));
    } else if (snapshot.finished) {
        start.push_back(button(label(l.tr("batch.export_json"), "###BatchExpJson")));
    }
    layout.start = flow(std::move(start));
    return layout;
}

// Row 1: add archives, add the open tabs, clear, the queued count.
void draw_queue_row(BatchView& view, const app::ArchiveController& controller, bool running, void* native_window,
                    const RowFlow& flow) {
    app::LocalizationManager& l = loc();
    const std::size_t queued = view.queue.size();
    // The button stays clickable, but a click counts only while no batch runs.
    if (ImGui::Button(add_label().c_str()) && !running) {
        for (stdfs::path& p : platform::open_files_dialog(native_window, l.tr("batch.add_dialog"),
                                                       {{"IMG Archives (*.img)", "*.img"}}))
            view.queue.push_back(std::move(p));
    }
    flow.place(1);
    if (ImGui::Button(label(l.tr("batch.add_open_tabs"), "###BatchTabs").c_str()) && !running) {
        // Every open tab is appended, even one already queued; null documents are skipped.
        for (const auto& doc : controller.documents) {
            if (doc) view.queue.push_back(doc->archive.data.path);
        }
    }
    flow.place(2);
    if (ImGui::Button(label(l.tr("batch.clear_queue"), "###BatchClear").c_str()) && !running) {
        view.queue.clear();
        // Clearing marks the queue as edited even when it was already empty.
        view.queue_edited = true;
    }
    // Any change in size from adding marks the queue as edited, so the table goes back to listing
    // the queue.
    if (view.queue.size() != queued) view.queue_edited = true;
    flow.place(3);
    ImGui::TextDisabled("%s", queued_text(view).c_str());
}

// Row 2: the operation and the number of workers.
void draw_operation_row(BatchView& view, const LayoutMetrics& m, const RowFlow& flow) {
    app::LocalizationManager& l = loc();
    ImGui::SetNextItemWidth(combo_width(m, kOperationWidth, widest_key(kOperationKeys)));
    key_combo(label(l.tr("batch.operation"), "###BatchOp").c_str(), view.operation, kOperationKeys);
    flow.place(1);
    ImGui::SetNextItemWidth(m.px(kWorkersWidth));
    // The slider holds between 1 and 4 workers.
    ImGui::SliderInt(label(l.tr("batch.workers"), "###BatchWorkers").c_str(), &view.worker_count, 1, 4, "%d", 0);
}

// Row 3: the options of the operation; none for Backup and unknown values.
// The layout was made for `operation`, the value before this frame's choice.
void draw_operation_options(BatchView& view, int operation, bool running, void* native_window,
                            const LayoutMetrics& m, const ConfigLayout& layout) {
    app::LocalizationManager& l = loc();
    const RowFlow& flow = layout.options;
    // Switches on the operation saved before the combo ran, so the drawn items match the measured
    // layout.
    switch (operation) {
        case kBatchOpValidate:
            ImGui::Checkbox(label(l.tr("batch.verify_reads"), "###BatchVerify").c_str(), &view.verify_reads);
            break;
        case kBatchOpExportAll: {
            // The path is turned into UTF-8 text each frame; it is converted back only when the
            // text box reports an edit.
            std::string text = platform::to_utf8(view.export_dir);
            ImGui::SetNextItemWidth(layout.export_dir_width);
            if (ImGui::InputTextWithHint("##BatchExpDir", l.tr_c("batch.export_dir_hint"), &text))
                view.export_dir = platform::from_utf8(text);
            flow.place(1);
            if (ImGui::Button(label(l.tr("batch.browse_folder"), "###BatchBrowseExp").c_str()) && !running) {
                if (auto folder = platform::pick_folder_dialog(native_window, l.tr("batch.browse_folder_title")))
                    view.export_dir = std::move(*folder);
            }
            break;
        }
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching:
            if (ImGui::Button(label(l.tr("batch.select_inputs"), "###BatchSelInputs").c_str()) && !running) {
                // A cancelled dialog returns nothing and so empties the list.
                view.input_files = platform::open_files_dialog(native_window, l.tr("batch.select_inputs_title"),
                                                               {{"All Files (*.*)", "*.*"}});
            }
            flow.place(1);
            ImGui::TextDisabled("%s", inputs_text(view).c_str());
            flow.place(2);
            ImGui::Checkbox(label(l.tr("batch.auto_backup"), "###BatchAutoBkp").c_str(), &view.auto_backup);
            if (operation == kBatchOpImportFiles) {
                flow.place(3);
                ImGui::SetNextItemWidth(combo_width(m, kDuplicateWidth, widest_key(kDuplicateKeys)));
                key_combo("##BatchDup", view.duplicate_policy, kDuplicateKeys);
            }
            break;
        default:
            break;
    }
}

// Row 4: start, then progress and cancel, or the summary export. True when
// Start was clicked.
bool draw_start_row(BatchView& view, const app::BatchSummary& snapshot, UiState& ui, void* native_window,
                    const LayoutMetrics& m, const RowFlow& flow) {
    app::LocalizationManager& l = loc();
    const bool running = snapshot.running;
    const bool can_start =
        batch_start_enabled(running, view.queue.size(), view.operation, view.export_dir, view.input_files.size());
    ImGui::PushStyleColor(ImGuiCol_Button, theme_color(ThemeColor::Accent));
    ImGui::BeginDisabled(!can_start);
    const bool start_clicked = sized_button(label(l.tr("batch.start"), "###BatchStart").c_str(), kStartWidth);
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    if (running) {
        flow.place(1);
        // A total of zero shows an empty bar instead of dividing by zero. For example, 3 of 8
        // completed gives 0.375.
        const double fraction =
            snapshot.total == 0 ? 0.0 : static_cast<double>(snapshot.completed) / static_cast<double>(snapshot.total);
        ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(m.px(kProgressWidth), 0.0f));
        flow.place(2);
        // Only asks the processor to cancel; archives already past their last cancel point still
        // finish.
        if (ImGui::Button(l.tr_c("common.cancel"))) view.processor.cancel();
    } else if (snapshot.finished) {
        flow.place(1);
        if (ImGui::Button(label(l.tr("batch.export_json"), "###BatchExpJson").c_str()))
            export_summary(snapshot, ui, native_window);
    }
    return start_clicked;
}

// Step 3: the configuration panel, rows 1 to 4. True when Start was clicked.
bool draw_config_panel(BatchView& view, const app::ArchiveController& controller, const app::BatchSummary& snapshot,
                       UiState& ui, void* native_window) {
    const LayoutMetrics m = current_layout_metrics();
    // The width available for the rows is the region's width minus the child window's padding on
    // both sides.
    const ConfigLayout layout =
        config_layout(view, snapshot, m, ImGui::GetContentRegionAvail().x - 2.0f * m.window_padding_x);
    const int operation = view.operation;  // the combo may change it below
    ImGui::PushStyleColor(ImGuiCol_ChildBg, theme_color(ThemeColor::Surface));
    // The panel's height grows with the lines the rows wrap into, based on the 155-pixel height of
    // four single-line rows.
    ImGui::BeginChild("##BatchConfig", ImVec2(0.0f, panel_height(m, kConfigPanelHeight, layout.lines())), true);
    draw_queue_row(view, controller, snapshot.running, native_window, layout.queue);
    draw_operation_row(view, m, layout.operation);
    draw_operation_options(view, operation, snapshot.running, native_window, m, layout);
    const bool start_clicked = draw_start_row(view, snapshot, ui, native_window, m, layout.start);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    return start_clicked;
}

// Step 5: the last batch's items, or the queue before the first start.
void draw_status_table(const BatchView& view, const app::BatchSummary& snapshot, const FontBundle& fonts) {
    app::LocalizationManager& l = loc();
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV |
                                  ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
    const LayoutMetrics m = current_layout_metrics();
    // The table fills the remaining height, but never less than kMinTableHeight.
    const float height = std::max(m.px(kMinTableHeight), ImGui::GetContentRegionAvail().y);
    if (!ImGui::BeginTable("##BatchTable", 4, flags, ImVec2(0.0f, height))) return;
    // Freezes one row, so the header stays visible while the rows scroll.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(label(l.tr("batch.col.status"), "###BatchColStatus").c_str(),
                            ImGuiTableColumnFlags_WidthFixed, m.px(kStatusColumnWidth));
    ImGui::TableSetupColumn(label(l.tr("batch.col.archive"), "###BatchColArchive").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 2.0f);
    ImGui::TableSetupColumn(label(l.tr("batch.col.summary"), "###BatchColSummary").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 1.5f);
    ImGui::TableSetupColumn(label(l.tr("batch.col.error"), "###BatchColError").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 1.5f);
    ImGui::TableHeadersRow();
    if (batch_table_lists_items(snapshot, view.queue_edited)) {
        for (const app::BatchItemResult& item : snapshot.items) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            const StatusStyle style = status_style(item.status);
            ImGui::TextColored(theme_color(style.color), "%s", l.tr_c(style.key));
            ImGui::TableSetColumnIndex(1);
            mono_text(platform::to_utf8(item.archive), fonts);
            ImGui::TableSetColumnIndex(2);
            ImGui::TextUnformatted(item.summary.c_str());
            ImGui::TableSetColumnIndex(3);
            // An empty error detail is shown as "-".
            ImGui::TextUnformatted(item.error_detail.empty() ? "-" : item.error_detail.c_str());
        }
    } else {
        for (const stdfs::path& archive : view.queue) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextDisabled("%s", l.tr_c("batch.queued"));
            ImGui::TableSetColumnIndex(1);
            mono_text(platform::to_utf8(archive), fonts);
            ImGui::TableSetColumnIndex(2);
            ImGui::TextDisabled("%s", l.tr_c("batch.waiting"));
            ImGui::TableSetColumnIndex(3);
            ImGui::TextDisabled("-");
        }
    }
    ImGui::EndTable();
}

}  // namespace

void BatchView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                       const FontBundle& fonts) {
    const app::BatchSummary snapshot = processor.snapshot();  // one copy for the whole frame
    // The announcement comes before drawing, so the end toast is pushed in the first frame that
    // sees the batch finished.
    announce_finished_batch(*this, snapshot, ui);
    // The batch starts only after the whole panel is drawn, so this frame's table still shows the
    // state before Start.
    if (draw_config_panel(*this, controller, snapshot, ui, native_window)) start(controller, ui);
    draw_status_table(*this, snapshot, fonts);
}

void BatchView::start(app::ArchiveController& controller, UiState& ui) {
    // A rewriting batch would leave a tab's staged changes uncommittable.
    if (batch_operation_rewrites(operation)) {
        if (const auto clash = find_pending_tab_clash(queue, controller.documents)) {
            ui.push_toast(loc().tr("toast.batch_tabs_pending"),
                          loc().trf("toast.batch_tabs_pending_detail", {{"name", platform::to_utf8(clash->archive)},
                                                                        {"count", std::to_string(clash->count)}}),
                          true, kToastSeconds);
            return;
        }
    }
    app::BatchJobSpec job = build_batch_job(*this, controller.backup_manager.backup_dir);
    // The staged sources of the open tabs go into the job along with the view's settings.
    job.staged_sources = app::staged_sources_of(controller.documents);
    // Both flags are reset, so the new batch gets its own end toast and its items are listed in
    // the table.
    completion_toast_shown = false;
    queue_edited = false;
    // Only a rewriting batch leaves tabs to reload once it ends.
    reload_tabs_pending = batch_operation_rewrites(operation);
    processor.start(std::move(job));
}

void BatchView::reload_rewritten_tabs(app::ArchiveController& controller, UiState& ui) {
    // Waits until the processor is idle and the controller allows edits. The flag is cleared
    // first, so the reload runs once and a failed tab is not retried.
    if (!reload_tabs_pending || processor.is_busy() || !controller.can_edit_now()) return;
    reload_tabs_pending = false;
    std::vector<stdfs::path> archives;
    // The archives come from the items of the last batch's snapshot.
    for (const app::BatchItemResult& item : processor.snapshot().items) archives.push_back(item.archive);
    for (const std::size_t tab : tabs_over_archives(archives, controller.documents)) {
        const fs::Result<bool> reloaded = controller.reload_changed_tab(tab);
        // A failing tab gets its own error toast, and the remaining tabs are still reloaded.
        if (!reloaded.is_ok()) {
            ui.push_toast(reloaded.error->message, reloaded.error->detail, true, kToastSeconds);
        } else if (*reloaded.value) {
            // Only a tab that actually changed marks the visible rows for rebuilding.
            ui.visible_rows_dirty = true;
        }
    }
}

}  // namespace zedireve::ui
