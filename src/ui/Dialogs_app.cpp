// Settings, about and unsaved-changes dialogs, and the toast stack.

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/ArchiveController.h"
#include "app/Localization.h"
#include "platform/Platform.h"
#include "ui/AppRunner.h"
#include "ui/Dialogs.h"
#include "ui/Icons.h"
#include "ui/Layout.h"
#include "ui/MainView.h"
#include "ui/Theme.h"
#include "ui/UiState.h"
#include "ui/ViewSupport.h"

namespace zedireve::ui {

namespace {

constexpr float kListWidth = 260.0f;  // settings combos and slider, at interface scale 1
constexpr float kFolderFieldWidth = 390.0f;

std::string locale_item_label(const app::LocaleMetadata& locale) {
    return locale.native_name + " (" + locale.code + ")";
}

// Draws the language combo over the draft. Picking an item also switches the interface language at
// once, so the open dialog redraws in it; Cancel puts back settings_language_at_open.
void render_language_combo(app::AppSettings& draft) {
    auto& tr = loc();
    const std::vector<app::LocaleMetadata> locales = tr.available_locales();
    // The "auto" item names the system language by the native name of the listed locale whose code
    // matches the detected one; when none matches, the name stays "English".
    const std::string system_code = platform::detect_system_language();
    std::string system_name = "English";
    for (const auto& locale : locales) {
        if (locale.code == system_code) system_name = locale.native_name;
    }
    const std::string auto_label = tr.trf("modal.settings.lang_auto", {{"lang", system_name}});
    // The preview is the auto label unless the draft holds a listed code; a code that no listed
    // locale has also previews as the auto label.
    std::string preview = auto_label;
    for (const auto& locale : locales) {
        if (draft.language != "auto" && locale.code == draft.language) preview = locale_item_label(locale);
    }

    ImGui::SetNextItemWidth(current_layout_metrics().px(kListWidth));
    // While the combo is closed nothing else runs, and EndCombo must be called only after a
    // BeginCombo that returned true.
    if (!ImGui::BeginCombo(tr.tr_c("modal.settings.language"), preview.c_str())) return;
    // Stays empty unless an item was clicked this frame, which is how the check after EndCombo
    // tells a click from none.
    std::string chosen;
    const bool auto_selected = draft.language == "auto";
    if (ImGui::Selectable(auto_label.c_str(), auto_selected)) chosen = "auto";
    // Focusing the selected item lets the opened list start at the current choice.
    if (auto_selected) ImGui::SetItemDefaultFocus();
    for (const auto& locale : locales) {
        const bool selected = draft.language == locale.code;
        if (ImGui::Selectable(locale_item_label(locale).c_str(), selected)) chosen = locale.code;
        if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
    if (!chosen.empty()) {
        draft.language = chosen;
        tr.set_language(chosen);
    }
}

// Draws the backup folder field. The path goes to UTF-8 for InputText and back on each edit;
// clearing the field leaves the draft's folder empty, which save_settings_draft turns into the
// default folder.
void render_backup_folder(app::AppSettings& draft, void* native_window) {
    auto& tr = loc();
    ImGui::TextUnformatted(tr.tr_c("modal.settings.backup_dir"));
    std::string text = platform::to_utf8(draft.backup_directory);
    ImGui::SetNextItemWidth(current_layout_metrics().px(kFolderFieldWidth));
    if (ImGui::InputText("##BackupDir", &text)) draft.backup_directory = platform::from_utf8(text);
    ImGui::SameLine();
    if (ImGui::Button(tr.tr_c("common.browse"))) {
        // A cancelled picker gives no value and leaves the draft's folder as it was.
        if (auto folder = platform::pick_folder_dialog(native_window, tr.tr("dialog.pick_backup_dir.title"))) {
            draft.backup_directory = std::move(*folder);
        }
    }
}

}  // namespace

// The live fields are set first, because set_language and set_backup_directory read them, and the
// file is written last. A failed write therefore still leaves the new language and folder in
// effect in memory.
fs::Result<void> save_settings_draft(app::ArchiveController& controller, const app::AppSettings& draft) {
    app::AppSettings& live = controller.settings;
    live.language = draft.language;
    // Example: a draft whose folder is empty stores get_system_paths().backup_dir, so the live
    // setting gets that path rather than the empty one.
    live.backup_directory =
        draft.backup_directory.empty() ? platform::get_system_paths().backup_dir : draft.backup_directory;
    live.auto_backup_before_commit = draft.auto_backup_before_commit;
    live.show_deleted_entries = draft.show_deleted_entries;
    live.verify_payloads_on_open = draft.verify_payloads_on_open;
    live.duplicate_policy = draft.duplicate_policy;
    live.ui_scale = draft.ui_scale;
    loc().set_language(live.language);
    controller.backup_manager.set_backup_directory(live.backup_directory);
    return controller.save_settings();
}

namespace detail {

// The dialog edits ui.settings_draft directly, and the live settings change only when Save is
// pressed.
void render_settings_modal(app::ArchiveController& controller, UiState& ui, void* native_window) {
    place_next_modal(560.0f);
    // The part after "###" is the popup's id, so it stays the same while the translated title
    // changes with the language preview.
    if (!ImGui::BeginPopupModal(loc_label("modal.settings.title", "###SettingsModal").c_str(), nullptr,
                                kModalFlags)) {
        return;
    }
    auto& tr = loc();
    app::AppSettings& draft = ui.settings_draft;
    render_language_combo(draft);
    render_backup_folder(draft, native_window);
    ImGui::Checkbox(tr.tr_c("modal.settings.auto_backup"), &draft.auto_backup_before_commit);
    ImGui::Checkbox(tr.tr_c("modal.settings.show_deleted"), &draft.show_deleted_entries);
    ImGui::Checkbox(tr.tr_c("modal.settings.verify_open"), &draft.verify_payloads_on_open);

    // The keys are in the order of the DuplicateImportPolicy values 0 to 3, which the casts in
    // both directions rely on.
    static constexpr const char* kPolicyKeys[] = {"modal.settings.dup_ask", "modal.settings.dup_replace",
                                                  "modal.settings.dup_skip", "modal.settings.dup_autorename"};
    int policy = static_cast<int>(draft.duplicate_policy);
    // A stored value outside 0 to 3 is shown as the first key so that kPolicyKeys is indexed
    // within bounds. The draft keeps its value until another item is picked.
    if (policy < 0 || policy > 3) policy = 0;
    ImGui::SetNextItemWidth(current_layout_metrics().px(kListWidth));
    if (ImGui::BeginCombo(tr.tr_c("modal.settings.dup_policy"), tr.tr_c(kPolicyKeys[policy]))) {
        for (int i = 0; i < 4; ++i) {
            if (ImGui::Selectable(tr.tr_c(kPolicyKeys[i]), i == policy)) {
                draft.duplicate_policy = static_cast<app::DuplicateImportPolicy>(i);
            }
            if (i == policy) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::SetNextItemWidth(current_layout_metrics().px(kListWidth));
    // The slider runs from 0.85 to 1.5 and shows two decimals, as in "1.25x".
    ImGui::SliderFloat(tr.tr_c("modal.settings.ui_scale"), &draft.ui_scale, 0.85f, 1.5f, "%.2fx");
    ImGui::Spacing();

    if (sized_button(tr.tr_c("modal.settings.save"), 140.0f)) {
        // A failure is told with every other failed save (render_modals_and_toasts).
        const auto saved = save_settings_draft(controller, draft);
        // This is set even when the write fails, since the live settings, show_deleted_entries
        // among them, were already changed.
        ui.visible_rows_dirty = true;
        if (saved.is_ok())
            ui.push_toast(tr.tr("toast.settings_saved"), tr.tr("toast.settings_saved_detail"), false, kToastSeconds);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (sized_button(tr.tr_c("common.cancel"), 100.0f)) {
        // Only the language needs restoring, because it is the one draft field applied live before
        // Save.
        tr.set_language(ui.settings_language_at_open);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void render_about_modal() {
    place_next_modal(500.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.about.title", "###AboutModal").c_str(), nullptr,
                                kModalFlags)) {
        return;
    }
    auto& tr = loc();
    ImGui::TextUnformatted(tr.tr_c("modal.about.header"));
    ImGui::Separator();
    ImGui::TextWrapped("%s", tr.tr_c("modal.about.body"));
    ImGui::Spacing();
    if (sized_button(tr.tr_c("common.close"), 100.0f)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// The quit's dialog says what is so on each frame:
//   a commit runs          it writes whatever the window does: close when it ends, or keep editing
//   changes are unsaved    discard them and close, or keep editing
//   nothing is unsaved     (a commit ended while the dialog was up) close, or keep editing
// "Close when it ends" asks again once the commit's result is in: unsaved
// changes left (a commit that failed keeps them) raise the dialog once more.
void render_unsaved_modal(app::ArchiveController& controller, UiState& ui, bool& exit_requested) {
    // A pending "close when the commit ends" is settled before the popup check, so it also runs on
    // frames with no popup open. handle_close_request then weighs the current unsaved state and
    // decides whether to quit now.
    if (ui.exit_after_task && !controller.has_unsettled_task()) {
        ui.exit_after_task = false;
        if (handle_close_request(false, controller.any_unsaved_changes(), false, ui)) exit_requested = true;
    }
    // A width of 0 gives no initial width, so the dialog fits its text.
    place_next_modal(0.0f);
    if (!ImGui::BeginPopupModal(loc_label("modal.unsaved.title", "###UnsavedModal").c_str(), nullptr,
                                kModalFlags)) {
        return;
    }
    auto& tr = loc();
    // Set for a quit, not for closing a tab; only a quit offers to wait for a running commit.
    const bool quitting = ui.exit_after_unsaved;
    if (quitting && controller.commit_running()) {
        ImGui::TextWrapped("%s", tr.tr_c("modal.unsaved.commit_running"));
        ImGui::Spacing();
        const bool wait = sized_button(tr.tr_c("modal.unsaved.close_after_commit"), 170.0f);
        ImGui::SameLine();
        const bool keep = sized_button(tr.tr_c("modal.unsaved.keep"), 130.0f);
        // The check at the top of this function picks this flag up once has_unsettled_task turns
        // false.
        if (wait) ui.exit_after_task = true;
        if (wait || keep) {
            ui.exit_after_unsaved = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
        return;
    }
    // Reached when the commit of a quit ended while the dialog was open and left nothing unsaved.
    if (quitting && !controller.any_unsaved_changes() && !controller.has_unsettled_task()) {
        ImGui::TextWrapped("%s", tr.tr_c("modal.unsaved.nothing_left"));
        ImGui::Spacing();
        const bool close = sized_button(tr.tr_c("common.close"), 130.0f);
        ImGui::SameLine();
        const bool keep = sized_button(tr.tr_c("modal.unsaved.keep"), 130.0f);
        if (close) exit_requested = true;
        if (close || keep) {
            ui.exit_after_unsaved = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
        return;
    }
    ImGui::TextWrapped("%s", tr.tr_c("modal.unsaved.prompt"));
    ImGui::Spacing();
    // The colour is pushed around the discard button alone, so Keep keeps the normal fill.
    ImGui::PushStyleColor(ImGuiCol_Button, kDangerButton);
    const bool discard = sized_button(tr.tr_c("modal.unsaved.discard"), 145.0f);
    ImGui::PopStyleColor();
    // A tab is closed only through the edit gate; while it is shut the dialog stays open.
    const bool discards = discard && (ui.exit_after_unsaved || controller.can_edit_now());
    // For a quit, discarding only sets exit_requested. Closing a tab needs pending_close_tab;
    // without one, a discard just closes the dialog.
    if (discards) {
        if (ui.exit_after_unsaved) {
            exit_requested = true;
        } else if (ui.pending_close_tab) {
            controller.close_tab(*ui.pending_close_tab);
            // The selection and the anchor are cleared and the rows rebuilt once the tab is gone.
            ui.selected_ids.clear();
            ui.anchor_entry_id.reset();
            ui.visible_rows_dirty = true;
        }
    }
    ImGui::SameLine();
    const bool keep = sized_button(tr.tr_c("modal.unsaved.keep"), 130.0f);
    // A discard held back by the edit gate does not count here, so the dialog stays open and
    // pending_close_tab is kept.
    if (discards || keep) {
        ui.pending_close_tab.reset();
        ui.exit_after_unsaved = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace detail

// Every size scales with font_size / 15. Example: at 18 px, k = 1.2, giving widths 312 to 480, a
// notice width of 864, a margin of 19.2 and a gap of 9.6; bottom_offset is status_bar_height(18) +
// 9.6.
ToastLayout toast_layout(float font_size) {
    const float k = font_size / 15.0f;
    ToastLayout layout;
    layout.min_width = 260.0f * k;
    layout.max_width = 400.0f * k;
    layout.notice_max_width = 720.0f * k;
    layout.right_margin = 16.0f * k;
    layout.gap = 8.0f * k;
    layout.bottom_offset = status_bar_height(font_size) + layout.gap;
    return layout;
}

bool toast_expired(Toast& toast, int frame, double now) {
    // A sticky toast never times out; only its Dismiss button removes it.
    if (toast.sticky) return false;
    if (!toast.seen) {
        // The clock does not start while the toast is undrawn (drawn_frame < 0) or still in its
        // drawn frame. Example: drawn on frame 10, seen on frame 11 at now 5.0 with a lifetime of
        // 4, so expires_at is 9.0 and the toast goes at the first call with now ≥ 9.0.
        if (toast.drawn_frame < 0 || frame <= toast.drawn_frame) return false;
        toast.seen = true;
        toast.expires_at = now + toast.lifetime;
    }
    return toast.expires_at <= now;
}

void render_toasts(UiState& ui) {
    const int frame = ImGui::GetFrameCount();
    const double now = ImGui::GetTime();
    // Expired toasts are removed before the layout, so the stack closes up in the same frame.
    std::erase_if(ui.toasts, [&](Toast& toast) { return toast_expired(toast, frame, now); });
    if (ui.toasts.empty()) return;

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ToastLayout layout = toast_layout(ImGui::GetFontSize());
    // This is the work area's bottom-right corner, pulled in by right_margin. Each toast's
    // bottom-right pivot (1,1) is placed at corner.y − offset.
    const ImVec2 corner(viewport->WorkPos.x + viewport->WorkSize.x - layout.right_margin,
                        viewport->WorkPos.y + viewport->WorkSize.y);
    // Text wraps at the widest toast's content width; half the window is the tallest.
    // A notice, which names files, may take the width a window leaves beside the margins.
    const float notice_width =
        std::max(layout.max_width, std::min(layout.notice_max_width, viewport->WorkSize.x - 2.0f * layout.right_margin));
    // The limit is half the work area, but never less than one framed line with spacing, so a tiny
    // window still shows a line.
    const float max_height = std::max(viewport->WorkSize.y * 0.5f, ImGui::GetFrameHeightWithSpacing());
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    float offset = layout.bottom_offset;
    std::optional<std::size_t> dismissed;
    // The loop runs from the last toast backwards, so the newest sits lowest and each older one
    // stacks above it.
    for (std::size_t i = ui.toasts.size(); i-- > 0;) {
        Toast& toast = ui.toasts[i];
        const float max_width = toast.sticky ? notice_width : layout.max_width;
        // The wrap position is in window coordinates, so taking off the padding keeps the text
        // inside max_width.
        const float wrap_x = max_width - ImGui::GetStyle().WindowPadding.x;
        ImGui::SetNextWindowPos(ImVec2(corner.x, corner.y - offset), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(layout.min_width, 0.0f), ImVec2(max_width, max_height));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, theme_color(ThemeColor::SurfaceRaised));
        const ThemeColor tone = toast.is_error     ? ThemeColor::Error
                                : toast.is_warning ? ThemeColor::Warning
                                                   : ThemeColor::Success;
        // Success gets the Accent border rather than its own colour. is_error wins over
        // is_warning, for both the border and the glyph.
        ImGui::PushStyleColor(ImGuiCol_Border, theme_color(tone == ThemeColor::Success ? ThemeColor::Accent : tone));
        // Each toast needs its own window; the name is unique for each position in ui.toasts.
        const std::string name = "##Toast_" + std::to_string(i);
        if (ImGui::Begin(name.c_str(), nullptr, kFlags)) {
            ImGui::PushTextWrapPos(wrap_x);
            const char* glyph = toast.is_error     ? icon::kCircleXmark
                                : toast.is_warning ? icon::kWarning
                                                   : icon::kCircleCheck;
            ImGui::TextColored(theme_color(tone), "%s %s", glyph, toast.title.c_str());
            if (!toast.message.empty()) ImGui::TextDisabled("%s", toast.message.c_str());
            ImGui::PopTextWrapPos();
            // "###Dismiss" keeps the button's id the same in every language. Only one dismissal is
            // kept per frame, and it is erased after all the windows have ended.
            if (toast.sticky && ImGui::Button((loc().tr("toast.dismiss") + "###Dismiss").c_str())) dismissed = i;
            // The offset grows by this toast's measured height, so the next older toast sits above
            // it.
            offset += ImGui::GetWindowHeight() + layout.gap;
            // A new window's first frame only measures it and shows nothing.
            if (toast.drawn_frame < 0 && !ImGui::GetCurrentWindowRead()->Hidden) toast.drawn_frame = frame;
        }
        ImGui::End();
        ImGui::PopStyleColor(2);
    }
    // The erase happens after the loop, so no toast is removed while its window is still being
    // drawn.
    if (dismissed) ui.toasts.erase(ui.toasts.begin() + static_cast<std::ptrdiff_t>(*dismissed));
}

}  // namespace zedireve::ui
