// The batch workspace.
//   plain functions   start button, the open-tab check of rewriting batches,
//                     the job, the end toast
//   drawing           configuration panel, start, status table, summary export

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
#include "platform/Platform.h"
#include "ui/Fonts.h"
#include "ui/Theme.h"
#include "ui/UiState.h"

namespace zedireve::ui {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Plain functions

bool batch_start_enabled(bool running, std::size_t queued, int operation, const fs::path& export_dir,
                         std::size_t input_files) {
    if (running || queued == 0) return false;
    switch (operation) {
        case kBatchOpExportAll: return !platform::to_utf8(export_dir).empty();
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching: return input_files > 0;
        default: return true;
    }
}

bool batch_operation_rewrites(int operation) {
    return operation == kBatchOpImportFiles || operation == kBatchOpReplaceMatching;
}

std::optional<PendingTabClash> find_pending_tab_clash(
    const std::vector<fs::path>& queue, const std::vector<std::unique_ptr<app::ArchiveDocument>>& documents) {
    std::vector<platform::FileIdentity> pending;
    for (const auto& doc : documents) {
        if (doc && doc->has_pending_changes()) pending.push_back(platform::file_identity(doc->archive.data.path));
    }
    if (pending.empty()) return std::nullopt;

    std::optional<PendingTabClash> clash;
    std::vector<platform::FileIdentity> counted;
    for (const fs::path& archive : queue) {
        platform::FileIdentity id = platform::file_identity(archive);
        if (std::find(pending.begin(), pending.end(), id) == pending.end()) continue;
        if (std::find(counted.begin(), counted.end(), id) != counted.end()) continue;
        counted.push_back(std::move(id));
        if (!clash) clash = PendingTabClash{archive, 0};
        clash->count = counted.size();
    }
    return clash;
}

app::BatchJobSpec build_batch_job(const BatchView& view, const fs::path& backup_dir) {
    app::BatchJobSpec job;
    job.operation = static_cast<app::BatchOperationKind>(static_cast<std::uint8_t>(view.operation));
    job.archives = view.queue;
    job.export_dir = view.export_dir;
    job.input_files = view.input_files;
    job.backup_dir = backup_dir;
    job.auto_backup = view.auto_backup;
    job.verify_reads = view.verify_reads;
    job.duplicate_policy = static_cast<app::DuplicateImportPolicy>(static_cast<std::uint8_t>(view.duplicate_policy));
    job.worker_count = static_cast<std::uint64_t>(static_cast<std::int64_t>(view.worker_count));
    return job;
}

BatchDoneToast batch_done_toast(const app::BatchSummary& summary) {
    app::LocalizationManager& l = app::Localization::instance();
    return BatchDoneToast{l.tr("toast.batch_done"),
                          l.trf("toast.batch_done_detail", {{"ok", std::to_string(summary.succeeded)},
                                                            {"fail", std::to_string(summary.failed)}}),
                          summary.failed != 0};
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

constexpr double kToastSeconds = 5.0;

const char* const kOperationKeys[] = {"batch.op.validate", "batch.op.backup", "batch.op.export_all",
                                      "batch.op.import_files", "batch.op.replace_matching"};
const char* const kDuplicateKeys[] = {"batch.dup.ask_fallback", "batch.dup.replace", "batch.dup.skip",
                                      "batch.dup.autorename"};

app::LocalizationManager& loc() { return app::Localization::instance(); }

std::string label(const std::string& text, const char* id) { return text + id; }

ImVec4 palette(ThemeColor slot) { return theme_palette()[static_cast<int>(slot)]; }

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
        default: return {"batch.status.pending", ThemeColor::TextMuted};
    }
}

// Combo over locale keys.
template <std::size_t N>
void key_combo(const char* id, int& value, const char* const (&keys)[N]) {
    const char* items[N];
    for (std::size_t i = 0; i < N; ++i) items[i] = loc().tr_c(keys[i]);
    ImGui::Combo(id, &value, items, static_cast<int>(N));
}

void mono_text(const std::string& text, const FontBundle& fonts) {
    if (fonts.mono) ImGui::PushFont(fonts.mono);
    ImGui::TextUnformatted(text.c_str());
    if (fonts.mono) ImGui::PopFont();
}

void export_summary(const app::BatchSummary& summary, UiState& ui, void* native_window) {
    const auto target = platform::save_file_dialog(native_window, loc().tr("batch.export_json_title"),
                                                   "batch_summary.json", {{"JSON Files (*.json)", "*.json"}});
    if (!target) return;
    const core::Result<void> written = app::BatchProcessor::export_summary_json(summary, *target);
    if (written.is_ok()) {
        ui.push_toast(loc().tr("toast.batch_export_ok"), platform::to_utf8(target->filename()), false, kToastSeconds);
    } else {
        ui.push_toast(loc().tr("toast.cmp_export_failed"), written.error->message, true, kToastSeconds);
    }
}

}  // namespace

void BatchView::render(app::ArchiveController& controller, UiState& ui, void* native_window,
                       const FontBundle& fonts) {
    app::LocalizationManager& l = loc();

    // 1. One copy of the summary for the whole frame.
    const app::BatchSummary snapshot = processor.snapshot();
    const bool running = snapshot.running;

    // 2. The end of a batch, announced once.
    if (snapshot.finished && !completion_toast_shown) {
        completion_toast_shown = true;
        BatchDoneToast toast = batch_done_toast(snapshot);
        ui.push_toast(std::move(toast.title), std::move(toast.message), toast.is_error, kToastSeconds);
    }

    // 3. Configuration panel.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette(ThemeColor::Surface));
    ImGui::BeginChild("##BatchConfig", ImVec2(0.0f, 155.0f), true);

    if (ImGui::Button(label("+ " + l.tr("batch.add_archives"), "###BatchAdd").c_str()) && !running) {
        for (fs::path& p : platform::open_files_dialog(native_window, l.tr("batch.add_dialog"),
                                                       {{"IMG Archives (*.img)", "*.img"}}))
            queue.push_back(std::move(p));
    }
    ImGui::SameLine();
    if (ImGui::Button(label(l.tr("batch.add_open_tabs"), "###BatchTabs").c_str()) && !running) {
        for (const auto& doc : controller.documents) {
            if (doc) queue.push_back(doc->archive.data.path);
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(label(l.tr("batch.clear_queue"), "###BatchClear").c_str()) && !running) queue.clear();
    ImGui::SameLine();
    ImGui::TextDisabled("%s", l.trf("batch.queued_count", {{"count", std::to_string(queue.size())}}).c_str());

    ImGui::SetNextItemWidth(230.0f);
    key_combo(label(l.tr("batch.operation"), "###BatchOp").c_str(), operation, kOperationKeys);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110.0f);
    ImGui::SliderInt(label(l.tr("batch.workers"), "###BatchWorkers").c_str(), &worker_count, 1, 4, "%d", 0);

    switch (operation) {
        case kBatchOpValidate:
            ImGui::Checkbox(label(l.tr("batch.verify_reads"), "###BatchVerify").c_str(), &verify_reads);
            break;
        case kBatchOpExportAll: {
            std::string text = platform::to_utf8(export_dir);
            ImGui::SetNextItemWidth(420.0f);
            if (ImGui::InputTextWithHint("##BatchExpDir", l.tr_c("batch.export_dir_hint"), &text))
                export_dir = platform::from_utf8(text);
            ImGui::SameLine();
            if (ImGui::Button(label(l.tr("batch.browse_folder"), "###BatchBrowseExp").c_str()) && !running) {
                if (auto folder = platform::pick_folder_dialog(native_window, l.tr("batch.browse_folder_title")))
                    export_dir = std::move(*folder);
            }
            break;
        }
        case kBatchOpImportFiles:
        case kBatchOpReplaceMatching:
            if (ImGui::Button(label(l.tr("batch.select_inputs"), "###BatchSelInputs").c_str()) && !running) {
                // A cancelled dialog returns nothing and so empties the list.
                input_files = platform::open_files_dialog(native_window, l.tr("batch.select_inputs_title"),
                                                          {{"All Files (*.*)", "*.*"}});
            }
            ImGui::SameLine();
            ImGui::TextDisabled(
                "%s", l.trf("batch.inputs_selected", {{"count", std::to_string(input_files.size())}}).c_str());
            ImGui::SameLine();
            ImGui::Checkbox(label(l.tr("batch.auto_backup"), "###BatchAutoBkp").c_str(), &auto_backup);
            if (operation == kBatchOpImportFiles) {
                ImGui::SameLine();
                ImGui::SetNextItemWidth(175.0f);
                key_combo("##BatchDup", duplicate_policy, kDuplicateKeys);
            }
            break;
        default:
            break;  // Backup and unknown values: no options row
    }

    // 4. Start, progress and cancel, or the summary export.
    const bool can_start = batch_start_enabled(running, queue.size(), operation, export_dir, input_files.size());
    ImGui::PushStyleColor(ImGuiCol_Button, palette(ThemeColor::Accent));
    ImGui::BeginDisabled(!can_start);
    const bool start_clicked = ImGui::Button(label(l.tr("batch.start"), "###BatchStart").c_str(), ImVec2(175.0f, 0.0f));
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    if (start_clicked) start(controller, ui);
    if (running) {
        ImGui::SameLine();
        const double fraction =
            snapshot.total == 0 ? 0.0 : static_cast<double>(snapshot.completed) / static_cast<double>(snapshot.total);
        ImGui::ProgressBar(static_cast<float>(fraction), ImVec2(200.0f, 0.0f));
        ImGui::SameLine();
        if (ImGui::Button(l.tr_c("common.cancel"))) processor.cancel();
    } else if (snapshot.finished) {
        ImGui::SameLine();
        if (ImGui::Button(label(l.tr("batch.export_json"), "###BatchExpJson").c_str()))
            export_summary(snapshot, ui, native_window);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();

    // 5. Status table: the last batch's items, or the queue before the first start.
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_BordersOuterV |
                                  ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
    const float height = std::max(160.0f, ImGui::GetContentRegionAvail().y);
    if (!ImGui::BeginTable("##BatchTable", 4, flags, ImVec2(0.0f, height))) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn(label(l.tr("batch.col.status"), "###BatchColStatus").c_str(),
                            ImGuiTableColumnFlags_WidthFixed, 105.0f);
    ImGui::TableSetupColumn(label(l.tr("batch.col.archive"), "###BatchColArchive").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 2.0f);
    ImGui::TableSetupColumn(label(l.tr("batch.col.summary"), "###BatchColSummary").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 1.5f);
    ImGui::TableSetupColumn(label(l.tr("batch.col.error"), "###BatchColError").c_str(),
                            ImGuiTableColumnFlags_WidthStretch, 1.5f);
    ImGui::TableHeadersRow();
    if (!snapshot.items.empty()) {
        for (const app::BatchItemResult& item : snapshot.items) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            const StatusStyle style = status_style(item.status);
            ImGui::TextColored(palette(style.color), "%s", l.tr_c(style.key));
            ImGui::TableSetColumnIndex(1);
            mono_text(platform::to_utf8(item.archive), fonts);
            ImGui::TableSetColumnIndex(2);
            ImGui::TextUnformatted(item.summary.c_str());
            ImGui::TableSetColumnIndex(3);
            ImGui::TextUnformatted(item.error_detail.empty() ? "-" : item.error_detail.c_str());
        }
    } else {
        for (const fs::path& archive : queue) {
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
    completion_toast_shown = false;
    processor.start(std::move(job));
}

}  // namespace zedireve::ui
